#include "census/process_facts-linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "census/pipewire_graph.h"

namespace census {
namespace {

// TCP_LISTEN in the kernel's socket states, which UNIX sockets share.
constexpr std::uint32_t kListenState = 10;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) (void)close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(opendir(path.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  Dir(Dir&&) = delete;
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (dir_ != nullptr) (void)closedir(dir_);
  }
  // The next entry's name; empty at the end.
  std::string_view next() {
    if (dir_ == nullptr) return {};
    const dirent* entry = readdir(dir_);  // NOLINT(concurrency-mt-unsafe)
    return entry != nullptr ? entry->d_name : std::string_view{};
  }

 private:
  DIR* dir_;
};

std::string procPath(std::int32_t pid, std::string_view rest) {
  std::string path = "/proc/" + std::to_string(pid);
  path += rest;
  return path;
}

// A small regular file of /proc whole, up to `limit` bytes; nullopt when it
// cannot be read.
std::optional<std::string> readFile(const std::string& path,
                                    std::size_t limit) {
  const Fd fd(open(path.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// A file as the kernel names it: the device of its file system, as major
// and minor numbers, and its inode.
struct FileId {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;  // 0: none
  std::uint32_t state = 0;
  std::string name;  // the bound path; empty when unnamed
  // The socket file it was bound at; an accepted socket shares its
  // listener's.
  std::optional<FileId> file;
};

// Every UNIX socket the kernel lists in `states` (a bit per state).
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
  message.request.udiag_states = states;
  message.request.udiag_show =
      UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  if (send(fd.get(), &message, sizeof message, 0) < 0) return sockets;

  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t received = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) return sockets;
    const auto bytes = static_cast<std::size_t>(received);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= bytes;) {
      const auto* header =
          reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      if (header->nlmsg_len < sizeof(nlmsghdr) ||
          header->nlmsg_len > bytes - offset) {
        return sockets;
      }
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      if (header->nlmsg_type == NLMSG_ERROR) return {};
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      UnixSocket found;
      found.inode = diag->udiag_ino;
      found.state = diag->udiag_state;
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
          if (!found.name.empty() && found.name.front() != '\0') {
            found.name.resize(std::strlen(found.name.c_str()));
          }
        } else if (attribute->rta_type == UNIX_DIAG_PEER &&
                   length >= sizeof(std::uint32_t)) {
          std::memcpy(&found.peer, payload, sizeof found.peer);
        } else if (attribute->rta_type == UNIX_DIAG_VFS &&
                   length >= sizeof(unix_diag_vfs)) {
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

// The mount a descriptor's file is on, as /proc/self/fdinfo says: read
// from the kernel's own record, asking no file system.
std::optional<int> mountOf(int fd) {
  const std::optional<std::string> info =
      readFile("/proc/self/fdinfo/" + std::to_string(fd), 4096);
  if (!info) return std::nullopt;
  constexpr std::string_view kKey = "\nmnt_id:\t";
  const std::size_t at = ("\n" + *info).find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest =
      std::string_view(*info).substr(at + kKey.size() - 1);
  return parseDecimal<int>(rest.substr(0, rest.find('\n')));
}

// The mounts of file systems whose answers come from a user's process
// (FUSE): a lookup there may never return, and not even SIGKILL ends the
// wait.
std::unordered_set<int> userServedMounts() {
  std::unordered_set<int> mounts;
  const std::optional<std::string> table =
      readFile("/proc/self/mountinfo", 1U << 22U);
  if (!table) return mounts;
  std::string_view rest(*table);
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::string_view type = line.substr(dash + 3);
    if (type.starts_with("fuse")) {
      if (const auto id = parseDecimal<int>(line.substr(0, line.find(' ')))) {
        mounts.insert(*id);
      }
    }
  }
  return mounts;
}

// The socket file at `path`, as stat() would find it, but walked one step
// at a time, each looked up in a directory known not to be on FUSE: a
// user's process can mount one, or link one, anywhere under a directory it
// owns, as the PulseAudio socket's is. Nullopt where the path is not a
// socket, or leads onto FUSE.
std::optional<FileId> socketFileAt(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::unordered_set<int> unsafe = userServedMounts();
  auto dir = std::make_unique<Fd>(
      open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> todo;  // the steps left, the next one last
  const auto push = [&](std::string_view steps) {
    std::vector<std::string> parts;
    while (!steps.empty()) {
      const std::size_t slash = steps.find('/');
      const std::string_view part = steps.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      steps.remove_prefix(slash + 1);
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  int links = 0;
  while (!todo.empty()) {
    if (dir->get() < 0) return std::nullopt;
    const std::string step = std::move(todo.back());
    todo.pop_back();
    auto next = std::make_unique<Fd>(
        openat(dir->get(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) return std::nullopt;
    const std::optional<int> mount = mountOf(next->get());
    if (!mount || unsafe.contains(*mount)) return std::nullopt;
    struct stat info {};
    if (fstat(next->get(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      constexpr int kMaxLinks = 40;  // as the kernel allows
      std::array<char, 4096> target{};
      const ssize_t length =
          readlinkat(next->get(), "", target.data(), target.size());
      if (++links > kMaxLinks || length <= 0 ||
          static_cast<std::size_t>(length) == target.size()) {
        return std::nullopt;
      }
      const std::string_view text(target.data(),
                                  static_cast<std::size_t>(length));
      if (text.starts_with('/')) {
        dir = std::make_unique<Fd>(
            open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      push(text);
      continue;
    }
    if (todo.empty()) {
      if (!S_ISSOCK(info.st_mode)) return std::nullopt;
      return FileId{major(info.st_dev), minor(info.st_dev), info.st_ino};
    }
    dir = std::move(next);
  }
  return std::nullopt;
}

// The last pid of an "NSpid:" line: the process's pid in its innermost pid
// namespace; absent when the process lives in ours alone.
std::optional<std::int32_t> innermostPid(std::string_view status) {
  constexpr std::string_view kKey = "\nNSpid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (fields.size() < 2) return std::nullopt;
  return parsePid(fields.back());
}

}  // namespace

namespace {

// Calls `look` with a copy of each of `pid`'s `sockets` that socket
// diagnostics did not list, until it returns true. Copies need ptrace
// rights over `pid`; where they are refused (Yama), nothing is looked at.
template <typename Look>
void lookAtUnlisted(std::int32_t pid,
                    const std::vector<std::pair<int, std::uint32_t>>& sockets,
                    const std::unordered_set<std::uint32_t>& listed,
                    Look look) {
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
      if (errno == EPERM) return;
      continue;
    }
    if (look(copy.get())) return;
  }
}

// SO_PEERPIDFD, Linux 6.5+, newer than glibc 2.36's headers.
constexpr int kPeerPidfd = 77;

// The pid, as we see it, of the process that made the connection `socket`
// is one end of. Its peer credentials keep that pid after the process has
// gone, when another may have it; a pidfd of the peer tells, where the
// kernel gives one.
std::optional<std::int32_t> livePeer(int socket) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(socket, SOL_SOCKET, kPeerPidfd, &pidfd, &length) == 0) {
    const Fd owned(pidfd);
    const std::optional<std::string> info =
        readFile("/proc/self/fdinfo/" + std::to_string(pidfd), 4096);
    if (!info) return std::nullopt;
    constexpr std::string_view kKey = "\nPid:\t";
    const std::size_t at = info->find(kKey);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(*info).substr(at + kKey.size());
    return parsePid(rest.substr(0, rest.find('\n')));
  }
  if (errno == ESRCH) return std::nullopt;  // the peer is gone
  ucred peer{};
  length = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.pid <= 0) {
    return std::nullopt;
  }
  return peer.pid;
}

// Whether `socket` is one a server accepted: not listening, and named with
// its listener's address, where a connection it made itself is unnamed.
bool isAccepted(int socket) {
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
      listening != 0) {
    return false;
  }
  sockaddr_un address{};
  length = sizeof address;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) ==
             0 &&
         address.sun_family == AF_UNIX &&
         length > offsetof(sockaddr_un, sun_path);
}

}  // namespace

std::optional<std::unordered_map<std::int32_t, int>> acceptedPeers(
    std::int32_t server) {
  const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
  if (pidfd.get() < 0) return std::nullopt;
  std::unordered_map<std::int32_t, int> pids;
  for (const auto& [fd, inode] : socketDescriptors(server)) {
    const Fd copy(
        static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (copy.get() < 0) {
      if (errno == EPERM) return std::nullopt;
      continue;
    }
    if (!isAccepted(copy.get())) continue;
    if (const std::optional<std::int32_t> pid = livePeer(copy.get())) {
      ++pids[*pid];
    }
  }
  return pids;
}

std::unordered_map<std::int32_t, int> peersElsewhere(
    std::int32_t server,
    const std::vector<std::pair<int, std::uint32_t>>& sockets,
    const std::unordered_set<std::uint32_t>& listed) {
  std::unordered_map<std::int32_t, int> pids;
  lookAtUnlisted(server, sockets, listed, [&](int copy) {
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
    found = getsockopt(copy, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain == AF_UNIX;
    return found;
  });
  return found;
}

std::vector<std::uint32_t> socketInodes(std::int32_t pid) {
  std::vector<std::uint32_t> inodes;
  for (const auto& [fd, inode] : socketDescriptors(pid))
    inodes.push_back(inode);
  return inodes;
}

std::vector<std::pair<int, std::uint32_t>> socketDescriptors(std::int32_t pid) {
  std::vector<std::pair<int, std::uint32_t>> sockets;
  const std::string dir = procPath(pid, "/fd/");
  Dir entries(dir);
  constexpr std::string_view kPrefix = "socket:[";
  std::array<char, 64> target{};
  for (std::string_view name = entries.next(); !name.empty();
       name = entries.next()) {
    if (name.front() == '.') continue;
    const std::string link = dir + std::string(name);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length <= 0) continue;
    const std::string_view text(target.data(),
                                static_cast<std::size_t>(length));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    const auto inode = parseDecimal<std::uint32_t>(
        text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
    const auto fd = parseDecimal<int>(name);
    if (inode && fd) sockets.emplace_back(*fd, *inode);
  }
  return sockets;
}

std::vector<std::string> pulseSocketPaths(const char* pulseServer,
                                          const char* pulseRuntimePath,
                                          const char* runtimeDir) {
  std::vector<std::string> paths;
  // PULSE_SERVER: a list of servers, each "unix:PATH", a bare absolute path,
  // or another kind (tcp:, a host name), with an optional "{machine}" prefix.
  std::string_view servers = pulseServer != nullptr ? pulseServer : "";
  while (!servers.empty()) {
    const std::size_t start = servers.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    servers.remove_prefix(start);
    std::string_view server = servers.substr(0, servers.find(' '));
    servers.remove_prefix(server.size());
    if (server.starts_with('{')) {
      const std::size_t close = server.find('}');
      server = close == std::string_view::npos ? std::string_view{}
                                               : server.substr(close + 1);
    }
    if (server.starts_with("unix:")) server.remove_prefix(5);
    if (server.starts_with('/')) paths.emplace_back(server);
  }
  if (pulseRuntimePath != nullptr && *pulseRuntimePath == '/') {
    paths.push_back(std::string(pulseRuntimePath) + "/native");
  }
  if (runtimeDir != nullptr && *runtimeDir == '/') {
    paths.push_back(std::string(runtimeDir) + "/pulse/native");
  }
  return paths;
}

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
  const std::optional<std::string> stat =
      readFile(procPath(pid, "/stat"), 4096);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything: fields count from its end.
  std::string_view rest(*stat);
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  // State is the 3rd field; the start time, the 22nd.
  for (int field = 2; field < 22; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return parseDecimal<std::uint64_t>(rest.substr(0, rest.find(' ')));
}

std::optional<std::int32_t> LinuxProcessFacts::pulseServer(
    const std::vector<std::int32_t>& candidates) {
  // The socket files at the paths, as we see them: a path spelled another
  // way, through a link or with a trailing slash, is the same file.
  std::vector<FileId> files;
  for (const std::string& path : pulseSockets_) {
    if (const std::optional<FileId> file = socketFileAt(path)) {
      files.push_back(*file);
    }
  }
  if (files.empty()) return std::nullopt;
  std::unordered_set<std::uint32_t> listeners;
  std::unordered_set<std::uint32_t> accepted;
  std::unordered_set<std::uint32_t> listed;
  for (const UnixSocket& socket : unixSockets(~0U)) {
    listed.insert(socket.inode);
    if (!socket.file || std::ranges::find(files, *socket.file) == files.end()) {
      continue;
    }
    (socket.state == kListenState ? listeners : accepted).insert(socket.inode);
  }
  if (listeners.empty()) return std::nullopt;
  const std::uint32_t listener = *std::ranges::min_element(listeners);
  if (listener != listener_) {
    notServers_.clear();
    listener_ = listener;
  }
  for (const std::int32_t pid : candidates) {
    const std::optional<std::uint64_t> started = processStartTime(pid);
    if (!started) continue;
    const auto known = notServers_.find(pid);
    if (known != notServers_.end() && known->second == *started) continue;
    const std::vector<std::pair<int, std::uint32_t>> sockets =
        socketDescriptors(pid);
    bool holdsListener = false;
    bool holdsAccepted = false;
    for (const auto& [fd, inode] : sockets) {
      holdsListener = holdsListener || listeners.contains(inode);
      holdsAccepted = holdsAccepted || accepted.contains(inode);
    }
    // Its clients may all be in other network namespaces, where their
    // connections live: UNIX sockets that socket diagnostics here do not
    // list.
    if (holdsListener &&
        (holdsAccepted || holdsUnixElsewhere(pid, sockets, listed))) {
      return pid;
    }
    // A process that holds the listener may serve later; one that does
    // not, never will.
    if (!holdsListener) notServers_[pid] = *started;
  }
  return std::nullopt;
}

namespace {

// The sockets that a server's clients hold: the peers of the server's own,
// with what the socket tables list, and the clients in other network
// namespaces by pid (their connections live there, unlisted here).
struct ServerPeers {
  std::unordered_set<std::uint32_t> peers;
  std::unordered_set<std::uint32_t> listed;
  std::unordered_map<std::int32_t, int> elsewhere;
};

ServerPeers serverPeers(std::int32_t server, bool copyDescriptors) {
  ServerPeers found;
  const std::vector<std::pair<int, std::uint32_t>> serverSockets =
      socketDescriptors(server);
  if (serverSockets.empty()) return found;
  std::unordered_set<std::uint32_t> ends;
  for (const auto& [fd, inode] : serverSockets) ends.insert(inode);
  for (const UnixSocket& socket : unixSockets(~0U)) {
    found.listed.insert(socket.inode);
    if (socket.peer != 0 && ends.contains(socket.inode)) {
      found.peers.insert(socket.peer);
    }
  }
  if (copyDescriptors) {
    found.elsewhere = peersElsewhere(server, serverSockets, found.listed);
  }
  return found;
}

// What `pid` holds of `server`'s connections: the listed ones, and as many
// of its unlisted sockets as the server has connections from it elsewhere.
struct Holding {
  std::vector<std::pair<int, std::uint32_t>> connections;
  int elsewhere = 0;
  [[nodiscard]] int count() const {
    return static_cast<int>(connections.size()) + elsewhere;
  }
};

Holding holding(std::int32_t pid, const ServerPeers& server) {
  Holding held;
  int unlisted = 0;
  for (const auto& socket : socketDescriptors(pid)) {
    if (server.peers.contains(socket.second)) {
      held.connections.push_back(socket);
    } else if (!server.listed.contains(socket.second)) {
      ++unlisted;
    }
  }
  const auto more = server.elsewhere.find(pid);
  if (more != server.elsewhere.end()) {
    held.elsewhere = std::min(more->second, unlisted);
  }
  return held;
}

// Whether descriptor `fd` of `pid` is still socket `inode`.
bool stillHolds(std::int32_t pid, int fd, std::uint32_t inode) {
  const std::string link = procPath(pid, "/fd/" + std::to_string(fd));
  std::array<char, 64> target{};
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  return length > 0 && std::string_view(target.data(),
                                        static_cast<std::size_t>(length)) ==
                           "socket:[" + std::to_string(inode) + "]";
}

}  // namespace

std::vector<int> LinuxProcessFacts::connectionsHeld(
    const std::vector<std::int32_t>& clients, std::int32_t server) {
  std::vector<int> counts(clients.size(), 0);
  const ServerPeers peers = serverPeers(server, copyDescriptors_);
  if (peers.peers.empty() && peers.elsewhere.empty()) return counts;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    counts[i] = holding(clients[i], peers).count();
  }
  return counts;
}

std::vector<int> LinuxProcessFacts::connectionsMade(
    const std::vector<std::int32_t>& clients, std::int32_t server) {
  const std::optional<std::unordered_map<std::int32_t, int>> made =
      copyDescriptors_ ? acceptedPeers(server) : std::nullopt;
  if (!made) return connectionsHeld(clients, server);
  std::vector<int> counts;
  for (const std::int32_t pid : clients) {
    const auto found = made->find(pid);
    counts.push_back(found != made->end() ? found->second : 0);
  }
  return counts;
}

std::vector<bool> LinuxProcessFacts::holdsConnections(
    const std::vector<std::pair<std::int32_t, int>>& needs,
    std::int32_t server) {
  std::vector<bool> holds;
  const ServerPeers peers = serverPeers(server, copyDescriptors_);
  std::unordered_map<std::int32_t, Held> kept;
  for (const auto& [pid, need] : needs) {
    const std::optional<std::uint64_t> started = processStartTime(pid);
    if (!started) {
      holds.push_back(false);
      continue;
    }
    // The connections found last time, if each is still there: a process
    // with thousands of descriptors is read whole only when it has more
    // clients than those cover.
    auto known = held_.find(pid);
    int count = 0;
    if (known != held_.end() && known->second.start == *started) {
      count = static_cast<int>(std::ranges::count_if(
          known->second.connections, [&](const auto& socket) {
            return peers.peers.contains(socket.second) &&
                   stillHolds(pid, socket.first, socket.second);
          }));
    }
    if (count < need) {
      Holding found = holding(pid, peers);
      count = found.count();
      kept[pid] = Held{*started, std::move(found.connections)};
    } else {
      kept[pid] = std::move(known->second);
    }
    holds.push_back(count >= need);
  }
  // Only the processes asked about now are kept: the cache is as large as
  // the graph.
  held_ = std::move(kept);
  return holds;
}

std::optional<std::int32_t> LinuxProcessFacts::pipewireServer() {
  // Our own connections: this process opens no UNIX socket but the one to
  // the server (and, for a moment, the socket tables' netlink socket).
  const std::vector<std::pair<int, std::uint32_t>> sockets =
      socketDescriptors(getpid());
  std::unordered_map<std::uint32_t, const UnixSocket*> byInode;
  const std::vector<UnixSocket> table = unixSockets(~0U);
  for (const UnixSocket& socket : table) byInode[socket.inode] = &socket;
  std::optional<std::int32_t> server;
  for (const auto& [fd, inode] : sockets) {
    const auto mine = byInode.find(inode);
    if (mine == byInode.end() || mine->second->peer == 0) continue;
    // The server's end of it was accepted on a listener bound to a file.
    const auto theirs = byInode.find(mine->second->peer);
    if (theirs == byInode.end() || !theirs->second->file) continue;
    const std::optional<std::int32_t> pid = livePeer(fd);
    if (!pid) continue;
    if (server && *server != *pid) return std::nullopt;
    server = pid;
  }
  return server;
}

std::optional<std::uint64_t> LinuxProcessFacts::startTime(std::int32_t pid) {
  return processStartTime(pid);
}

std::vector<std::int32_t> LinuxProcessFacts::nestedPids(std::int32_t innerPid) {
  std::vector<std::int32_t> pids;
  Dir proc("/proc");
  for (std::string_view name = proc.next(); !name.empty(); name = proc.next()) {
    const std::optional<std::int32_t> pid = parsePid(name);
    if (!pid) continue;
    const std::optional<std::string> status =
        readFile(procPath(*pid, "/status"), 1U << 16U);
    if (status && innermostPid(*status) == innerPid) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace census
