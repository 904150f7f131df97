#pragma once

#include <memory>
#include <vector>

#include "census/linux/pipewire_graph.h"
#include "census/linux/process_facts.h"

namespace census {

// How current a report's graph is.
enum class Freshness {
  kCurrent,  // everything the server said before the report has arrived
  kStale,    // the server is connected but did not answer in time
  kLost,     // no connection: no server, or it went away
};

struct PipeWireReport {
  Freshness freshness = Freshness::kLost;
  std::vector<GraphProcess> processes;  // empty when lost
};

// The one connection to the PipeWire server for the whole run. A thread of
// its own reads the server's events as they arrive, in the pause between
// reports too, keeps the graph, and latches which clients received input at
// any moment in between: a recorder that runs only while no report looks is
// still reported. A report waits for the server at most 300 ms.
class PipeWireConnection {
 public:
  PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;
  PipeWireConnection(PipeWireConnection&&) = delete;
  PipeWireConnection& operator=(PipeWireConnection&&) = delete;
  // Never destroyed in the reporter: the process ends with its thread.
  ~PipeWireConnection();

  // The processes since the last report; the latches start over.
  PipeWireReport report(ProcessFacts& facts);

  // Why the connection can never be made; null while it can.
  [[nodiscard]] const char* failure() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace census
