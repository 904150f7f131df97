#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "census/linux/pipewire_graph.h"
#include "census/linux/process_facts.h"

namespace census {

// What the last report from an untampered view listed, kept for the
// reports whose view another client cut (our permissions taken, our client
// destroyed) while the same server runs: for a while, a process it listed
// that still lives (the same start time) stays listed with its verdict,
// rather than vanish from a partial or empty list. A recording that starts
// while the cutting goes on cannot be shown this way.
class LastView {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a kept view is shown after the cutting began.
  static constexpr std::chrono::seconds kHold{30};

  // A report from a view nobody cut: kept, and the cutting is over.
  void keep(const std::vector<GraphProcess>& processes);

  // A report from a cut view, `partial`, with what the kept view adds:
  // after its entries, under ids of their own.
  std::vector<GraphProcess> merge(std::vector<GraphProcess> partial,
                                  ProcessFacts& facts, Clock::time_point now);

  // Nothing kept: the server itself went.
  void clear();

  // Whether a cut view is being shown over: a new connection's first
  // report is not yet a whole view then, since the one who cuts may not
  // have reached it yet.
  [[nodiscard]] bool cutting() const { return since_.has_value(); }

 private:
  struct Kept {
    GraphProcess process;
    std::optional<std::uint64_t> start;  // read when the cutting began
  };
  std::vector<Kept> kept_;
  std::optional<Clock::time_point> since_;  // when the cutting began
};

}  // namespace census
