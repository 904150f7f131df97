/*
 * Gathers, between two reports, the ids of clients whose nodes carried audio or received input,
 * and the processes of those that left. A verdict on the graph is folded into the latched sets, a
 * leaving id found there becomes a process entry, and a report takes the lot and seeds the next
 * interval. A flow about to end must be judged first, because an id in neither set leaves no
 * entry.
 */
#include "census/linux/input_latch.h"

#include <utility>

namespace census {

void InputLatch::judge(const Graph& graph) {
  if (!dirty_) return;
  dirty_ = false;
  if (!verdictMayAdd(graph, latched_.carrying, latched_.receiving)) return;
  ClientVerdicts verdicts = judgeClients(graph);
  latched_.carrying.merge(verdicts.carrying);
  latched_.receiving.merge(verdicts.receiving);
}

std::optional<DepartedProcess> InputLatch::depart(
    const Graph& graph, std::uint32_t id, const GraphClient& client) const {
  if (!latched_.carrying.contains(id) && !latched_.receiving.contains(id)) {
    return std::nullopt;
  }
  std::optional<Departure> departure = departureOf(graph, id, client);
  if (!departure) return std::nullopt;
  if (departure->claimant) {
    const std::optional<std::uint64_t> claimed =
        startTimeOf_(*departure->claimant);
    if (!claimed) return std::nullopt;
    departure->process.claimant = *departure->claimant;
    departure->process.claimantStart = *claimed;
  }
  // A process already gone has nothing to list.
  const std::optional<std::uint64_t> start =
      startTimeOf_(departure->process.pid);
  // A recorded start of 1699 against a current 1700 means the pid now belongs to another process.
  // With no recorded start, a living pid is enough.
  if (!start || (departure->start && departure->start != start)) {
    return std::nullopt;
  }
  departure->process.start = *start;
  departure->process.runningInput = latched_.receiving.contains(id);
  return std::move(departure->process);
}

void InputLatch::clientLeaving(const Graph& graph, std::uint32_t id,
                               const GraphClient& client) {
  if (std::optional<DepartedProcess> departed = depart(graph, id, client)) {
    latched_.departed.push_back(std::move(*departed));
  }
  // Erased after depart has read them. Left in, the id would still count for a client that is
  // gone, or for a later one given the same id.
  latched_.carrying.erase(id);
  latched_.receiving.erase(id);
}

LatchedInput InputLatch::keptForNewConnection(const Graph& graph) const {
  LatchedInput kept{{}, {}, latched_.departed};
  for (const auto& [id, client] : graph.clients) {
    if (std::optional<DepartedProcess> departed = depart(graph, id, client)) {
      kept.departed.push_back(std::move(*departed));
    }
  }
  return kept;
}

void InputLatch::restore(LatchedInput kept) {
  for (DepartedProcess& departed : kept.departed) {
    latched_.departed.push_back(std::move(departed));
  }
}

LatchedInput InputLatch::take(const Graph& graph) {
  // One verdict on the graph as it stands: the last moment of this
  // interval and the first of the next.
  ClientVerdicts now = judgeClients(graph);
  // Copied, not merged: merge would move elements out of the verdict, which is needed whole below
  // to seed the next interval.
  latched_.carrying.insert(now.carrying.begin(), now.carrying.end());
  latched_.receiving.insert(now.receiving.begin(), now.receiving.end());
  LatchedInput taken = std::exchange(latched_, {});
  dirty_ = false;
  latched_.carrying = std::move(now.carrying);
  latched_.receiving = std::move(now.receiving);
  return taken;
}

void InputLatch::clear() {
  latched_ = {};
  dirty_ = false;
}

}  // namespace census
