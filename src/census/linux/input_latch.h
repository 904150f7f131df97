#pragma once

#include <cstdint>
#include <utility>

#include "census/linux/pipewire_graph.h"

namespace census {

// Which clients received input at any moment since the last report. The
// graph is judged only when a change since the last verdict may have
// started a flow, and always before a change that may end one: so every
// moment at which data flowed is judged, and a flood of events costs no
// more than the changes that matter. Plain data in, plain data out.
class InputLatch {
 public:
  // A node or link appeared, or a node changed: judge before the next
  // change, or at the end of the batch.
  void flowMayStart() { dirty_ = true; }

  // The verdict on `graph` as it stands, if anything changed since the last.
  void judge(const Graph& graph);

  // A client leaves the graph: if it was latched, its process keeps the
  // verdict, if the report lists that process.
  void clientLeaving(std::uint32_t id, const GraphClient& client);

  // What survives a new connection, whose ids are new: the latches of
  // clients whose process is known, by pid.
  [[nodiscard]] LatchedInput byPid(const Graph& graph) const;

  // Put back what `byPid` kept, on a new connection.
  void restore(LatchedInput kept) { latched_ = std::move(kept); }

  // What was latched since the last report; the latches start over.
  LatchedInput take();

  // Nothing latched, nothing waiting to be judged.
  void clear();

 private:
  LatchedInput latched_;
  bool dirty_ = false;  // a change since the last verdict may start a flow
};

}  // namespace census
