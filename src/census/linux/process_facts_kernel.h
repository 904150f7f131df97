#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "census/linux/proc_files.h"
#include "census/linux/process_facts.h"
#include "census/linux/safe_walk.h"
#include "census/linux/unix_sockets.h"

namespace census {

// The kernel's facts on Linux: /proc/PID/fd, /proc/PID/status and
// /proc/PID/stat, and UNIX socket diagnostics for which socket is whose
// peer and which file each is bound to. What a report reads of the socket
// tables is read once for it; what it learns of a process is kept while the
// process is the same (its start time).
class LinuxProcessFacts final : public ProcessFacts {
 public:
  // What a report may spend reading other processes' descriptors, however
  // many they hold: a process that does not fit is read on at the next.
  static constexpr std::chrono::milliseconds kLookupBudget{50};

  // `pulseSockets`: the paths the PulseAudio server may listen on.
  // `copyDescriptors`: whether to read the peer credentials of a server's
  // connections from copies of its descriptors; without, as where the
  // kernel refuses the copies, what each process holds is all there is.
  // `budget`: what a report may spend on reading descriptors.
  explicit LinuxProcessFacts(std::vector<std::string> pulseSockets,
                             bool copyDescriptors = true,
                             std::chrono::milliseconds budget = kLookupBudget)
      : pulseSockets_(std::move(pulseSockets)),
        copyDescriptors_(copyDescriptors),
        budget_(budget) {}

  void newReport() override;
  std::optional<std::int32_t> pulseServer(
      const std::vector<std::int32_t>& candidates) override;
  std::optional<std::int32_t> pulseListener() override { return listenerOnly_; }
  std::vector<int> connectionsMade(const std::vector<std::int32_t>& clients,
                                   std::int32_t server) override;
  std::vector<bool> holdsConnections(
      const std::vector<std::pair<std::int32_t, int>>& needs,
      std::int32_t server) override;
  std::optional<std::unordered_map<std::int32_t, int>> openConnections(
      std::int32_t server) override;
  bool runsSessionManager(std::int32_t pid) override;
  std::optional<std::int32_t> pipewireServer() override;
  std::optional<std::uint64_t> startTime(std::int32_t pid) override;
  std::vector<std::int32_t> nestedPids(std::int32_t innerPid) override;
  std::optional<std::string> sandboxAppId(std::int32_t pid) override;

  // How many sockets each of `clients` holds whose peer is one of
  // `server`'s, reading each client's descriptors whole.
  std::vector<int> connectionsHeld(const std::vector<std::int32_t>& clients,
                                   std::int32_t server);

 private:
  // The peers of `server`'s sockets (its clients' ends), with what the
  // socket tables list, and its clients elsewhere by pid.
  struct Peers {
    std::unordered_set<std::uint32_t> ends;
    std::unordered_set<std::uint32_t> listed;
    std::unordered_map<std::int32_t, int> elsewhere;
    bool elsewhereRead = false;
  };
  const std::vector<UnixSocket>& table();
  Peers peersOf(std::int32_t server);
  // The same ends, known by the file each is connected to: a connection
  // the server accepted shares its listener's file. `server`'s descriptors
  // are read only for the files of its listeners, once for our connection
  // to it (and again after a reading came up short), and for its clients
  // elsewhere only where a process holds sockets the tables do not list.
  Peers clientEndsOf(std::int32_t server);
  void addElsewhere(std::int32_t server, Peers& peers) const;
  const std::optional<AcceptedPeers>& accepted(std::int32_t server);
  bool overBudget() const;

  // What was learned of the PipeWire server, for our connection to it: the
  // files its listeners are bound at (read again after a reading came up
  // short), and the file it runs.
  struct KnownServer {
    std::int32_t pid = 0;
    std::optional<std::vector<FileId>> listenerFiles;
    std::optional<std::optional<FileId>> program;
  };
  std::optional<KnownServer> known_;
  KnownServer& known(std::int32_t server);

  std::vector<std::string> pulseSockets_;
  bool copyDescriptors_;
  std::chrono::milliseconds budget_;
  MountTable mounts_;

  // Read once per report.
  std::optional<std::vector<UnixSocket>> table_;

