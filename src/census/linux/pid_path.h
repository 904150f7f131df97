#pragma once

#include <cstdint>

namespace census {

// The executable path of `pid` from /proc/PID/exe, in the manner of
// Platform::pidPath: the link text is not zero-terminated by the system, so
// it is terminated here whenever it leaves room.
int linuxPidPath(std::int32_t pid, char* buffer, std::uint32_t size);

}  // namespace census
