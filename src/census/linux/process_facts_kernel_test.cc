#include "census/linux/process_facts_kernel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "census/linux/proc_files.h"
#include "census/linux/safe_walk.h"
#include "census/linux/unix_sockets.h"

namespace census {
namespace {

std::uint32_t inodeOf(int fd) {
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0);
  return static_cast<std::uint32_t>(info.st_ino);
}

bool contains(const std::vector<std::pair<int, std::uint32_t>>& sockets,
              const std::pair<int, std::uint32_t>& socket) {
  return std::ranges::find(sockets, socket) != sockets.end();
}

// A listening UNIX socket at a fresh path, removed with its folder.
class ListeningSocket {
 public:
  ListeningSocket() {
    char folder[] = "/tmp/census-facts-XXXXXX";
    folder_ = mkdtemp(folder);
    path_ = folder_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ListeningSocket(ListeningSocket&&) = delete;
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket() {
    (void)close(fd_);
    (void)unlink(path_.c_str());
    (void)rmdir(folder_.c_str());
  }

  // A child process that connects here and waits to be killed.
  [[nodiscard]] pid_t connectedChild() const {
    const pid_t child = fork();
    if (child == 0) {
      (void)close(fd_);  // only the parent listens
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(),
                   sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0) {
        _exit(1);
      }
      for (;;) pause();
    }
    return child;
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

// Each question as a report of its own would ask it: the socket tables
// read afresh.
bool connected(LinuxProcessFacts& facts, pid_t client, pid_t server) {
  facts.newReport();
  return facts.connectionsHeld({client}, server).at(0) > 0;
}

bool kernelGivesPeerPidfds() {
  constexpr int kPeerPidfd = 77;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  const bool gives =
      getsockopt(pair[0], SOL_SOCKET, kPeerPidfd, &pidfd, &length) == 0;
  if (gives) (void)close(pidfd);
  (void)close(pair[0]);
  (void)close(pair[1]);
  return gives;
}

// Whether `pid` is a process that has not exited.
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() &&
         line[end + 2] != 'Z' && line[end + 2] != 'X';
}

void stop(pid_t child) {
  (void)kill(child, SIGKILL);
  (void)waitpid(child, nullptr, 0);
}

TEST(ProcessFacts, SocketsAreTheOnesTheProcessHolds) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::vector<std::pair<int, std::uint32_t>> sockets =
      socketDescriptors(getpid());
  for (const int fd : pair) {
    EXPECT_TRUE(contains(sockets, {fd, inodeOf(fd)})) << fd;
  }
  (void)close(pair[0]);
  (void)close(pair[1]);
  EXPECT_TRUE(socketDescriptors(-1).empty());
}

TEST(ProcessFacts, TheServerHoldsTheListenerAndAcceptedConnections) {
  const ListeningSocket server;
  const std::string folder = server.path().substr(0, server.path().rfind('/'));
  const std::string link = folder + "-link";
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  const pid_t child = server.connectedChild();
  // Listening alone, as a socket-activating service does, is not serving.
  LinuxProcessFacts facts({"/nonexistent/pulse/native", server.path()});
  EXPECT_EQ(facts.pulseServer({getpid()}), std::nullopt);
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::int32_t> candidates;
    std::optional<std::int32_t> server;
  };
  const std::vector<Case> cases = {
      {"its path", server.path(), {child, getpid()}, getpid()},
      {"a trailing slash", folder + "//native", {getpid()}, getpid()},
      {"through a link", link + "/native", {getpid()}, getpid()},
      {"a client of it", server.path(), {child}, std::nullopt},
      {"no such socket", server.path() + "x", {getpid()}, std::nullopt},
  };
  for (const Case& c : cases) {
    LinuxProcessFacts spelled({c.path});
    EXPECT_EQ(spelled.pulseServer(c.candidates), c.server) << c.name;
  }
  (void)close(accepted);
  (void)unlink(link.c_str());
  stop(child);
}

