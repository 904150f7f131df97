#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace census {

// What the kernel says about processes and the sockets between them: the
// facts that tell who is behind a client of the audio server. One
// implementation reads them from the system; tests use a scripted one. No
// call fails: what cannot be read is the answer no. Only `sandboxAppId`
// reads a file another process chooses, inside its root, and only a step at
// a time, no step on a mount that a process serves (FUSE), so that nothing
// there can stall a report.
class ProcessFacts {
 public:
  ProcessFacts() = default;
  ProcessFacts(const ProcessFacts&) = delete;
  ProcessFacts& operator=(const ProcessFacts&) = delete;
  ProcessFacts(ProcessFacts&&) = delete;
  ProcessFacts& operator=(ProcessFacts&&) = delete;
  virtual ~ProcessFacts() = default;

  // A report begins: what was read for the last one may have changed since.
  // What is read within one report may be kept until the next.
  virtual void newReport() {}

  // Of `candidates`, the PulseAudio server: the process that holds the
  // socket listening at the file of the PulseAudio socket, however its path
  // is spelled, and connections accepted on it. Holding the listener alone
  // proves nothing: a socket-activating service holds it too.
  virtual std::optional<std::int32_t> pulseServer(
      const std::vector<std::int32_t>& candidates) = 0;

  // Of the candidates the last `pulseServer` call found no server among,
  // one that holds the listener but has accepted no connection yet: the
  // server before its first client.
  virtual std::optional<std::int32_t> pulseListener() { return std::nullopt; }

  // For each of `clients`, in their order, how many of `server`'s
  // connections the kernel records it as having made: the peer credentials
  // of the connections the server accepted, fixed at connect() and blank
  // once the connecting process is gone. Where those cannot be read, how
  // many sockets it holds whose peer is one of `server`'s.
  virtual std::vector<int> connectionsMade(
      const std::vector<std::int32_t>& clients, std::int32_t server) = 0;

  // For each (pid, count) of `needs`, whether that process holds at least
  // count sockets whose peer is one of `server`'s: a connection handed to
  // another process and closed here no longer counts.
  virtual std::vector<bool> holdsConnections(
      const std::vector<std::pair<std::int32_t, int>>& needs,
      std::int32_t server) = 0;

  // Of the connections `server` accepted, how many are still open at the
  // other end, by the pid that made each (0: a process gone since). A
  // client whose connection is closed there is going, and the server has
  // yet to see it go. Nullopt where that cannot be read.
  virtual std::optional<std::unordered_map<std::int32_t, int>> openConnections(
      std::int32_t /*server*/) {
    return std::nullopt;
  }

  // Whether `pid` runs the PipeWire server's program, or a session manager
  // (WirePlumber, pipewire-media-session) installed beside it: the file it
  // executes, which a client cannot write.
  virtual bool runsSessionManager(std::int32_t /*pid*/) { return false; }

  // The PipeWire server: the peer of our own connection to it.
  virtual std::optional<std::int32_t> pipewireServer() = 0;

  // When `pid` started, in the kernel's clock ticks: what tells a process
  // from a later one with its pid. Nullopt once it is gone.
  virtual std::optional<std::uint64_t> startTime(std::int32_t pid) = 0;

  // The application id of the Flatpak sandbox `pid` runs in, from the
  // `/.flatpak-info` at its root; nullopt outside one.
  virtual std::optional<std::string> sandboxAppId(std::int32_t /*pid*/) {
    return std::nullopt;
  }

  // The pids, as we see them, of the processes in other pid namespaces whose
  // pid in their own innermost namespace is `innerPid`.
  virtual std::vector<std::int32_t> nestedPids(std::int32_t innerPid) = 0;
};

}  // namespace census
