#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "census/linux/pipewire_graph.h"

namespace census {

// Where data passes inside one client's link group, from one member to
// another, with no link the server could show. The server records no side
// of a group, so the shape is read from the members' media classes: those
// are the client's own words, but they can only narrow what counts as fed
// downstream of the client's own nodes, and its own capture node is fed
// whatever it says.
//  - An echo canceller ({capture stream, source, sink, playback stream}):
//    capture -> source and sink -> playback, never capture -> playback.
//  - Two members (a loopback, a filter chain): the capture stream or sink
//    feeds the other.
//  - Anything else: every member with input ports feeds every other member
//    with output ports.
std::vector<std::pair<std::uint32_t, std::uint32_t>> passagesWithin(
    const Graph& graph, std::span<const std::uint32_t> members);

}  // namespace census