// A program that renames the server's socket aside and binds its own at the
// path names no server while the one found before lives and listens.
TEST(ProcessFacts, TheServerFoundStaysWhileItListens) {
  const ListeningSocket server;
  const pid_t client = server.connectedChild();
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  LinuxProcessFacts facts({server.path()});
  facts.newReport();
  ASSERT_EQ(facts.pulseServer({getpid()}), getpid());

  const std::string aside = server.path() + ".aside";
  ASSERT_EQ(rename(server.path().c_str(), aside.c_str()), 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t fake = fork();
  if (fake == 0) {
    // Listens at the path, and accepts a connection of its own.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    const int self = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.path().c_str(),
                 sizeof address.sun_path - 1);
    const auto* named = reinterpret_cast<sockaddr*>(&address);
    const char ready = bind(listener, named, sizeof address) == 0 &&
                               listen(listener, 1) == 0 &&
                               connect(self, named, sizeof address) == 0 &&
                               accept(listener, nullptr, nullptr) >= 0
                           ? 1
                           : 0;
    (void)!write(pipe[1], &ready, 1);
    for (;;) pause();
  }
  char ready = 0;
  ASSERT_EQ(read(pipe[0], &ready, 1), 1);
  (void)close(pipe[0]);
  (void)close(pipe[1]);
  EXPECT_TRUE(ready);
  facts.newReport();
  EXPECT_EQ(facts.pulseServer({fake}), getpid());
  // Only a reporter that never saw the real one is fooled.
  LinuxProcessFacts fresh({server.path()});
  EXPECT_EQ(fresh.pulseServer({fake}), fake);

  stop(fake);
  (void)rename(aside.c_str(), server.path().c_str());
  (void)close(accepted);
  stop(client);
}

TEST(ProcessFacts, StartTimeTellsAProcessFromALaterOneWithItsPid) {
  const std::optional<std::uint64_t> mine = processStartTime(getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(processStartTime(getpid()), mine);
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  EXPECT_GE(processStartTime(child).value_or(0), *mine);
  stop(child);
  EXPECT_EQ(processStartTime(child), std::nullopt);
  EXPECT_EQ(processStartTime(-1), std::nullopt);
}

// The facts' start times, kept while a process lives, say what /proc says
// at each report: the same while it lives, a zombie included, and nothing
// once it is gone.
TEST(ProcessFacts, StartTimesKeptForALiveProcessFollowItsExit) {
  LinuxProcessFacts facts({});
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  facts.newReport();
  const std::optional<std::uint64_t> start = facts.startTime(child);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start, processStartTime(child));
  facts.newReport();
  EXPECT_EQ(facts.startTime(child), start);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT),
            0);
  facts.newReport();
  EXPECT_EQ(facts.startTime(child), start) << "a zombie";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  facts.newReport();
  EXPECT_EQ(facts.startTime(child), std::nullopt);
}

