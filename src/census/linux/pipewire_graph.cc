#include "census/linux/pipewire_graph.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "census/linux/link_groups.h"

namespace census {
namespace {

bool hasSegment(std::string_view path, std::string_view segment) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == segment) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// A node a session manager made for a device of its own: its device.id names
// a device that the same client owns. A client cannot hide a stream behind a
// device.id it merely writes on it.
bool isDeviceNode(const Graph& graph, const GraphNode& node) {
  if (!node.deviceId) return false;
  const auto device = graph.devices.find(*node.deviceId);
  return device != graph.devices.end() && device->second == node.clientId;
}

// The client a node is charged to: a lingering node's is none, whatever
// client.id it carries.
std::optional<std::uint32_t> chargedClient(const Graph& graph,
                                           const GraphNode& node) {
  if (!node.clientId || node.linger ||
      !graph.clients.contains(*node.clientId)) {
    return std::nullopt;
  }
  return node.clientId;
}

using OwnedNodes = std::vector<std::pair<std::uint32_t, const GraphNode*>>;

// The sandbox's app id only where the server set it: the access module
// marks the sandboxed clients it names, and a client cannot change that
// mark. A client of the PulseAudio server can override what that server
// set for it, so its own application.id is all there is.
std::string clientAppId(const GraphClient& client, bool relayed,
                        const OwnedNodes& nodes) {
  if (!relayed && client.access == "flatpak" && !client.portalAppId.empty()) {
    return client.portalAppId;
  }
  if (!client.appId.empty()) return client.appId;
  for (const auto& [id, node] : nodes) {
    if (!node->appId.empty()) return node->appId;
  }
  return {};
}

}  // namespace

bool carriesAudio(const GraphNode& node) {
  return node.mediaClass.empty() || hasSegment(node.mediaClass, "Audio");
}

bool isAudioSourceClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Source" ||
         mediaClass.starts_with("Audio/Source/") ||
         mediaClass == "Audio/Duplex";
}

