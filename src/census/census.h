#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "census/platform.h"
#include "snapshot/snapshot.h"

namespace census {

// One complete report. Platform failures never escape: each becomes the
// default value of the field it affects.
Snapshot currentSnapshot(Platform& platform);

std::vector<AudioProcess> audioProcesses(Platform& platform);
std::vector<AudioObjectID> processObjectIDs(Platform& platform);
AudioObjectPropertyAddress propertyAddress(std::uint32_t selector);
std::optional<std::int32_t> int32Property(Platform& platform,
                                          AudioObjectID object,
                                          std::uint32_t selector);
std::optional<std::uint32_t> uint32Property(Platform& platform,
                                            AudioObjectID object,
                                            std::uint32_t selector);
// Empty when the read fails or yields no string.
std::string stringProperty(Platform& platform, AudioObjectID object,
                           std::uint32_t selector);
// Empty when the path cannot be had or does not fit the buffer.
std::string executablePath(Platform& platform, std::int32_t pid);

}  // namespace census
