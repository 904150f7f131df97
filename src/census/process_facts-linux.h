#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "census/process_facts.h"

namespace census {

// The kernel's facts on Linux: /proc/PID/fd, /proc/PID/status and
// /proc/PID/root, and UNIX socket diagnostics (NETLINK_SOCK_DIAG) for which
// socket is whose peer.
class LinuxProcessFacts final : public ProcessFacts {
 public:
  // `pulseSockets`: the paths the PulseAudio server may listen on.
  explicit LinuxProcessFacts(std::vector<std::string> pulseSockets)
      : pulseSockets_(std::move(pulseSockets)) {}

  bool servesPulse(std::int32_t pid) override;
  std::vector<std::int32_t> connectedTo(
      const std::vector<std::int32_t>& clients, std::int32_t server) override;
  std::vector<std::int32_t> nestedPids(std::int32_t innerPid) override;
  std::string sandboxAppId(std::int32_t pid) override;

 private:
  std::vector<std::string> pulseSockets_;
};

// Where a PulseAudio server is found, from PULSE_SERVER, PULSE_RUNTIME_PATH
// and XDG_RUNTIME_DIR as libpulse reads them (any may be null): its UNIX
// socket paths.
std::vector<std::string> pulseSocketPaths(const char* pulseServer,
                                          const char* pulseRuntimePath,
                                          const char* runtimeDir);

// The inodes of the sockets that `pid` holds.
std::vector<std::uint32_t> socketInodes(std::int32_t pid);

// The application name in a sandbox's info file (`name` in its
// `[Application]` group); empty when there is none.
std::string sandboxInfoAppName(std::string_view info);

}  // namespace census
