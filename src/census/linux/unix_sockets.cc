/*
 * Gathers UNIX sockets and their peers from three places: a netlink dump of the kernel's table,
 * the links in a process's descriptor folder, and copies of its descriptors taken through a pidfd.
 * The (descriptor, inode) pairs from socketDescriptors are what the copying functions work on, and
 * inodes tie them to the dump. acceptedPeers copies every socket, while peersElsewhere and
 * holdsUnixElsewhere share lookAtUnlisted and copy just those the dump lacked. livePeer then names
 * the process at the other end of a copy.
 */
#include "census/linux/unix_sockets.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "census/linux/pipewire_graph.h"
#include "census/linux/proc_files.h"

namespace census {
namespace {

// Calls `look` with a copy of each of `pid`'s `sockets` that socket
// diagnostics did not list, until it returns true. Copies need ptrace
// rights over `pid`; where they are refused (Yama), nothing is looked at.
template <typename Look>
void lookAtUnlisted(std::int32_t pid,
                    const std::vector<std::pair<int, std::uint32_t>>& sockets,
                    const std::unordered_set<std::uint32_t>& listed,
                    Look look) {
  // Spares opening a pidfd when there is nothing to copy; an empty `sockets` ends here too.
  if (std::ranges::all_of(sockets, [&](const auto& socket) {
        return listed.contains(socket.second);
      })) {
    return;
  }
  // By number: glibc 2.36 declares these wrappers without C linkage.
  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return;
  for (const auto& [fd, inode] : sockets) {
    if (listed.contains(inode)) continue;
    const Fd copy(
        static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (copy.get() < 0) {
      // A refusal concerns the whole process, so the other descriptors would fare no better. Other
      // errors concern this descriptor alone, such as one closed since it was listed.
      if (errno == EPERM) return;
      continue;
    }
    if (look(copy.get())) return;
  }
}

// SO_PEERPIDFD, Linux 6.5+, newer than glibc 2.36's headers.
constexpr int kPeerPidfd = 77;

// Whether `socket` is one a server accepted: not listening, and named with
// its listener's address, where a connection it made itself is unnamed.
bool isAccepted(int socket) {
  // A listener also has an address, so it must be ruled out before the name is looked at.
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
      listening != 0) {
    return false;
  }
  sockaddr_un address{};
  length = sizeof address;
  // For an unnamed socket the kernel returns the family field alone, a length of 2, which is just
  // the offset of sun_path. Any path or abstract name makes it longer.
  return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) ==
             0 &&
         address.sun_family == AF_UNIX &&
         length > offsetof(sockaddr_un, sun_path);
}

}  // namespace

std::vector<UnixSocket> unixSockets(std::uint32_t states) {
  std::vector<UnixSocket> sockets;
  const Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return sockets;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  // One bit per state: 1 << kListenState, or 1024, asks for listening sockets only.
  message.request.udiag_states = states;
  // The kernel sends only the attributes asked for here; the three branches of the attribute loop
  // rely on them.
  message.request.udiag_show =
      UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  if (send(fd.get(), &message, sizeof message, 0) < 0) return sockets;

  // Aligned because message headers are read in place through a cast pointer.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t received = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) return sockets;
    const auto bytes = static_cast<std::size_t>(received);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= bytes;) {
      const auto* header =
          reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      // The lower bound guarantees that the offset moves on, the upper one that the message lies
      // within what was received. The loop condition keeps `bytes - offset` from wrapping.
      if (header->nlmsg_len < sizeof(nlmsghdr) ||
          header->nlmsg_len > bytes - offset) {
        return sockets;
      }
      // Advanced before anything below can `continue`. Messages start at multiples of 4, so one of
      // 45 bytes moves the offset by 48; past the last one it may exceed `bytes`, which ends the
      // loop.
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      // An error drops even the sockets already gathered, unlike the other exits, which return
      // them.
      if (header->nlmsg_type == NLMSG_ERROR) return {};
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      UnixSocket found;
      found.inode = diag->udiag_ino;
      found.state = diag->udiag_state;
      // Signed, since RTA_NEXT subtracts the padded length and may take it below zero, which
      // RTA_OK must see as the end.
      auto attributesLeft = static_cast<int>(
          header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (const auto* attribute = reinterpret_cast<const rtattr*>(diag + 1);
           RTA_OK(attribute, attributesLeft);
           attribute = RTA_NEXT(attribute, attributesLeft)) {
        const auto* payload = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t length = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME) {
          // A path bound with the whole address carries trailing zeros.
          found.name.assign(payload, length);
          // An abstract name starts with a zero byte and may hold more, so it keeps its full
          // length; only paths are cut at the first zero.
          if (!found.name.empty() && found.name.front() != '\0') {
            found.name.resize(std::strlen(found.name.c_str()));
          }
        } else if (attribute->rta_type == UNIX_DIAG_PEER &&
                   length >= sizeof(std::uint32_t)) {
          std::memcpy(&found.peer, payload, sizeof found.peer);
        } else if (attribute->rta_type == UNIX_DIAG_VFS &&
                   length >= sizeof(unix_diag_vfs)) {
          // For example, device 8388609 splits into major 8 and minor 1.
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, payload, sizeof vfs);
          // The kernel's own device number: 12 bits of major, 20 of minor.
          found.file = FileId{vfs.udiag_vfs_dev >> 20U,
                              vfs.udiag_vfs_dev & 0xFFFFFU, vfs.udiag_vfs_ino};
        }
      }
      sockets.push_back(std::move(found));
    }
  }
}