  // Start times of processes that live, each with its pidfd; kept for the
  // processes the last report asked about, and never more than the
  // descriptors we can spare.
  // None where descriptors are few: a new connection to the server needs
  // them more.
  std::size_t pidfdsToSpare_ = sparePidfds();
  static std::size_t sparePidfds();
  struct Alive {
    std::unique_ptr<Fd> pidfd;
    std::uint64_t start = 0;
    bool asked = false;  // since the last report began
  };
  std::unordered_map<std::int32_t, Alive> alive_;
  std::unordered_map<std::int32_t, std::optional<AcceptedPeers>> accepted_;
  std::optional<std::unordered_multimap<std::int32_t, std::int32_t>> inner_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::time_point::max();

  // The UNIX sockets bound at `files`: listening, and accepted on those
  // listeners; with every socket the tables list.
  struct Listening {
    std::unordered_map<std::uint32_t, FileId> listeners;
    std::unordered_set<std::uint32_t> accepted;
    std::unordered_set<std::uint32_t> listed;
  };
  Listening listeningAt(const std::vector<FileId>& files);
  // Whether `pid` holds one of those listeners (which one's file, in
  // `file`) and connections accepted on it: nullopt when it holds none.
  static std::optional<bool> serves(std::int32_t pid, const Listening& at,
                                    FileId* file = nullptr);

  // The PulseAudio server last found, with its start time and the socket
  // file it listened at: looked at first, so that no other process's
  // descriptors are read while it serves.
  struct PulseServer {
    std::int32_t pid = 0;
    std::uint64_t start = 0;
    FileId file;
  };
  // Whether `pid` runs the PipeWire server's executable file.
  bool runsPipeWiresProgram(std::int32_t pid);

  std::optional<PulseServer> pulse_;
  // The files the PipeWire server's program and the session managers beside
  // it are, for the server with that pid and start time.
  struct SessionPrograms {
    std::int32_t server = 0;
    std::uint64_t start = 0;
    std::vector<FileId> files;
  };
  std::optional<SessionPrograms> sessionPrograms_;
  std::optional<std::int32_t> listenerOnly_;  // see pulseListener
  // Sandbox app ids by pid, with the start time they were read for: a
  // process's root stays its own.
  std::unordered_map<std::int32_t,
                     std::pair<std::uint64_t, std::optional<std::string>>>
      sandboxes_;
  // Processes found not to serve PulseAudio, by pid with their start time
  // (a pid can be reused), while the listener is the same: each process's
  // descriptors are read once, however many clients it opens.
  std::unordered_map<std::int32_t, std::uint64_t> notServers_;
  std::uint32_t listener_ = 0;

  // Our own connection to the PipeWire server, as last found: the
  // descriptor, its socket and the server's pid.
  struct PipeWireLink {
    int fd = -1;
    std::uint32_t inode = 0;
    std::int32_t server = 0;
  };
  std::optional<PipeWireLink> pipewire_;
  bool pipewireChecked_ = false;  // this report, that we still hold it

  // What each process was found to hold of the PipeWire server's
  // connections, by pid with its start time. A report checks those
  // descriptors alone, and reads on through the process's table, from where
  // the last one stopped, only when they no longer suffice.
  struct Held {
    std::uint64_t start = 0;
    std::vector<std::pair<int, std::uint32_t>> connections;
    int unlisted = 0;    // its sockets in another network namespace
    long resume = 0;     // where in its descriptors to read on; 0: start
    bool whole = false;  // the reading reached the end
  };
  // Kept for the processes the last report asked about: as many as the
  // graph has.
  std::unordered_map<std::int32_t, Held> held_;
  std::unordered_set<std::int32_t> asked_;
  // Processes whose reading did not fit the last report: read first.
  std::vector<std::int32_t> owed_;
  std::vector<std::int32_t> owedNext_;
};

// Where a PulseAudio server is found, from PULSE_SERVER, PULSE_RUNTIME_PATH
// and XDG_RUNTIME_DIR as libpulse reads them (any may be null): its UNIX
// socket paths.
std::vector<std::string> pulseSocketPaths(const char* pulseServer,
                                          const char* pulseRuntimePath,
                                          const char* runtimeDir);

}  // namespace census
