/*
 * Answers questions about one state of the audio graph: which clients own audio streams, and for a
 * given client its pid, its application id and whether it records an input. The functions only
 * read the graph they are handed and keep nothing between calls, so answers agree with each other
 * only while the graph stays unchanged. The ids from audioClientIds suit the three per-client
 * lookups, which give nullopt for an id with no client entry.
 */
#include "census/pipewire_graph.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace census {
namespace {

// A node without an owner matches no client, not even id 0.
bool ownedBy(const GraphNode& node, std::uint32_t client) {
  return node.clientId && *node.clientId == client;
}

// The node's own flag decides first, so it works before any link exists. Otherwise one link from a
// sink is enough; a link whose output node is not in the graph counts for nothing.
bool recordsAnOutput(const Graph& graph, std::uint32_t nodeId,
                     const GraphNode& node) {
  if (node.captureSink) return true;
  return std::ranges::any_of(graph.links, [&](const auto& entry) {
    const GraphLink& link = entry.second;
    if (link.inputNode != nodeId) return false;
    const auto source = graph.nodes.find(link.outputNode);
    return source != graph.nodes.end() &&
           source->second.mediaClass == kSinkClass;
  });
}

}  // namespace

bool isAudioStreamClass(std::string_view mediaClass) {
  return mediaClass == kCaptureStreamClass ||
         mediaClass == kPlaybackStreamClass;
}

bool parseBool(const char* value) {
  return value != nullptr &&
         (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

// "-4" and "0" parse as numbers and are turned down here; "2147483648" already fails in
// parseDecimal.
std::optional<std::int32_t> parsePid(const std::string& text) {
  const std::optional<std::int32_t> pid = parseDecimal<std::int32_t>(text);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::vector<std::uint32_t> audioClientIds(const Graph& graph) {
  // One pass over the nodes; the set keeps the owners in ascending order.
  std::set<std::uint32_t> owners;
  for (const auto& [nodeId, node] : graph.nodes) {
    if (node.clientId && isAudioStreamClass(node.mediaClass))
      owners.insert(*node.clientId);
  }
  std::vector<std::uint32_t> ids;
  // An owner without a client entry is dropped, since the lookups could say nothing about it.
  for (const std::uint32_t owner : owners) {
    if (graph.clients.contains(owner)) ids.push_back(owner);
  }
  return ids;
}

std::optional<std::int32_t> clientPid(const Graph& graph,
                                      std::uint32_t client) {
  const auto it = graph.clients.find(client);
  if (it == graph.clients.end()) return std::nullopt;
  const GraphClient& c = it->second;
  // The PulseAudio server connects on its clients' behalf, so the verified
  // pid is its own; the self-reported one is all there is for them.
  return parsePid(c.api == kPulseServerApi ? c.processId : c.secPid);
}

std::optional<std::string> clientAppId(const Graph& graph,
                                       std::uint32_t client) {
  const auto it = graph.clients.find(client);
  if (it == graph.clients.end()) return std::nullopt;
  if (!it->second.portalAppId.empty()) return it->second.portalAppId;
  if (!it->second.appId.empty()) return it->second.appId;
  // With several named streams, the one with the lowest node id wins, as the map is ordered.
  for (const auto& [id, node] : graph.nodes) {
    if (ownedBy(node, client) && isAudioStreamClass(node.mediaClass) &&
        !node.appId.empty()) {
      return node.appId;
    }
  }
  return std::nullopt;
}

std::optional<bool> clientRunningInput(const Graph& graph,
                                       std::uint32_t client) {
  // Unknown client gives nullopt; a known one that records nothing gives false.
  if (!graph.clients.contains(client)) return std::nullopt;
  for (const auto& [id, node] : graph.nodes) {
    if (!ownedBy(node, client) || node.mediaClass != kCaptureStreamClass) {
      continue;
    }
    if (node.state == NodeState::kRunning && !node.monitor &&
        !recordsAnOutput(graph, id, node)) {
      return true;
    }
  }
  return false;
}

}  // namespace census