std::optional<std::int32_t> livePeer(int socket) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(socket, SOL_SOCKET, kPeerPidfd, &pidfd, &length) == 0) {
    // The kernel made a new descriptor for us, so it gets an owner before any early return.
    const Fd owned(pidfd);
    const std::optional<std::string> info =
        readFile("/proc/self/fdinfo/" + std::to_string(pidfd), 4096);
    if (!info) return std::nullopt;
    // The leading newline ties the match to the start of a line.
    constexpr std::string_view kKey = "\nPid:\t";
    const std::size_t at = info->find(kKey);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest =
        std::string_view(*info).substr(at + kKey.size());
    return parsePid(rest.substr(0, rest.find('\n')));
  }
  // Any other error, such as a kernel that doesn't know the option, falls through to the older
  // credentials.
  if (errno == ESRCH) return std::nullopt;  // the peer is gone
  ucred peer{};
  length = sizeof peer;
  // The kernel reports pid 0 for a peer it cannot name in our pid namespace.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.pid <= 0) {
    return std::nullopt;
  }
  return peer.pid;
}

std::optional<AcceptedPeers> acceptedPeers(std::int32_t server) {
  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
  if (pidfd.get() < 0) return std::nullopt;
  // Three connections from pid 500, one closed at the far end, give made[500] = 3 and open[500] =
  // 2. An open one whose maker cannot be read adds to open[0] and not to `made`.
  AcceptedPeers peers;
  for (const auto& [fd, inode] : socketDescriptors(server)) {
    const Fd copy(
        static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (copy.get() < 0) {
      // Gives no answer instead of a partial count that would look complete.
      if (errno == EPERM) return std::nullopt;
      continue;
    }
    if (!isAccepted(copy.get())) continue;
    const std::optional<std::int32_t> pid = livePeer(copy.get());
    if (pid) ++peers.made[*pid];
    // Closed at the other end, the socket hangs up; a maker whose pid
    // cannot be read counts as gone.
    pollfd state{copy.get(), 0, 0};
    // A hang-up is reported even with no events requested, and the zero timeout keeps poll from
    // waiting.
    if (poll(&state, 1, 0) == 0 || (state.revents & POLLHUP) == 0) {
      ++peers.open[pid.value_or(0)];
    }
  }
  return peers;
}

std::unordered_map<std::int32_t, int> peersElsewhere(
    std::int32_t server,
    const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed) {
  std::unordered_map<std::int32_t, int> pids;
  lookAtUnlisted(server, sockets, listed, [&](int copy) {
    // Returning false keeps the walk going, as every peer has to be counted.
    if (const std::optional<std::int32_t> pid = livePeer(copy)) ++pids[*pid];
    return false;
  });
  return pids;
}

bool holdsUnixElsewhere(
    std::int32_t pid, const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed) {
  bool found = false;
  lookAtUnlisted(pid, sockets, listed, [&](int copy) {
    int domain = 0;
    socklen_t length = sizeof domain;
    // A true result stops the walk, so no later descriptor can overwrite it.
    found = getsockopt(copy, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain == AF_UNIX;
    return found;
  });
  return found;
}

std::optional<std::pair<int, std::uint32_t>> socketAt(int folder,
                                                      std::string_view name) {
  constexpr std::string_view kPrefix = "socket:[";
  std::array<char, 64> target{};
  // readlinkat needs a terminated string, which a string_view does not promise.
  const std::string link(name);
  const ssize_t length =
      readlinkat(folder, link.c_str(), target.data(), target.size());
  if (length <= 0) return std::nullopt;
  // readlinkat adds no terminator, so its return value alone marks the end of the text.
  const std::string_view text(target.data(), static_cast<std::size_t>(length));
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return std::nullopt;
  // "socket:[12345]" has 14 characters: 8 of prefix and the closing bracket leave 5 for the inode.
  // The two checks above ensure at least 9, so the length cannot wrap.
  const auto inode = parseDecimal<std::uint32_t>(
      text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
  const auto fd = parseDecimal<int>(name);
  if (!inode || !fd) return std::nullopt;
  return std::pair<int, std::uint32_t>(*fd, *inode);
}

std::vector<std::pair<int, std::uint32_t>> socketDescriptors(std::int32_t pid) {
  std::vector<std::pair<int, std::uint32_t>> sockets;
  Dir entries(procPath(pid, "/fd"));
  for (std::string_view name = entries.next(); !name.empty();
       name = entries.next()) {
    if (name.front() == '.') continue;
    // Files, pipes and descriptors closed since the folder was listed give nothing here and are
    // left out.
    if (const auto socket = socketAt(entries.fd(), name)) {
      sockets.push_back(*socket);
    }
  }
  return sockets;
}

}  // namespace census
