#pragma once

#include <cstdint>
#include <optional>

#include "census/linux/pipewire_graph.h"

namespace census {

// What happened since the last report: which clients had a node carrying
// audio, which received input, at any moment, and the processes of those
// that left. The graph is judged only when a change since the last verdict
// may have started a flow, and always before a change that may end one: so
// every moment at which data flowed is judged, and a flood of events costs
// no more than the changes that matter. Each interval starts from the
// verdict on the graph as it stands when the report takes the last. Plain
// data in, plain data out, but for the start time of a leaving client's
// process, which tells it from a later process with its pid.
class InputLatch {
 public:
  using StartTimeOf = std::optional<std::uint64_t> (*)(std::int32_t pid);

  explicit InputLatch(StartTimeOf startTimeOf) : startTimeOf_(startTimeOf) {}

  // A node or link appeared, or a node changed: judge before the next
  // change, or at the end of the batch.
  void flowMayStart() { dirty_ = true; }

  // The verdict on `graph` as it stands, if anything changed since the last.
  void judge(const Graph& graph);

  // A client leaves the graph: if it counted since the last report, its
  // process is kept, while it lives, with its verdict.
  void clientLeaving(const Graph& graph, std::uint32_t id,
                     const GraphClient& client);

  // What survives a new connection, whose ids are new: every client that
  // counted, kept as a process that left.
  [[nodiscard]] LatchedInput keptForNewConnection(const Graph& graph) const;

  // Put back what `keptForNewConnection` kept, on a new connection.
  void restore(LatchedInput kept);

  // What was latched since the last report, the verdict on `graph` as it
  // stands included; the next interval starts from that verdict.
  LatchedInput take(const Graph& graph);

  // Nothing latched, nothing waiting to be judged.
  void clear();

 private:
  [[nodiscard]] std::optional<DepartedProcess> depart(
      const Graph& graph, std::uint32_t id, const GraphClient& client) const;

  StartTimeOf startTimeOf_;
  LatchedInput latched_;
  bool dirty_ = false;  // a change since the last verdict may start a flow
};

}  // namespace census
