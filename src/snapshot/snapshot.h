#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace census {

// One process that the audio system lists as a client. Text fields hold UTF-8.
struct AudioProcess {
  std::int32_t pid = 0;
  std::string bundleId;
  std::string path;
  bool isRunningInput = false;

  bool operator==(const AudioProcess&) const = default;
};

// One report. Invariant: no processes when supported is false.
struct Snapshot {
  bool supported = false;
  std::vector<AudioProcess> processes;

  bool operator==(const Snapshot&) const = default;
};

}  // namespace census
