/*
 * Fills the gaps in a partial process list from the last whole one. Storing a whole list resets
 * the clock; the first merge after that starts it and reads the start times that later merges
 * compare against.
 */
#include "census/linux/last_view.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace census {

void LastView::keep(const std::vector<GraphProcess>& processes) {
  kept_.clear();
  for (const GraphProcess& process : processes) {
    kept_.push_back({process, std::nullopt});
  }
  since_.reset();
}

std::vector<GraphProcess> LastView::merge(std::vector<GraphProcess> partial,
                                          ProcessFacts& facts,
                                          Clock::time_point now) {
  if (!since_) {
    since_ = now;
    // Each process as it is now: one that dies, or whose pid is taken by
    // another, drops out below.
    for (Kept& kept : kept_) kept.start = facts.startTime(kept.process.pid);
  }
  // Measured from the first merge, so repeated merges do not extend the hold.
  if (now - *since_ > kHold) return partial;
  std::unordered_map<std::int32_t, std::size_t> listed;
  std::uint32_t next = 1;
  for (std::size_t i = 0; i < partial.size(); ++i) {
    listed.emplace(partial[i].pid, i);
    // With partial ids 40 and 41, added entries begin at 42 and cannot collide.
    next = std::max(next, partial[i].objectId + 1);
  }
  for (const Kept& kept : kept_) {
    if (!kept.start || facts.startTime(kept.process.pid) != kept.start) {
      continue;
    }
    // Matched by pid, because the same process may appear under a different object id.
    const auto found = listed.find(kept.process.pid);
    if (found != listed.end()) {
      // Its recording node may be what was hidden.
      GraphProcess& process = partial[found->second];
      process.runningInput = process.runningInput || kept.process.runningInput;
      if (process.bundleId.empty()) process.bundleId = kept.process.bundleId;
      continue;
    }
    // A second kept entry with this pid then merges into the first instead of being listed twice.
    listed.emplace(kept.process.pid, partial.size());
    partial.push_back(kept.process);
    partial.back().objectId = next++;
  }
  return partial;
}

void LastView::clear() {
  kept_.clear();
  since_.reset();
}

}  // namespace census
