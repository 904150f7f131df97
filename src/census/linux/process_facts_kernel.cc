#include "census/linux/process_facts_kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "census/linux/pipewire_graph.h"
#include "census/linux/proc_files.h"
#include "census/linux/safe_walk.h"
#include "census/linux/sandbox_info.h"
#include "census/linux/unix_sockets.h"

namespace census {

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

void LinuxProcessFacts::newReport() {
  table_.reset();
  // Kept for the processes the last report asked about.
  for (auto entry = alive_.begin(); entry != alive_.end();) {
    entry = std::exchange(entry->second.asked, false) ? std::next(entry)
                                                      : alive_.erase(entry);
  }
  pipewireChecked_ = false;
  accepted_.clear();
  std::erase_if(
      held_, [&](const auto& entry) { return !asked_.contains(entry.first); });
  asked_.clear();
  owed_ = std::move(owedNext_);
  owedNext_.clear();
  inner_.reset();
  deadline_ = std::chrono::steady_clock::now() + budget_;
}

const std::vector<UnixSocket>& LinuxProcessFacts::table() {
  if (!table_) table_ = unixSockets(~0U);
  return *table_;
}

bool LinuxProcessFacts::overBudget() const {
  return std::chrono::steady_clock::now() > deadline_;
}

std::optional<std::int32_t> LinuxProcessFacts::pulseServer(
    const std::vector<std::int32_t>& candidates) {
  // The server found before still serves while it lives and holds the
  // listener it was found by, whatever lies at the path now: a socket bound
  // there by another program, the real one renamed aside, names no server.
  if (pulse_ && startTime(pulse_->pid) == pulse_->start &&
      serves(pulse_->pid, listeningAt({pulse_->file})) == true) {
    return pulse_->pid;
  }
  pulse_.reset();
  listenerOnly_.reset();
  // What is known of processes that are no candidates now is let go, so
  // the table stays the size of the clients' processes.
  std::erase_if(notServers_, [&](const auto& entry) {
    return std::ranges::find(candidates, entry.first) == candidates.end();
  });
  // A PulseAudio server is the PipeWire server's own program (on Debian
  // `pipewire-pulse` is a link to `pipewire`): another program serving at
  // the path relays nothing we believe. So only such a process is looked
  // at further, and the path is walked only when there is one.
  std::vector<std::pair<std::int32_t, std::uint64_t>> possible;
  for (const std::int32_t pid : candidates) {
    const std::optional<std::uint64_t> started = startTime(pid);
    if (!started) continue;
    const auto known = notServers_.find(pid);
    if (known != notServers_.end() && known->second == *started) continue;
    if (!runsPipeWiresProgram(pid)) {
      notServers_[pid] = *started;
      continue;
    }
    possible.emplace_back(pid, *started);
  }
  if (possible.empty()) return std::nullopt;
  // The socket files at the paths, as we see them: a path spelled another
  // way, through a link or with a trailing slash, is the same file.
  std::vector<FileId> files;
  for (const std::string& path : pulseSockets_) {
    if (const std::optional<FileId> file = socketFileAt(path, mounts_)) {
      files.push_back(*file);
    }
  }
  if (files.empty()) return std::nullopt;
  const Listening at = listeningAt(files);
  if (at.listeners.empty()) return std::nullopt;
  // A listener of another socket file: the processes found not to serve
  // may hold this one.
  std::uint32_t listener = at.listeners.begin()->first;
  for (const auto& entry : at.listeners) {
    listener = std::min(listener, entry.first);
  }
  if (listener != listener_) {
    notServers_.clear();
    listener_ = listener;
  }
  for (const auto& [pid, started] : possible) {
    FileId file;
    const std::optional<bool> found = serves(pid, at, &file);
    if (found == true) {
      pulse_ = PulseServer{pid, started, file};
      return pid;
    }
    // A process that holds no listener at those files never will; one that
    // holds one may serve later.
    if (!found) notServers_[pid] = started;
    if (found == false && !listenerOnly_) listenerOnly_ = pid;
  }
  return std::nullopt;
}

bool LinuxProcessFacts::runsPipeWiresProgram(std::int32_t pid) {
  // Without a connection of ours there is no server to compare with, and
  // no client whose claims would be believed.
  const std::optional<std::int32_t> server = pipewireServer();
  if (!server) return true;
  KnownServer& known = this->known(*server);
  if (!known.program) known.program = executableOf(*server, mounts_);
  const std::optional<FileId> program = executableOf(pid, mounts_);
  return program && program == *known.program;
}

bool LinuxProcessFacts::runsSessionManager(std::int32_t pid) {
  const std::optional<std::int32_t> server = pipewireServer();
  if (!server) return false;
  const std::optional<std::uint64_t> started = startTime(*server);
  if (!started) return false;
  if (!sessionPrograms_ || sessionPrograms_->server != *server ||
      sessionPrograms_->start != *started) {
    sessionPrograms_ = SessionPrograms{*server, *started, {}};
    std::vector<FileId>& files = sessionPrograms_->files;
    if (const std::optional<FileId> own = executableOf(*server, mounts_)) {
      files.push_back(*own);
    }
    // Beside it, in the folder its program was run from: the path is the
    // kernel's, and it is walked clear of any file system a process serves.
    std::array<char, 4096> target{};
    const ssize_t length = readlink(procPath(*server, "/exe").c_str(),
                                    target.data(), target.size());
    const std::string_view path(
        target.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t slash = path.rfind('/');
    if (static_cast<std::size_t>(length) < target.size() &&
        slash != std::string_view::npos) {
      for (const char* name : {"wireplumber", "pipewire-media-session"}) {
        const std::string sibling =
            std::string(path.substr(0, slash + 1)) + name;
        if (const std::optional<FileId> file =
                regularFileAt(sibling, mounts_)) {
          files.push_back(*file);
        }
      }
    }
  }
  const std::optional<FileId> program = executableOf(pid, mounts_);
  return program && std::ranges::find(sessionPrograms_->files, *program) !=
                        sessionPrograms_->files.end();
}

std::optional<std::string> LinuxProcessFacts::sandboxAppId(std::int32_t pid) {
  const std::optional<std::uint64_t> started = startTime(pid);
  if (!started) return std::nullopt;
  const auto known = sandboxes_.find(pid);
  if (known != sandboxes_.end() && known->second.first == *started) {
    return known->second.second;
  }
  // Forget those of processes gone, so the table stays the size of the
  // living ones.
  std::erase_if(sandboxes_, [&](const auto& entry) {
    return startTime(entry.first) != entry.second.first;
  });
  std::optional<std::string> id = flatpakAppId(pid);
  sandboxes_[pid] = {*started, id};
  return id;
}

LinuxProcessFacts::Listening LinuxProcessFacts::listeningAt(
    const std::vector<FileId>& files) {
  Listening at;
  for (const UnixSocket& socket : table()) {
    at.listed.insert(socket.inode);
    if (!socket.file || std::ranges::find(files, *socket.file) == files.end()) {
      continue;
    }
    if (socket.state == kListenState) {
      at.listeners.emplace(socket.inode, *socket.file);
    } else {
      at.accepted.insert(socket.inode);
    }
  }
  return at;
}

std::optional<bool> LinuxProcessFacts::serves(std::int32_t pid,
                                              const Listening& at,
                                              FileId* file) {
  if (at.listeners.empty()) return std::nullopt;
  const std::vector<std::pair<int, std::uint32_t>> sockets =
      socketDescriptors(pid);
  const FileId* holdsListener = nullptr;
  bool holdsAccepted = false;
  for (const auto& [fd, inode] : sockets) {
    if (const auto held = at.listeners.find(inode);
        held != at.listeners.end()) {
      holdsListener = &held->second;
    }
    holdsAccepted = holdsAccepted || at.accepted.contains(inode);
  }
  if (holdsListener == nullptr) return std::nullopt;
  if (file != nullptr) *file = *holdsListener;
  // Its clients may all be in other network namespaces, where their
  // connections live: UNIX sockets that socket diagnostics here do not
  // list.
  return holdsAccepted || holdsUnixElsewhere(pid, sockets, at.listed);
}

LinuxProcessFacts::Peers LinuxProcessFacts::peersOf(std::int32_t server) {
  Peers found;
  const std::vector<std::pair<int, std::uint32_t>> serverSockets =
      socketDescriptors(server);
  if (serverSockets.empty()) return found;
  std::unordered_set<std::uint32_t> ends;
  for (const auto& [fd, inode] : serverSockets) ends.insert(inode);
  for (const UnixSocket& socket : table()) {
    found.listed.insert(socket.inode);
    if (socket.peer != 0 && ends.contains(socket.inode)) {
      found.ends.insert(socket.peer);
    }
  }
  // Socket diagnostics list our own network namespace only; a connection
  // from a client in another lives in that one. Its peer's credentials are
  // on the server's end, read from a copy of that descriptor.
  if (copyDescriptors_) {
    found.elsewhere = peersElsewhere(server, serverSockets, found.listed);
  }
  return found;
}

LinuxProcessFacts::KnownServer& LinuxProcessFacts::known(std::int32_t server) {
  if (!known_ || known_->pid != server) known_ = KnownServer{server, {}, {}};
  return *known_;
}

LinuxProcessFacts::Peers LinuxProcessFacts::clientEndsOf(std::int32_t server) {
  std::optional<std::vector<FileId>>& files = known(server).listenerFiles;
  if (!files) {
    files.emplace();
    std::unordered_set<std::uint32_t> held;
    for (const auto& [fd, inode] : socketDescriptors(server)) {
      held.insert(inode);
    }
    for (const UnixSocket& socket : table()) {
      if (socket.state == kListenState && socket.file &&
          held.contains(socket.inode)) {
        files->push_back(*socket.file);
      }
    }
  }
  Peers found;
  for (const UnixSocket& socket : table()) {
    found.listed.insert(socket.inode);
    if (socket.peer != 0 && socket.state != kListenState && socket.file &&
        std::ranges::find(*files, *socket.file) != files->end()) {
      found.ends.insert(socket.peer);
    }
  }
  return found;
}

void LinuxProcessFacts::addElsewhere(std::int32_t server, Peers& peers) const {
  if (peers.elsewhereRead) return;
  peers.elsewhereRead = true;
  if (!copyDescriptors_) return;
  const std::vector<std::pair<int, std::uint32_t>> serverSockets =
      socketDescriptors(server);
  peers.elsewhere = peersElsewhere(server, serverSockets, peers.listed);
}

std::vector<int> LinuxProcessFacts::connectionsHeld(
    const std::vector<std::int32_t>& clients, std::int32_t server) {
  std::vector<int> counts(clients.size(), 0);
  const Peers peers = peersOf(server);
  if (peers.ends.empty() && peers.elsewhere.empty()) return counts;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    int unlisted = 0;
    for (const auto& [fd, inode] : socketDescriptors(clients[i])) {
      if (peers.ends.contains(inode)) {
        ++counts[i];
      } else if (!peers.listed.contains(inode)) {
        ++unlisted;
      }
    }
    // As many of its unlisted sockets as the server has connections from
    // it elsewhere: a connection it handed on and closed is not counted.
    const auto more = peers.elsewhere.find(clients[i]);
    if (more != peers.elsewhere.end()) {
      counts[i] += std::min(more->second, unlisted);
    }
  }
  return counts;
}

const std::optional<AcceptedPeers>& LinuxProcessFacts::accepted(
    std::int32_t server) {
  auto found = accepted_.find(server);
  if (found == accepted_.end()) {
    found = accepted_
                .emplace(server, copyDescriptors_ ? acceptedPeers(server)
                                                  : std::nullopt)
                .first;
  }
  return found->second;
}

std::vector<int> LinuxProcessFacts::connectionsMade(
    const std::vector<std::int32_t>& clients, std::int32_t server) {
  const std::optional<AcceptedPeers>& peers = accepted(server);
  if (!peers) return connectionsHeld(clients, server);
  std::vector<int> counts;
  for (const std::int32_t pid : clients) {
    const auto found = peers->made.find(pid);
    counts.push_back(found != peers->made.end() ? found->second : 0);
  }
  return counts;
}

std::optional<std::unordered_map<std::int32_t, int>>
LinuxProcessFacts::openConnections(std::int32_t server) {
  const std::optional<AcceptedPeers>& peers = accepted(server);
  if (!peers) return std::nullopt;
  return peers->open;
}

namespace {

// Whether descriptor `fd`, in the folder `fds` of a process's descriptors,
// is still socket `inode`.
bool stillHolds(int fds, int fd, std::uint32_t inode) {
  return socketAt(fds, std::to_string(fd)) ==
         std::pair<int, std::uint32_t>(fd, inode);
}

// The same for one descriptor of `pid`'s, by its whole path: one call where
// the folder would take three.
bool processStillHolds(std::int32_t pid, int fd, std::uint32_t inode) {
  std::array<char, 64> target{};
  const ssize_t length =
      readlink(procPath(pid, "/fd/" + std::to_string(fd)).c_str(),
               target.data(), target.size());
  return length > 0 &&
         std::string_view(target.data(), static_cast<std::size_t>(length)) ==
             "socket:[" + std::to_string(inode) + "]";
}

}  // namespace

std::vector<bool> LinuxProcessFacts::holdsConnections(
    const std::vector<std::pair<std::int32_t, int>>& needs,
    std::int32_t server) {
  // The server's peers only a reading needs: a connection found before is
  // still one while its descriptor is the same socket, since a socket's
  // peer never changes.
  std::optional<Peers> peers;
  // Those owed a reading since the last report go first, so that each is
  // read through within a few reports, however many others there are.
  std::vector<std::size_t> order(needs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) {
    return std::ranges::find(owed_, needs[i].first) != owed_.end();
  });
  std::vector<bool> holds(needs.size(), false);
  std::unordered_map<std::int32_t, Held> kept;
  std::vector<std::int32_t>& owed = owedNext_;
  for (const std::size_t i : order) {
    const std::int32_t pid = needs[i].first;
    const int need = needs[i].second;
    Held held;
    if (const auto known = held_.find(pid); known != held_.end()) {
      held = std::move(known->second);
    }
    // Past the budget, what was found last time stands for this report,
    // and this process is checked first at the next.
    if (!held.connections.empty() && overBudget()) {
      holds[i] = std::cmp_greater_equal(held.connections.size(), need);
      owed.push_back(pid);
      kept[pid] = std::move(held);
      continue;
    }
    // The connections found before, each still held by the same descriptor:
    // enough of them is the answer, whatever else the process holds. (A
    // later process with the pid could hold one only if handed it.)
    if (held.connections.size() == 1) {
      const auto [fd, inode] = held.connections.front();
      if (!processStillHolds(pid, fd, inode)) held.connections.clear();
    } else if (!held.connections.empty()) {
      const Fd fds(
          open(procPath(pid, "/fd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::erase_if(held.connections, [&](const auto& socket) {
        return !stillHolds(fds.get(), socket.first, socket.second);
      });
    }
    if (std::cmp_greater_equal(held.connections.size(), need)) {
      holds[i] = true;
      kept[pid] = std::move(held);
      continue;
    }
    const std::optional<std::uint64_t> started = startTime(pid);
    if (!started) {
      held_.erase(pid);
      continue;
    }
    if (held.start != *started) held = Held{*started, {}};
    if (!peers) peers = clientEndsOf(server);
    const auto count = [&] {
      if (held.unlisted > 0) addElsewhere(server, *peers);
      const auto more = peers->elsewhere.find(pid);
      const int unlisted = more != peers->elsewhere.end()
                               ? std::min(more->second, held.unlisted)
                               : 0;
      return static_cast<int>(held.connections.size()) + unlisted;
    };
    // Not enough found: read on, or read again from the start if the last
    // reading went through it all.
    if (held.whole) held = Held{*started, std::move(held.connections)};
    Dir dir(procPath(pid, "/fd"));
    if (held.resume != 0) dir.seek(held.resume);
    int sinceClock = 0;
    while (count() < need) {
      // The clock is asked now and then: it costs as much as a link.
      constexpr int kBetweenClocks = 64;
      if (++sinceClock == kBetweenClocks) {
        sinceClock = 0;
        if (overBudget()) break;
      }
      const std::string_view name = dir.next();
      if (name.empty()) {
        held.whole = true;
        break;
      }
      if (name.front() == '.') continue;
      const auto socket = socketAt(dir.fd(), name);
      if (!socket) continue;
      const std::uint32_t inode = socket->second;
      if (peers->ends.contains(inode)) {
        if (std::ranges::find(held.connections, *socket) ==
            held.connections.end()) {
          held.connections.push_back(*socket);
        }
      } else if (!peers->listed.contains(inode)) {
        ++held.unlisted;
      }
    }
    holds[i] = count() >= need;
    // Cut short: what it holds is not known yet, and its clients go under
    // the server for this report.
    if (!holds[i] && !held.whole) owed.push_back(pid);
    // Read through and short: the server may listen at a file more since.
    if (!holds[i] && held.whole) known(server).listenerFiles.reset();
    held.resume = held.whole ? 0 : dir.tell();
    kept[pid] = std::move(held);
  }
  for (auto& [pid, held] : kept) {
    asked_.insert(pid);
    held_[pid] = std::move(held);
  }
  return holds;
}

std::optional<std::int32_t> LinuxProcessFacts::pipewireServer() {
  // Our connection as found before, while we hold the same socket: its
  // peer, and so the server, never changes. Checked once a report: our
  // own connection changes only between reports.
  if (pipewire_ && pipewireChecked_) return pipewire_->server;
  pipewireChecked_ = true;
  const Fd ours(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (pipewire_ && stillHolds(ours.get(), pipewire_->fd, pipewire_->inode)) {
    return pipewire_->server;
  }
  pipewire_.reset();
  known_.reset();
  const std::vector<UnixSocket>& sockets = table();
  const auto find = [&](std::uint32_t inode) -> const UnixSocket* {
    const auto found = std::ranges::find(sockets, inode, &UnixSocket::inode);
    return found != sockets.end() ? &*found : nullptr;
  };
  // Our own connections: this process opens no UNIX socket but the one to
  // the server (and, for a moment, the socket tables' netlink socket).
  std::optional<PipeWireLink> found;
  for (const auto& [fd, inode] : socketDescriptors(getpid())) {
    const UnixSocket* mine = find(inode);
    // The server's end of it was accepted on a listener bound to a file.
    const UnixSocket* theirs =
        mine != nullptr && mine->peer != 0 ? find(mine->peer) : nullptr;
    if (theirs == nullptr || !theirs->file) continue;
    const std::optional<std::int32_t> pid = livePeer(fd);
    if (!pid) continue;
    if (found && found->server != *pid) return std::nullopt;
    found = PipeWireLink{fd, inode, *pid};
  }
  pipewire_ = found;
  return found ? std::optional<std::int32_t>(found->server) : std::nullopt;
}

std::size_t LinuxProcessFacts::sparePidfds() {
  constexpr rlim_t kPlenty = 1024;
  constexpr std::size_t kMost = 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kPlenty) {
    return 0;
  }
  return kMost;
}

std::optional<std::uint64_t> LinuxProcessFacts::startTime(std::int32_t pid) {
  // While a process we read lives, its pidfd says so in one poll: the same
  // process, the same start time, and no /proc file to make.
  const auto exited = [](int pidfd) {
    pollfd done{pidfd, POLLIN, 0};
    return poll(&done, 1, 0) != 0;
  };
  if (const auto found = alive_.find(pid); found != alive_.end()) {
    found->second.asked = true;
    if (!exited(found->second.pidfd->get())) return found->second.start;
    alive_.erase(found);
  }
  if (alive_.size() >= pidfdsToSpare_) return processStartTime(pid);
  auto pidfd =
      std::make_unique<Fd>(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const std::optional<std::uint64_t> start = processStartTime(pid);
  // Alive after the read: the pid was that process's all along.
  if (start && pidfd->get() >= 0 && !exited(pidfd->get())) {
    alive_[pid] = Alive{std::move(pidfd), *start, true};
  }
  return start;
}

std::vector<std::int32_t> LinuxProcessFacts::nestedPids(std::int32_t innerPid) {
  // Every process's innermost pid, once per report: a report with many
  // claims to check reads /proc once.
  if (!inner_) {
    inner_.emplace();
    Dir proc("/proc");
    for (std::string_view name = proc.next(); !name.empty();
         name = proc.next()) {
      const std::optional<std::int32_t> pid = parsePid(name);
      if (!pid) continue;
      const std::optional<std::string> status =
          readFile(procPath(*pid, "/status"), 1U << 16U);
      if (!status) continue;
      if (const std::optional<std::int32_t> inner = innermostPid(*status)) {
        inner_->emplace(*inner, *pid);
      }
    }
  }
  std::vector<std::int32_t> pids;
  const auto [first, last] = inner_->equal_range(innerPid);
  for (auto it = first; it != last; ++it) pids.push_back(it->second);
  std::ranges::sort(pids);
  return pids;
}

}  // namespace census
