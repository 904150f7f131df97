#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "census/process_facts.h"

namespace census {

// The kernel's facts on Linux: /proc/PID/fd, /proc/PID/status and
// /proc/PID/stat, and UNIX socket diagnostics (NETLINK_SOCK_DIAG) for which
// socket is whose peer and which file each is bound to.
class LinuxProcessFacts final : public ProcessFacts {
 public:
  // `pulseSockets`: the paths the PulseAudio server may listen on.
  // `copyDescriptors`: whether to read the peer credentials of a server's
  // connections from copies of its descriptors; without, where the kernel
  // refuses the copies, what each process holds is all there is.
  explicit LinuxProcessFacts(std::vector<std::string> pulseSockets,
                             bool copyDescriptors = true)
      : pulseSockets_(std::move(pulseSockets)),
        copyDescriptors_(copyDescriptors) {}

  std::optional<std::int32_t> pulseServer(
      const std::vector<std::int32_t>& candidates) override;
  std::vector<int> connectionsMade(const std::vector<std::int32_t>& clients,
                                   std::int32_t server) override;
  std::vector<bool> holdsConnections(
      const std::vector<std::pair<std::int32_t, int>>& needs,
      std::int32_t server) override;
  std::optional<std::int32_t> pipewireServer() override;
  std::optional<std::uint64_t> startTime(std::int32_t pid) override;
  std::vector<std::int32_t> nestedPids(std::int32_t innerPid) override;

  // How many sockets each of `clients` holds whose peer is one of
  // `server`'s, reading each client's descriptors whole.
  std::vector<int> connectionsHeld(const std::vector<std::int32_t>& clients,
                                   std::int32_t server);

 private:
  std::vector<std::string> pulseSockets_;
  bool copyDescriptors_;
  // Processes found not to serve PulseAudio, by pid with their start time
  // (a pid can be reused), while the listener is the same: each process's
  // descriptors are read once, however many clients it opens.
  std::unordered_map<std::int32_t, std::uint64_t> notServers_;
  std::uint32_t listener_ = 0;
  // The connections each process was last found to hold, by pid with its
  // start time: a report checks those descriptors alone, and reads a
  // process's whole table only when they no longer suffice.
  struct Held {
    std::uint64_t start = 0;
    std::vector<std::pair<int, std::uint32_t>> connections;
  };
  std::unordered_map<std::int32_t, Held> held_;
};

// When the process started, in clock ticks after boot: with its pid, what
// tells it from a later process with the same pid. Nullopt once it is gone.
std::optional<std::uint64_t> processStartTime(std::int32_t pid);

// Where a PulseAudio server is found, from PULSE_SERVER, PULSE_RUNTIME_PATH
// and XDG_RUNTIME_DIR as libpulse reads them (any may be null): its UNIX
// socket paths.
std::vector<std::string> pulseSocketPaths(const char* pulseServer,
                                          const char* pulseRuntimePath,
                                          const char* runtimeDir);

// The inodes of the sockets that `pid` holds.
std::vector<std::uint32_t> socketInodes(std::int32_t pid);

// The sockets that `pid` holds: descriptor and inode.
std::vector<std::pair<int, std::uint32_t>> socketDescriptors(std::int32_t pid);

// Whether any of `pid`'s `sockets` not `listed` by socket diagnostics is a
// UNIX socket (one in another network namespace), from a copy of each
// descriptor. False where the kernel refuses the copies.
bool holdsUnixElsewhere(
    std::int32_t pid, const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed);

// By pid, how many of the connections `server` accepted each process made,
// from the peer credentials on a copy of each descriptor: only a process
// still alive is counted where the kernel can tell. Nullopt where the
// kernel refuses the copies.
std::optional<std::unordered_map<std::int32_t, int>> acceptedPeers(
    std::int32_t server);

// Of `server`'s `sockets`, those not `listed` by socket diagnostics (they
// live in another network namespace): how many have each pid as their peer,
// from the peer credentials on a copy of each descriptor. Empty where the
// kernel refuses the copies.
std::unordered_map<std::int32_t, int> peersElsewhere(
    std::int32_t server,
    const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed);

}  // namespace census
