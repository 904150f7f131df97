#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "census/linux/pipewire_graph.h"

namespace census {

// A node of `owner` (none: the server's own) with the given class and state,
// as the unit tables of the rules and of the latch write them; made before
// any client (whose serials the tables leave unset).
inline GraphNode node(std::optional<std::uint32_t> owner,
                      const char* mediaClass,
                      NodeState state = NodeState::kRunning) {
  GraphNode n;
  n.clientId = owner;
  n.mediaClass = mediaClass;
  n.state = state;
  n.serial = 1;
  return n;
}

// How a failing table shows an entry.
inline void PrintTo(const GraphProcess& p, std::ostream* out) {
  *out << "{" << p.objectId << ", " << p.pid << ", \"" << p.bundleId << "\", "
       << (p.runningInput ? "true" : "false") << "}";
}

}  // namespace census
