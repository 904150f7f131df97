#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "census/linux/safe_walk.h"

namespace census {

// UNIX sockets as the kernel records them: its socket tables (socket
// diagnostics, NETLINK_SOCK_DIAG), the descriptors a process holds, and the
// credentials of a connection's peer.

// TCP_LISTEN in the kernel's socket states, which UNIX sockets share.
inline constexpr std::uint32_t kListenState = 10;

struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;  // 0: none
  std::uint32_t state = 0;
  std::string name;  // the bound path; empty when unnamed
  // The socket file it was bound at; an accepted socket shares its
  // listener's.
  std::optional<FileId> file;
};

// Every UNIX socket the kernel lists in `states` (a bit per state), in our
// own network namespace.
std::vector<UnixSocket> unixSockets(std::uint32_t states);

// The descriptor `name` in `folder`, a process's /proc/PID/fd, when it is a
// socket: its number and the socket's inode. Each is looked up relative to
// the folder: a process may hold tens of thousands, and a whole path costs a
// walk of /proc for each.
std::optional<std::pair<int, std::uint32_t>> socketAt(int folder,
                                                      std::string_view name);

// The sockets that `pid` holds: descriptor and inode.
std::vector<std::pair<int, std::uint32_t>> socketDescriptors(std::int32_t pid);

// The pid, as we see it, of the process that made the connection `socket`
// is one end of. Its peer credentials keep that pid after the process has
// gone, when another may have it; a pidfd of the peer tells, where the
// kernel gives one (Linux 6.5+).
std::optional<std::int32_t> livePeer(int socket);

// The connections `server` accepted, from the peer credentials on a copy of
// each descriptor: by the pid that made each, how many; and how many of
// those are still open at the other end, by that pid, with 0 for a maker
// gone since. One closed at the other end is one the server has yet to see
// go.
struct AcceptedPeers {
  std::unordered_map<std::int32_t, int> made;
  std::unordered_map<std::int32_t, int> open;
};

// Nullopt where the kernel refuses the copies.
std::optional<AcceptedPeers> acceptedPeers(std::int32_t server);

// Of `server`'s `sockets`, those not `listed` by socket diagnostics (they
// live in another network namespace): how many have each pid as their peer,
// from the peer credentials on a copy of each descriptor. Empty where the
// kernel refuses the copies.
std::unordered_map<std::int32_t, int> peersElsewhere(
    std::int32_t server,
    const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed);

// Whether any of `pid`'s `sockets` not `listed` by socket diagnostics is a
// UNIX socket (one in another network namespace), from a copy of each
// descriptor. False where the kernel refuses the copies.
bool holdsUnixElsewhere(
    std::int32_t pid, const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed);

}  // namespace census