// A PulseAudio server must run the PipeWire server's program: the file the
// kernel holds for each, compared as files.
TEST(ProcessFacts, AProcessesProgramIsTheFileItRuns) {
  MountTable mounts;
  const std::optional<FileId> mine = executableOf(getpid(), mounts);
  ASSERT_TRUE(mine.has_value());
  const pid_t forked = fork();  // the same program
  if (forked == 0) {
    for (;;) pause();
  }
  EXPECT_EQ(executableOf(forked, mounts), mine);
  stop(forked);
  const pid_t other = fork();
  if (other == 0) {
    execlp("sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  // Until the exec has happened the child still runs this program.
  for (int i = 0; i < 200 && executableOf(other, mounts) == mine; ++i)
    usleep(5000);
  EXPECT_NE(executableOf(other, mounts), mine);
  EXPECT_TRUE(executableOf(other, mounts).has_value());
  stop(other);
  EXPECT_EQ(executableOf(other, mounts), std::nullopt);
}

TEST(ProcessFacts, AClientIsConnectedOnceTheServerAcceptedIt) {
  const ListeningSocket server;
  LinuxProcessFacts facts({server.path()});
  const pid_t child = server.connectedChild();
  const pid_t other = server.connectedChild();
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // One accepted connection: exactly one of the two children is connected.
  const bool first = connected(facts, child, getpid());
  const bool second = connected(facts, other, getpid());
  EXPECT_NE(first, second);
  const int acceptedToo = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_TRUE(connected(facts, child, getpid()));
  EXPECT_TRUE(connected(facts, other, getpid()));
  // Not to a process it never spoke to.
  EXPECT_FALSE(connected(facts, child, other));
  facts.newReport();
  EXPECT_EQ(facts.connectionsHeld({child, other, getpid()}, getpid()),
            (std::vector<int>{1, 1, 0}));
  (void)close(accepted);
  (void)close(acceptedToo);
  EXPECT_FALSE(connected(facts, child, getpid()));
  stop(child);
  stop(other);
}

// A child connects, hands its socket to a grandchild and closes its own
// copy: the kernel records the child as the one that connected, and the
// grandchild as the one that holds the connection.
TEST(ProcessFacts, TheOneThatConnectedIsNotAlwaysTheOneThatHolds) {
  const ListeningSocket server;
  LinuxProcessFacts facts({server.path()});
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    (void)close(server.fd());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.path().c_str(),
                 sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      _exit(1);
    }
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    (void)close(fd);
    (void)!write(pipe[1], &grandchild, sizeof grandchild);
    for (;;) pause();
  }
  pid_t grandchild = 0;
  ASSERT_EQ(read(pipe[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  (void)close(pipe[0]);
  (void)close(pipe[1]);
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  EXPECT_EQ(facts.connectionsMade({child, grandchild}, getpid()),
            (std::vector<int>{1, 0}));
  EXPECT_EQ(facts.connectionsHeld({child, grandchild}, getpid()),
            (std::vector<int>{0, 1}));
  EXPECT_EQ(facts.holdsConnections({{child, 1}, {grandchild, 1}}, getpid()),
            (std::vector<bool>{false, true}));
  // Asked again, from what was found the first time.
  EXPECT_EQ(
      facts.holdsConnections({{grandchild, 1}, {grandchild, 2}}, getpid()),
      (std::vector<bool>{true, false}));
  // Where the kernel refuses copies, holding is all there is.
  LinuxProcessFacts noCopies({server.path()}, false);
  EXPECT_EQ(noCopies.connectionsMade({child, grandchild}, getpid()),
            (std::vector<int>{0, 1}));

  // Open at the other end, in the name of the one that connected.
  using Open = std::unordered_map<std::int32_t, int>;
  EXPECT_EQ(facts.openConnections(getpid()), Open({{child, 1}}));
  EXPECT_EQ(noCopies.openConnections(getpid()), std::nullopt);

  // The one that connected has gone; its credentials do not name whoever
  // has its pid next. The connection it handed on is still open.
  stop(child);
  facts.newReport();
  const std::vector<int> afterExit = facts.connectionsMade({child}, getpid());
  const std::optional<Open> openAfterExit = facts.openConnections(getpid());
  // Closed at the other end, it is open no more, though the server holds it.
  // (The grandchild is not ours to wait for: its descriptors are closed
  // once it is a zombie, or gone.)
  (void)kill(grandchild, SIGKILL);
  for (int i = 0; i < 500 && runs(grandchild); ++i) usleep(10'000);
  facts.newReport();
  EXPECT_EQ(facts.openConnections(getpid()), Open{});
  (void)close(accepted);
  if (!kernelGivesPeerPidfds()) {
    EXPECT_EQ(openAfterExit, Open({{child, 1}}));
    GTEST_SKIP() << "this kernel has no SO_PEERPIDFD (Linux 6.5+): "
                    "credentials keep a gone process's pid";
  }
  EXPECT_EQ(afterExit, std::vector<int>{0});
  EXPECT_EQ(openAfterExit, Open({{0, 1}}));
}

// A process with thousands of descriptors is read a part per report, as
// the budget allows, on from where the last report stopped.
TEST(ProcessFacts, AProcessWithManyDescriptorsIsReadOverSeveralReports) {
  const ListeningSocket server;
  constexpr int kPairs = 2000;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kPairs; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
    }
    // The connection last, past all the others.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.path().c_str(),
                 sizeof address.sun_path - 1);
    const char done =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            ? 1
            : 0;
    (void)!write(pipe[1], &done, 1);
    for (;;) pause();
  }
  char done = 0;
  ASSERT_EQ(read(pipe[0], &done, 1), 1);
  ASSERT_TRUE(done);
  (void)close(pipe[0]);
  (void)close(pipe[1]);
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  // No budget at all: each report reads the least there is.
  LinuxProcessFacts facts({}, true, std::chrono::milliseconds(0));
  int reports = 0;
  for (bool holds = false; !holds && reports < 1000; ++reports) {
    facts.newReport();
    holds = facts.holdsConnections({{child, 1}}, getpid()).at(0);
  }
  EXPECT_GT(reports, 1) << "read whole in one report";
  EXPECT_LT(reports, 1000) << "never read through";
  // Once found, it is checked by that descriptor alone.
  facts.newReport();
  EXPECT_EQ(facts.holdsConnections({{child, 1}, {child, 2}}, getpid()),
            (std::vector<bool>{true, false}));
  stop(child);
  (void)close(accepted);
}

TEST(ProcessFacts, ThePipeWireServerIsThePeerOfOurConnection) {
  const ListeningSocket server;
  LinuxProcessFacts facts({});
  EXPECT_EQ(facts.pipewireServer(), std::nullopt) << "not connected yet";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.path().c_str(),
               sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  const int accepted = accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // Both ends are ours here; only the client's has a peer bound to a file.
  facts.newReport();
  EXPECT_EQ(facts.pipewireServer(), getpid());
  (void)close(accepted);
  (void)close(fd);
}

TEST(ProcessFacts, ProcessesInAPidNamespaceAreFoundByTheirInnerPid) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root here";
  const pid_t outer = fork();
  if (outer == 0) {
    execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "sleep",
           "60", nullptr);
    _exit(127);
  }
  // The sleeper is pid 1 of the new namespace, a child of unshare.
  pid_t inner = 0;
  for (int tries = 0; tries < 200 && inner == 0; ++tries) {
    std::ifstream children("/proc/" + std::to_string(outer) + "/task/" +
                           std::to_string(outer) + "/children");
    children >> inner;
    if (inner == 0) usleep(10000);
  }
  if (inner == 0) {
    stop(outer);
    GTEST_SKIP() << "unshare --pid did not start here";
  }
  LinuxProcessFacts facts({});
  const std::vector<std::int32_t> found = facts.nestedPids(1);
  EXPECT_NE(std::ranges::find(found, inner), found.end());
  EXPECT_EQ(std::ranges::find(found, outer), found.end());
  const std::vector<std::int32_t> ours = facts.nestedPids(getpid());
  EXPECT_EQ(std::ranges::find(ours, getpid()), ours.end())
      << "a process of our own namespace is not nested";
  stop(outer);
}

TEST(ProcessFacts, PulseSocketsAreWhereLibpulseLooks) {
  struct Case {
    const char* server;
    const char* runtimePath;
    const char* runtimeDir;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "/run/user/1000", {"/run/user/1000/pulse/native"}},
      {"unix:/tmp/p/native",
       nullptr,
       "/run/u",
       {"/tmp/p/native", "/run/u/pulse/native"}},
      {"{abc}unix:/a tcp:host /b host2",
       "/rt",
       nullptr,
       {"/a", "/b", "/rt/native"}},
      {"", "relative", "relative", {}},
      {nullptr, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulseSocketPaths(c.server, c.runtimePath, c.runtimeDir), c.paths)
        << (c.server != nullptr ? c.server : "(none)");
  }
}

}  // namespace
}  // namespace census
