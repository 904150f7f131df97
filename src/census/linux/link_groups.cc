/*
 * Works out which members of a link group pass data to which others, as pairs of giver and
 * receiver ids. Known shapes are matched first by media class, and whatever fits none of them
 * falls back to port counts. Every member id must be in the graph, since the lookups throw
 * otherwise.
 */
#include "census/linux/link_groups.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace census {
namespace {

constexpr std::string_view kCapture = "Stream/Input/Audio";
constexpr std::string_view kPlayback = "Stream/Output/Audio";
constexpr std::string_view kSink = "Audio/Sink";
constexpr std::string_view kSource = "Audio/Source";

// The one member of that class, if exactly one has it.
std::optional<std::uint32_t> onlyOf(const Graph& graph,
                                    std::span<const std::uint32_t> members,
                                    std::string_view mediaClass) {
  std::optional<std::uint32_t> found;
  for (const std::uint32_t id : members) {
    if (graph.nodes.at(id).mediaClass != mediaClass) continue;
    // Two candidates make the role ambiguous, which counts the same as none.
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

bool takesData(const GraphNode& node) {
  return node.mediaClass == kCapture || node.mediaClass == kSink;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> passagesWithin(
    const Graph& graph, std::span<const std::uint32_t> members) {
  if (members.size() == 4) {
    const auto capture = onlyOf(graph, members, kCapture);
    const auto source = onlyOf(graph, members, kSource);
    const auto sink = onlyOf(graph, members, kSink);
    const auto playback = onlyOf(graph, members, kPlayback);
    // Four distinct roles among four members leave nobody over; a missing or doubled role drops to
    // the port rule.
    if (capture && source && sink && playback) {
      return {{*capture, *source}, {*sink, *playback}};
    }
  }
  if (members.size() == 2) {
    const bool first = takesData(graph.nodes.at(members[0]));
    const bool second = takesData(graph.nodes.at(members[1]));
    // If both or neither take data, the classes give no direction and the ports decide: a capture
    // with 2 in, 0 out and a sink with 2 in, 2 out yield capture to sink alone.
    if (first != second) {
      return first ? std::vector{std::pair{members[0], members[1]}}
                   : std::vector{std::pair{members[1], members[0]}};
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> passages;
  for (const std::uint32_t from : members) {
    if (graph.nodes.at(from).inputPorts == 0) continue;
    for (const std::uint32_t to : members) {
      // Two members with both kinds of port feed each other, but a lone member yields no pair.
      if (to != from && graph.nodes.at(to).outputPorts != 0) {
        passages.emplace_back(from, to);
      }
    }
  }
  return passages;
}

}  // namespace census
