#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace census {

// What the kernel says about processes and the sockets between them: the
// facts that tell who is behind a client of the audio server. One
// implementation reads them from the system; tests use a scripted one. No
// call fails: what cannot be read is the answer no.
class ProcessFacts {
 public:
  ProcessFacts() = default;
  ProcessFacts(const ProcessFacts&) = delete;
  ProcessFacts& operator=(const ProcessFacts&) = delete;
  ProcessFacts(ProcessFacts&&) = delete;
  ProcessFacts& operator=(ProcessFacts&&) = delete;
  virtual ~ProcessFacts() = default;

  // Whether `pid` holds the socket the PulseAudio server listens on.
  virtual bool servesPulse(std::int32_t pid) = 0;

  // Those of `clients`, in their order, that hold a socket whose peer is one
  // of `server`'s: one look at the socket tables for them all.
  virtual std::vector<std::int32_t> connectedTo(
      const std::vector<std::int32_t>& clients, std::int32_t server) = 0;

  // The pids, as we see them, of the processes in other pid namespaces whose
  // pid in their own innermost namespace is `innerPid`.
  virtual std::vector<std::int32_t> nestedPids(std::int32_t innerPid) = 0;

  // The application id that the sandbox of `pid` declares; empty if none.
  virtual std::string sandboxAppId(std::int32_t pid) = 0;
};

}  // namespace census
