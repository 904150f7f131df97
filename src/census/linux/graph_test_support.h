#pragma once

#include <cstdint>
#include <optional>

#include "census/linux/pipewire_graph.h"

namespace census {

// A node of `owner` (none: the server's own) with the given class and state,
// as the unit tables of the rules and of the latch write them.
inline GraphNode node(std::optional<std::uint32_t> owner,
                      const char* mediaClass,
                      NodeState state = NodeState::kRunning) {
  GraphNode n;
  n.clientId = owner;
  n.mediaClass = mediaClass;
  n.state = state;
  return n;
}

}  // namespace census