bool parseBool(const char* value) {
  return value != nullptr &&
         (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

std::optional<std::int32_t> parsePid(std::string_view text) {
  const std::optional<std::int32_t> pid = parseDecimal<std::int32_t>(text);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::string_view clipUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return text.substr(0, end);
}

ClientIdentity resolveIdentity(const GraphClient& client,
                               std::optional<std::int32_t> pulseServer,
                               ProcessFacts& facts) {
  const std::optional<std::int32_t> own = parsePid(client.secPid);
  if (!own || own != pulseServer) return {own, false, std::nullopt};
  // Relayed: the claim counts only when the kernel shows that process
  // connected to this server, directly or from inside a pid namespace.
  const std::optional<std::int32_t> claim = parsePid(client.processId);
  if (!claim) return {own, true, std::nullopt};
  std::vector<std::int32_t> candidates{*claim};
  for (const std::int32_t nested : facts.nestedPids(*claim)) {
    if (nested != *claim) candidates.push_back(nested);
  }
  const std::vector<int> connections = facts.connectionsMade(candidates, *own);
  std::vector<std::int32_t> connected;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (connections[i] > 0) connected.push_back(candidates[i]);
  }
  // Several processes with that inner pid, each connected: nothing the
  // kernel records tells which one spoke, so neither is named.
  if (connected.size() != 1) return {own, true, std::nullopt};
  const std::optional<std::uint64_t> started =
      facts.startTime(connected.front());
  if (!started) return {own, true, std::nullopt};
  return {connected.front(), true, started};
}

namespace {

// Whether audio from source node `node` started at a capture device, as
// near as the server's records tell: a device node of a session manager's
// device, or a node of the server's own configuration, with no client and
// made before every client there is (a node made later and left to linger
// is a client's).
bool isCaptureOrigin(const Graph& graph, const GraphNode& node,
                     std::optional<std::uint64_t> firstClient) {
  if (isDeviceNode(graph, node)) {
    const auto owner = graph.clients.find(*node.clientId);
    return owner != graph.clients.end() && owner->second.sessionManager == true;
  }
  return (!node.clientId || node.linger) && node.serial &&
         (!firstClient || *node.serial < *firstClient);
}

// The process behind a client, once a report has worked it out (its
// socket credentials, or for a client the PulseAudio server relays, the
// claim the kernel confirmed); nullopt before, or where no one is named.
std::optional<std::int32_t> processOf(const Graph& graph,
                                      std::uint32_t clientId) {
  const auto client = graph.clients.find(clientId);
  if (client == graph.clients.end() || !client->second.identity) {
    return std::nullopt;
  }
  const ClientIdentity& identity = *client->second.identity;
  if (identity.relayed && !identity.claimStart) return std::nullopt;
  return identity.pid;
}

// Whether two clients are one: the same client, or the same process.
bool sameProcess(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b,
                 const Graph& graph) {
  if (!a || !b) return false;
  if (*a == *b) return true;
  const std::optional<std::int32_t> pid = processOf(graph, *a);
  return pid && pid == processOf(graph, *b);
}

// Whether a link from a source that no capture device feeds counts for the
// node it reaches: always within one process, except into a device node;
// otherwise only where the session manager made the link, or the process
// of the node it reaches did.
bool linkCounts(const Graph& graph, const GraphLink& link,
                const GraphNode& from, const GraphNode& to) {
  const std::optional<std::uint32_t> target = chargedClient(graph, to);
  if (!isDeviceNode(graph, to) &&
      sameProcess(target, chargedClient(graph, from), graph)) {
    return true;
  }
  if (!link.clientId) return false;
  const auto maker = graph.clients.find(*link.clientId);
  if (maker == graph.clients.end()) return false;
  return maker->second.sessionManager == true ||
         sameProcess(link.clientId, target, graph);
}

}  // namespace

std::unordered_set<std::uint32_t> nodesFedBySource(const Graph& graph) {
  const auto running = [&](std::uint32_t id) {
    const auto node = graph.nodes.find(id);
    return node != graph.nodes.end() &&
           node->second.state == NodeState::kRunning;
  };
  std::unordered_multimap<std::uint32_t, std::uint32_t> linksFrom;
  for (const auto& [id, link] : graph.links) {
    linksFrom.emplace(link.outputNode, link.inputNode);
  }
  std::optional<std::uint64_t> firstClient;
  for (const auto& [id, client] : graph.clients) {
    if (client.serial && (!firstClient || *client.serial < *firstClient)) {
      firstClient = client.serial;
    }
  }
  // A group is the client's own (or the server's, for nodes of no client);
  // a lingering node's client.id was written by a client, so it is in none.
  // Only running members pass data on.
  std::map<std::pair<std::optional<std::uint32_t>, std::string_view>,
           std::vector<std::uint32_t>>
      groups;
  std::vector<std::uint32_t> todo;
  std::vector<std::uint32_t> otherSources;
  for (const auto& [id, node] : graph.nodes) {
    if (node.state != NodeState::kRunning) continue;
    if (isAudioSourceClass(node.mediaClass)) {
      (isCaptureOrigin(graph, node, firstClient) ? todo : otherSources)
          .push_back(id);
    }
    if (!node.linkGroup.empty() && !node.linger) {
      groups[{node.clientId, node.linkGroup}].push_back(id);
    }
  }
  for (const auto& [key, members] : groups) {
    for (const auto& [from, to] : passagesWithin(graph, members)) {
      linksFrom.emplace(from, to);
    }
  }
  // Each node is entered once, so a report costs O(N) in links and nodes
  // whatever cycles clients make.
  std::unordered_set<std::uint32_t> fed;
  while (!todo.empty()) {
    const std::uint32_t from = todo.back();
    todo.pop_back();
    const auto [first, last] = linksFrom.equal_range(from);
    for (auto link = first; link != last; ++link) {
      const std::uint32_t to = link->second;
      if (running(to) && fed.insert(to).second) todo.push_back(to);
    }
  }
  // A source that no capture device feeds (a client's own "source", a
  // loopback's playback) feeds the nodes that record it, and no further.
  if (!otherSources.empty()) {
    const std::unordered_set<std::uint32_t> others(otherSources.begin(),
                                                   otherSources.end());
    std::vector<std::uint32_t> firstHop;
    for (const auto& [id, link] : graph.links) {
      if (!others.contains(link.outputNode) || fed.contains(link.outputNode) ||
          !running(link.inputNode)) {
        continue;
      }
      if (linkCounts(graph, link, graph.nodes.at(link.outputNode),
                     graph.nodes.at(link.inputNode))) {
        firstHop.push_back(link.inputNode);
      }
    }
    fed.insert(firstHop.begin(), firstHop.end());
  }
  return fed;
}

namespace {

// Whether a node's client is the PulseAudio server relaying a stream, whose
// meters run at a low rate: the kernel's credentials of the client name
// that server.
bool mayBeMeter(const Graph& graph, const GraphNode& node) {
  const std::optional<std::uint32_t> owner = chargedClient(graph, node);
  if (!owner) return false;
  const GraphClient& client = graph.clients.at(*owner);
  if (client.identity) return client.identity->relayed;
  return graph.pulseServer && parsePid(client.secPid) == graph.pulseServer;
}

// A level meter is known by the format the server negotiated for it, not by
// any flag, and only a relayed stream may be one: its format cannot be read,
// it counts as input; its format on its way, as `pending` says.
bool receivesInput(const Graph& graph, std::uint32_t id, const GraphNode& node,
                   const std::unordered_set<std::uint32_t>& fed, bool pending) {
  if (!fed.contains(id)) return false;
  if (!mayBeMeter(graph, node)) return true;
  if (node.formatPending) return pending;
  return !node.formatRate || *node.formatRate > kMeterRateLimit;
}

// Whether a node makes its owner an entry: it carries audio and is no
// device node, or audio input reaches it.
bool makesEntry(const Graph& graph, std::uint32_t id, const GraphNode& node,
                const std::unordered_set<std::uint32_t>& fed) {
  return fed.contains(id) || (carriesAudio(node) && !isDeviceNode(graph, node));
}

// How many of `server`'s connections made by `pid` are still open at the
// other end, with those whose maker is gone where `pid`'s process is:
// nullopt where that cannot be read.
std::optional<int> openConnectionsOf(ProcessFacts& facts, std::int32_t server,
                                     std::int32_t pid, bool gone) {
  const std::optional<std::unordered_map<std::int32_t, int>> open =
      facts.openConnections(server);
  if (!open) return std::nullopt;
  const auto count = [&](std::int32_t maker) {
    const auto found = open->find(maker);
    return found != open->end() ? found->second : 0;
  };
  return count(pid) + (gone ? count(0) : 0);
}

// The confirmed pulse claims of this report, checked again: a claim whose
// process is no longer the one confirmed (it exited, and its pid may be
// another's now) is listed under the server, and dropped for good if its
// client is still there at the next look: a client that is closing is
// gone by then, as the report settles. A pid claimed by more clients than
// it has connections to the server is no one's this report, since the
// kernel cannot tell which of them it is.
// What it gives: the clients to list under their server's pid instead.
std::map<std::uint32_t, std::int32_t> checkClaims(
    Graph& graph, const std::map<std::uint32_t, OwnedNodes>& nodesByClient,
    ProcessFacts& facts) {
  std::map<std::uint32_t, std::int32_t> unclaimed;
  // By server, by claimed pid: the claimants.
  std::map<std::int32_t, std::map<std::int32_t, std::vector<std::uint32_t>>>
      claims;
  for (const auto& [clientId, nodes] : nodesByClient) {
    GraphClient& client = graph.clients.at(clientId);
    if (!client.identity || !client.identity->claimStart) continue;
    const std::optional<std::int32_t> server = parsePid(client.secPid);
    if (!server) continue;
    const std::int32_t pid = *client.identity->pid;
    if (facts.startTime(pid) != client.identity->claimStart) {
      if (client.claimLapsed) {
        client.identity = ClientIdentity{server, true, std::nullopt};
      } else {
        client.claimLapsed = true;
        unclaimed[clientId] = *server;
      }
      continue;
    }
    claims[*server][pid].push_back(clientId);
  }
  // A process's other clients of that server claim it too, nodes or not:
  // its idle context beside a recorder that claims it is a second claim.
  std::map<std::pair<std::int32_t, std::int32_t>, std::size_t> nodeless;
  for (const auto& [clientId, client] : graph.clients) {
    if (nodesByClient.contains(clientId) || !client.infoArrived) continue;
    const std::optional<std::int32_t> server = parsePid(client.secPid);
    const std::optional<std::int32_t> pid = parsePid(client.processId);
    const auto byServer = server ? claims.find(*server) : claims.end();
    if (pid && byServer != claims.end() && byServer->second.contains(*pid)) {
      ++nodeless[{*server, *pid}];
    }
  }
  for (const auto& [server, byPid] : claims) {
    std::vector<std::int32_t> pids;
    for (const auto& [pid, claimants] : byPid) pids.push_back(pid);
    const std::vector<int> connections = facts.connectionsMade(pids, server);
    std::size_t i = 0;
    for (const auto& [pid, claimants] : byPid) {
      const auto others = nodeless.find({server, pid});
      const std::size_t count =
          claimants.size() + (others != nodeless.end() ? others->second : 0);
      if (std::cmp_greater(count, connections[i++])) {
        for (const std::uint32_t clientId : claimants) {
          unclaimed[clientId] = server;
        }
      }
    }
  }
  return unclaimed;
}

// A client's socket credentials name the process that connected, fixed at
// connect(): the connection may have been handed to another process since,
// and that one closed or gone. So each process counts only while it holds
// as many connections to the PipeWire server as there are clients in its
// name; otherwise they are listed under the server, where the recording is
// still seen and no process that holds no connection is named. A client
// whose connection is closed at its end is going, and the server has yet
// to see it: a process that holds every connection it made that is still
// open keeps its clients; those of a process gone are `closing`, listed
// under no one, where no connection it made (nor one whose maker is gone)
// is still open, so none was handed on.
void checkConnections(const Graph& graph,
                      const std::map<std::uint32_t, OwnedNodes>& nodesByClient,
                      ProcessFacts& facts,
                      std::map<std::uint32_t, std::int32_t>& moved,
                      std::set<std::uint32_t>& closing) {
  std::map<std::int32_t, std::vector<std::uint32_t>> byPid;
  for (const auto& [clientId, nodes] : nodesByClient) {
    const GraphClient& client = graph.clients.at(clientId);
    if (!client.identity) continue;
    if (const std::optional<std::int32_t> pid = parsePid(client.secPid)) {
      byPid[*pid].push_back(clientId);
    }
  }
  if (byPid.empty()) return;
  const std::optional<std::int32_t> server = facts.pipewireServer();
  if (!server) return;
  byPid.erase(*server);
  // A pid whose process is not the one that connected (gone when the
  // client arrived, or gone since and its pid another's) names no one.
  std::erase_if(byPid, [&](const auto& entry) {
    const auto& [pid, clients] = entry;
    const std::optional<std::uint64_t> started = facts.startTime(pid);
    const bool same = std::ranges::all_of(clients, [&](std::uint32_t id) {
      const GraphClient& client = graph.clients.at(id);
      return client.secStart && client.secStart == started;
    });
    if (same) return false;
    const bool closed = openConnectionsOf(facts, *server, pid, true) == 0;
    for (const std::uint32_t id : clients) {
      if (closed) {
        closing.insert(id);
      } else {
        moved[id] = *server;
      }
    }
    return true;
  });
  std::vector<std::pair<std::int32_t, int>> needs;
  needs.reserve(byPid.size());
  for (const auto& [pid, clients] : byPid) {
    needs.emplace_back(pid, static_cast<int>(clients.size()));
  }
  const std::vector<bool> holds = facts.holdsConnections(needs, *server);
  // Short of connections: enough if it holds each one it made that is
  // still open, the others closing.
  std::vector<std::pair<std::int32_t, int>> open;
  std::size_t i = 0;
  for (const auto& [pid, clients] : byPid) {
    if (holds[i++]) continue;
    const std::optional<int> count =
        openConnectionsOf(facts, *server, pid, false);
    if (count && std::cmp_less(*count, clients.size())) {
      open.emplace_back(pid, *count);
    } else {
      for (const std::uint32_t id : clients) moved[id] = *server;
    }
  }
  if (open.empty()) return;
  const std::vector<bool> holdsOpen = facts.holdsConnections(open, *server);
  for (std::size_t j = 0; j < open.size(); ++j) {
    if (holdsOpen[j]) continue;
    for (const std::uint32_t id : byPid.at(open[j].first)) moved[id] = *server;
  }
}

// The processes whose clients left since the last report, each merged into
// its entry or, while the same process lives, an entry of its own: under
// its client's id where no client has that id now (in order), after the
// others where one has.
void addDeparted(const Graph& graph,
                 const std::vector<DepartedProcess>& departed,
                 ProcessFacts& facts, std::vector<GraphProcess>& processes,
                 const std::unordered_map<std::int32_t, std::size_t>& byPid) {
  std::set<std::uint32_t> used;
  for (const GraphProcess& process : processes) used.insert(process.objectId);
  std::vector<std::pair<GraphProcess, bool>> added;  // and whether displaced
  std::unordered_map<std::int32_t, std::size_t> addedByPid;
  for (const DepartedProcess& gone : departed) {
    GraphProcess* merged = nullptr;
    if (const auto found = byPid.find(gone.pid); found != byPid.end()) {
      merged = &processes[found->second];
    } else if (const auto again = addedByPid.find(gone.pid);
               again != addedByPid.end()) {
      merged = &added[again->second].first;
    }
    if (merged != nullptr) {
      merged->runningInput = merged->runningInput || gone.runningInput;
      if (merged->bundleId.empty()) merged->bundleId = gone.bundleId;
      continue;
    }
    if (facts.startTime(gone.pid) != gone.start) continue;
    // An exiting claimant may still have lived when its client left.
    if (gone.claimant != 0 &&
        facts.startTime(gone.claimant) != gone.claimantStart) {
      continue;
    }
    const bool displaced = graph.clients.contains(gone.objectId) ||
                           !used.insert(gone.objectId).second;
    addedByPid[gone.pid] = added.size();
    added.emplace_back(
        GraphProcess{gone.objectId, gone.pid, gone.bundleId, gone.runningInput},
        displaced);
  }
  for (const auto& [process, displaced] : added) {
    if (!displaced) processes.push_back(process);
  }
  std::ranges::sort(processes, {}, &GraphProcess::objectId);
  std::uint32_t next = used.empty() ? 1 : *used.rbegin() + 1;
  for (auto& [process, displaced] : added) {
    if (!displaced) continue;
    process.objectId = next++;
    processes.push_back(std::move(process));
  }
}

}  // namespace

ClientVerdicts judgeClients(const Graph& graph) {
  const std::unordered_set<std::uint32_t> fed = nodesFedBySource(graph);
  ClientVerdicts verdicts;
  for (const auto& [id, node] : graph.nodes) {
    const std::optional<std::uint32_t> owner = chargedClient(graph, node);
    if (!owner || !makesEntry(graph, id, node, fed)) continue;
    verdicts.carrying.insert(*owner);
    if (receivesInput(graph, id, node, fed, false)) {
      verdicts.receiving.insert(*owner);
    }
  }
  return verdicts;
}

bool verdictMayAdd(const Graph& graph, const std::set<std::uint32_t>& carrying,
                   const std::set<std::uint32_t>& receiving) {
  std::vector<std::uint32_t> unfed;  // running, its owner not yet receiving
  for (const auto& [id, node] : graph.nodes) {
    const std::optional<std::uint32_t> owner = chargedClient(graph, node);
    if (!owner) continue;
    const bool carried = carrying.contains(*owner);
    if (!carried && carriesAudio(node) && !isDeviceNode(graph, node)) {
      return true;
    }
    if (node.state != NodeState::kRunning) continue;  // fed only if running
    if (carried && receiving.contains(*owner)) continue;
    // Fed only through a link into it, or from a mate in its link group.
    if (!node.linkGroup.empty() && !node.linger) return true;
    unfed.push_back(id);
  }
  if (unfed.empty()) return false;
  std::ranges::sort(unfed);
  return std::ranges::any_of(graph.links, [&](const auto& entry) {
    return std::ranges::binary_search(unfed, entry.second.inputNode);
  });
}

std::optional<Departure> departureOf(const Graph& graph, std::uint32_t id,
                                     const GraphClient& client) {
  Departure departure;
  std::optional<std::int32_t> pid;
  if (client.identity) {
    pid = client.identity->pid;
  } else {
    pid = parsePid(client.secPid);
    // A relayed client never confirmed: the server, for a claimant that
    // lives; one that has exited took its recording with it.
    if (pid && pid == graph.pulseServer) {
      departure.claimant = parsePid(client.processId);
      if (!departure.claimant) return std::nullopt;
    }
  }
  if (!pid) return std::nullopt;
  // Its own process is the one that connected.
  if (pid == parsePid(client.secPid)) {
    if (!client.secStart) return std::nullopt;
    departure.start = client.secStart;
  }
  departure.process.objectId = id;
  departure.process.pid = *pid;
  departure.process.bundleId =
      !client.lastBundleId.empty()
          ? client.lastBundleId
          : std::string(clipUtf8(client.appId, kMaxAppIdBytes));
  return departure;
}

std::vector<GraphProcess> graphProcesses(Graph& graph, ProcessFacts& facts,
                                         const LatchedInput& latched,
                                         bool* unsettled) {
  facts.newReport();
  // Which clients' links count from sources no capture device feeds, and
  // whose device sources are capture devices: those of the process that
  // connected, where it runs a session manager. Asked only of clients that
  // own a device or made a link, the only ones the rules ask about.
  const auto workOutSessionManager = [&](std::uint32_t id) {
    const auto found = graph.clients.find(id);
    if (found == graph.clients.end() || found->second.sessionManager) return;
    GraphClient& client = found->second;
    const std::optional<std::int32_t> pid = parsePid(client.secPid);
    client.sessionManager = pid && client.secStart &&
                            facts.startTime(*pid) == client.secStart &&
                            facts.runsSessionManager(*pid);
  };
  for (const auto& [id, owner] : graph.devices) {
    if (owner) workOutSessionManager(*owner);
  }
  for (const auto& [id, link] : graph.links) {
    if (link.clientId) workOutSessionManager(*link.clientId);
  }
  const std::unordered_set<std::uint32_t> fed = nodesFedBySource(graph);
  // A device node that audio input reaches (a loopback into the speakers)
  // is its device owner's, the session manager's; one that it does not
  // reach makes no entry. A client that had such a node since the last
  // report is listed too, with no node now.
  std::map<std::uint32_t, OwnedNodes> nodesByClient;
  for (const auto& [id, node] : graph.nodes) {
    const std::optional<std::uint32_t> owner = chargedClient(graph, node);
    if (owner && makesEntry(graph, id, node, fed)) {
      nodesByClient[*owner].emplace_back(id, &node);
    }
  }
  for (const auto& clients : {latched.carrying, latched.receiving}) {
    for (const std::uint32_t id : clients) {
      if (graph.clients.contains(id)) nodesByClient.try_emplace(id);
    }
  }

  // The PulseAudio server is looked for while it is not known, and when a
  // client's identity is to be worked out: among the clients' own
  // processes, once per report.
  std::optional<std::optional<std::int32_t>> pulseServer;
  const auto findPulseServer = [&] {
    if (!pulseServer) {
      std::vector<std::int32_t> candidates;
      for (const auto& [clientId, client] : graph.clients) {
        const std::optional<std::int32_t> pid = parsePid(client.secPid);
        const bool wanted =
            !graph.pulseServer || (!client.identity && client.infoArrived &&
                                   nodesByClient.contains(clientId));
        if (wanted && pid &&
            std::ranges::find(candidates, *pid) == candidates.end()) {
          candidates.push_back(*pid);
        }
      }
      pulseServer = facts.pulseServer(candidates);
      // Before its first client, the server is known by its listener: its
      // first streams may be meters too.
      graph.pulseServer = *pulseServer ? *pulseServer : facts.pulseListener();
    }
    return *pulseServer;
  };
  if (!graph.pulseServer) {
    std::set<std::int32_t> present;
    for (const auto& [clientId, client] : graph.clients) {
      if (const std::optional<std::int32_t> pid = parsePid(client.secPid)) {
        present.insert(*pid);
      }
    }
    // Kept to the processes that still have clients, so it never grows.
    const bool newcomer = !std::ranges::includes(graph.pulseSearched, present);
    graph.pulseSearched = std::move(present);
    if (newcomer) findPulseServer();
  }

  // A claim of a pid that made no connection may be a client closing, its
  // connection already closed by the server: the first time, it goes
  // under the server while the report settles, and is worked out again.
  std::vector<std::uint32_t> unresolved;
  for (const auto& [clientId, nodes] : nodesByClient) {
    GraphClient& client = graph.clients.at(clientId);
    if (!client.identity && client.infoArrived) {
      client.identity = resolveIdentity(client, findPulseServer(), facts);
      if (client.identity->relayed && !client.identity->claimStart &&
          parsePid(client.processId) && !client.claimLapsed) {
        client.claimLapsed = true;
        unresolved.push_back(clientId);
      }
    }
  }
  std::map<std::uint32_t, std::int32_t> unclaimed =
      checkClaims(graph, nodesByClient, facts);
  for (const std::uint32_t id : unresolved) {
    unclaimed[id] = *graph.clients.at(id).identity->pid;
  }
  std::set<std::uint32_t> closing;
  checkConnections(graph, nodesByClient, facts, unclaimed, closing);
  if (unsettled != nullptr) *unsettled = !unclaimed.empty();

  std::vector<GraphProcess> processes;
  std::unordered_map<std::int32_t, std::size_t> byPid;
  std::vector<std::pair<std::uint32_t, std::size_t>> listedClients;
  for (const auto& [clientId, nodes] : nodesByClient) {
    GraphClient& client = graph.clients.at(clientId);
    if (!client.identity || !client.identity->pid) continue;
    if (closing.contains(clientId)) continue;
    const bool recording =
        latched.receiving.contains(clientId) ||
        std::ranges::any_of(nodes, [&](const auto& entry) {
          return receivesInput(graph, entry.first, *entry.second, fed, true);
        });
    const auto override = unclaimed.find(clientId);
    const std::int32_t pid =
        override != unclaimed.end() ? override->second : *client.identity->pid;
    const auto [slot, added] = byPid.try_emplace(pid, processes.size());
    if (added) processes.push_back({clientId, pid, {}, false});
    GraphProcess& process = processes[slot->second];
    if (process.bundleId.empty()) {
      // A relayed client can write its own app id, so a sandbox's is read
      // from the sandbox, for the process the kernel confirmed.
      std::optional<std::string> sandbox;
      if (client.identity->claimStart && override == unclaimed.end()) {
        sandbox = facts.sandboxAppId(pid);
      }
      process.bundleId = clipUtf8(
          sandbox ? *sandbox
                  : clientAppId(client, client.identity->relayed, nodes),
          kMaxAppIdBytes);
    }
    process.runningInput = process.runningInput || recording;
    listedClients.emplace_back(clientId, slot->second);
  }
  for (const auto& [clientId, slot] : listedClients) {
    graph.clients.at(clientId).lastBundleId = processes[slot].bundleId;
  }
  for (const std::uint32_t id : unresolved)
    graph.clients.at(id).identity.reset();
  addDeparted(graph, latched.departed, facts, processes, byPid);
  // A server's own nodes (its modules, its filters, and nodes it made in
  // the daemon) and the clients listed under it make an entry only where
  // audio input reaches them: any other audio they pass is a client's,
  // listed under that client.
  std::optional<std::optional<std::int32_t>> pipewire;
  std::erase_if(processes, [&](const GraphProcess& process) {
    if (process.runningInput) return false;
    if (process.pid == graph.pulseServer) return true;
    if (!pipewire) pipewire = facts.pipewireServer();
    return process.pid == *pipewire;
  });
  return processes;
}

}  // namespace census
