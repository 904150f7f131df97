#include "census/linux/pipewire_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "census/linux/graph_test_support.h"

namespace census {
namespace {

constexpr std::int32_t kPulsePid = 900;
constexpr std::int32_t kPipeWirePid = 800;

// Kernel facts written down by a test: kPulsePid serves pulse, and who is
// connected to it, kPipeWirePid serves PipeWire, which pids live in
// namespaces.
class FakeFacts final : public ProcessFacts {
 public:
  std::set<std::int32_t> connected;              // connected to kPulsePid, once
  std::map<std::int32_t, int> extraConnections;  // and this many more times
  std::map<std::int32_t, std::optional<std::uint64_t>> starts;  // else 1
  std::map<std::int32_t, std::vector<std::int32_t>> nested;
  // Connections to kPipeWirePid each process holds; unlisted: all it needs.
  std::map<std::int32_t, int> held;
  // By server: its connections still open at the other end, by maker (0:
  // gone); unlisted: not known.
  std::map<std::int32_t, std::unordered_map<std::int32_t, int>> open;
  int calls = 0;
  std::vector<std::vector<std::int32_t>> serverSearches;
  std::optional<std::int32_t> listener;  // holds the listener, serves no one

  std::optional<std::int32_t> pulseServer(
      const std::vector<std::int32_t>& candidates) override {
    ++calls;
    serverSearches.push_back(candidates);
    if (std::ranges::find(candidates, kPulsePid) == candidates.end()) {
      return std::nullopt;
    }
    return kPulsePid;
  }
  std::vector<int> connectionsMade(const std::vector<std::int32_t>& clients,
                                   std::int32_t server) override {
    ++calls;
    std::vector<int> counts;
    for (const std::int32_t pid : clients) {
      const auto more = extraConnections.find(pid);
      counts.push_back(server != kPulsePid || !connected.contains(pid) ? 0
                       : more != extraConnections.end() ? 1 + more->second
                                                        : 1);
    }
    return counts;
  }
  std::vector<bool> holdsConnections(
      const std::vector<std::pair<std::int32_t, int>>& needs,
      std::int32_t server) override {
    ++calls;
    std::vector<bool> holds;
    for (const auto& [pid, need] : needs) {
      const auto count = held.find(pid);
      holds.push_back(server == kPipeWirePid &&
                      (count == held.end() || count->second >= need));
    }
    return holds;
  }
  std::optional<std::unordered_map<std::int32_t, int>> openConnections(
      std::int32_t server) override {
    const auto found = open.find(server);
    if (found == open.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::int32_t> pulseListener() override { return listener; }
  std::optional<std::int32_t> pipewireServer() override { return kPipeWirePid; }
  std::optional<std::uint64_t> startTime(std::int32_t pid) override {
    const auto it = starts.find(pid);
    return it != starts.end() ? it->second : std::optional<std::uint64_t>(1);
  }
  std::vector<std::int32_t> nestedPids(std::int32_t innerPid) override {
    ++calls;
    const auto it = nested.find(innerPid);
    return it != nested.end() ? it->second : std::vector<std::int32_t>{};
  }
};

GraphClient client(const char* secPid, const char* processId = "",
                   const char* appId = "", const char* portalAppId = "",
                   const char* access = "unrestricted") {
  GraphClient c;
  c.secPid = secPid;
  c.secStart = 1;  // as FakeFacts starts every process
  c.processId = processId;
  c.appId = appId;
  c.portalAppId = portalAppId;
  c.access = access;
  c.infoArrived = true;
  return c;
}

constexpr std::uint32_t kMicrophone = 20;
constexpr std::uint32_t kSpeaker = 21;

// A graph with a microphone and a speaker of the server's own.
Graph withDevices() {
  Graph graph;
  graph.nodes[kMicrophone] = node(std::nullopt, "Audio/Source");
  graph.nodes[kSpeaker] = node(std::nullopt, "Audio/Sink");
  return graph;
}

std::vector<std::uint32_t> listedClients(Graph& graph) {
  FakeFacts facts;
  std::vector<std::uint32_t> ids;
  for (const GraphProcess& p : graphProcesses(graph, facts))
    ids.push_back(p.objectId);
  return ids;
}

TEST(PipeWireGraph, ListsOwnersOfNodesThatCarryAudio) {
  struct Case {
    const char* name;
    GraphNode node;
    bool listed;
  };
  GraphNode ownDevice = node(7, "Audio/Source");
  ownDevice.deviceId = 50;
  GraphNode claimedDevice = node(7, "Stream/Input/Audio");
  claimedDevice.deviceId = 51;  // someone else's device
  GraphNode missingDevice = node(7, "Stream/Input/Audio");
  missingDevice.deviceId = 52;  // no such device
  const std::vector<Case> cases = {
      {"capture stream", node(7, "Stream/Input/Audio"), true},
      {"playback stream", node(7, "Stream/Output/Audio"), true},
      {"JACK client (no media class)", node(7, ""), true},
      {"filter of a client", node(7, "Audio/Sink"), true},
      {"virtual source of a client", node(7, "Audio/Source/Virtual"), true},
      {"video stream that no audio reaches", node(7, "Stream/Input/Video"),
       false},
      {"MIDI bridge", node(7, "Midi/Bridge"), false},
      {"node of a device the client owns", ownDevice, false},
      {"stream naming another's device", claimedDevice, true},
      {"stream naming no device", missingDevice, true},
      {"the server's own node", node(std::nullopt, "Audio/Sink"), false},
      {"owner not (yet) known", node(99, "Stream/Input/Audio"), false},
  };
  for (const Case& c : cases) {
    Graph graph;
    graph.clients[7] = client("700");
    graph.clients[8] = client("800");
    graph.devices[50] = 7;
    graph.devices[51] = 8;
    graph.nodes[30] = c.node;
    EXPECT_EQ(listedClients(graph), c.listed ? std::vector<std::uint32_t>{7}
                                             : std::vector<std::uint32_t>{})
        << c.name;
  }
}

TEST(PipeWireGraph, PidIsTheOneTheKernelVouchesFor) {
  struct Case {
    const char* name;
    GraphClient client;
    std::optional<std::int32_t> pid;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"native: its own credentials", client("4242", "1"), 4242, false},
      {"native posing as relayed, claiming 0", client("4242", "0"), 4242,
       false},
      {"no credentials", client("", "77"), std::nullopt, false},
      {"relayed, confirmed claim", client("900", "4243"), 4243, true},
      {"relayed, claim 0", client("900", "0"), kPulsePid, true},
      {"relayed, claim x", client("900", "x"), kPulsePid, true},
      {"relayed, no claim", client("900"), kPulsePid, true},
      {"relayed, another program's pid", client("900", "555"), kPulsePid, true},
      {"relayed, from a pid namespace", client("900", "2"), 6002, true},
      {"relayed, two in namespaces: no way to tell, whatever app id",
       client("900", "3", "", "org.example.B"), kPulsePid, true},
      {"relayed, two in namespaces", client("900", "3"), kPulsePid, true},
      {"relayed, host and namespace", client("900", "4244"), kPulsePid, true},
      {"the pulse server's pid with no server found", client("901", "4243"),
       901, false},
  };
  for (const Case& c : cases) {
    FakeFacts facts;
    facts.connected = {4243, 4244, 6002, 6003, 6004, 6005};
    facts.nested = {{2, {6001, 6002}},  // 6001 is not a pulse client
                    {3, {6003, 6004}},
                    {4244, {6005}}};
    const ClientIdentity identity = resolveIdentity(c.client, kPulsePid, facts);
    EXPECT_EQ(identity.pid, c.pid) << c.name;
    EXPECT_EQ(identity.relayed, c.relayed) << c.name;
  }
}

TEST(PipeWireGraph, RunningInputIsWhatTheGraphShows) {
  struct Case {
    const char* name;
    GraphNode node;
    std::optional<std::uint32_t> linkedFrom;
    bool running;
  };
  GraphNode meter = node(7, "Stream/Input/Audio");
  meter.formatRate = 25;
  GraphNode disguised = node(7, "Stream/Input/Audio");
  disguised.formatRate = 48000;
  GraphNode ownDevice = node(7, "Audio/Source");
  ownDevice.deviceId = 50;  // a device the client exported itself
  const std::vector<Case> cases = {
      {"capture of the microphone", node(7, "Stream/Input/Audio"), kMicrophone,
       true},
      {"JACK client linked from the microphone", node(7, ""), kMicrophone,
       true},
      {"filter fed by the microphone", node(7, "Audio/Sink"), kMicrophone,
       true},
      {"capture, not linked", node(7, "Stream/Input/Audio"), std::nullopt,
       false},
      {"paused capture", node(7, "Stream/Input/Audio", NodeState::kOther),
       kMicrophone, false},
      {"recording of the speaker, which nothing feeds",
       node(7, "Stream/Input/Audio"), kSpeaker, false},
      {"recording of another program's stream", node(7, "Stream/Input/Audio"),
       31, false},
      {"playback", node(7, "Stream/Output/Audio"), std::nullopt, false},
      {"a native stream at a meter's rate: only relayed streams are meters",
       meter, kMicrophone, true},
      {"meter asking for peaks at an audio rate", disguised, kMicrophone, true},
      {"a recorder calling itself video", node(7, "Video/Sink"), kMicrophone,
       true},
      {"a recorder with no class at all but MIDI", node(7, "Midi/Bridge"),
       kMicrophone, true},
      {"a recorder passing for a device node of its own", ownDevice,
       kMicrophone, true},
  };
  for (const char* sourceClass :
       {"Audio/Source", "Audio/Source/Virtual", "Audio/Duplex"}) {
    for (const Case& c : cases) {
      Graph graph = withDevices();
      graph.nodes[kMicrophone].mediaClass = sourceClass;
      graph.clients[7] = client("700");
      graph.clients[8] = client("800");
      graph.devices[50] = 7;
      graph.nodes[30] = c.node;
      graph.nodes[31] = node(8, "Stream/Output/Audio");
      if (c.linkedFrom) graph.links[40] = {*c.linkedFrom, 30};
      FakeFacts facts;
      const std::vector<GraphProcess> processes = graphProcesses(graph, facts);
      const bool running = !processes.empty() &&
                           processes.front().objectId == 7 &&
                           processes.front().runningInput;
      EXPECT_EQ(running, c.running) << c.name << " from " << sourceClass;
    }
  }
}

// Audio input reaches a recorder through whatever stands between: what
// counts is where the data flows, node by running node.
TEST(PipeWireGraph, InputIsFollowedThroughChainsOfNodes) {
  constexpr std::uint32_t kRecorder = 30;
  constexpr std::uint32_t kBetween = 32;
  constexpr std::uint32_t kNullSink = 33;
  struct Case {
    const char* name;
    std::vector<GraphLink> links;
    std::map<std::uint32_t, NodeState> states;  // changed from running
    bool running;
  };
  const std::vector<Case> cases = {
      {"through a filter",
       {{kMicrophone, kBetween}, {kBetween, kRecorder}},
       {},
       true},
      {"through a sink that the microphone feeds, from its monitor",
       {{kMicrophone, kNullSink}, {kNullSink, kRecorder}},
       {},
       true},
      {"through a loopback and a sink",
       {{kMicrophone, kBetween}, {kBetween, kNullSink}, {kNullSink, kRecorder}},
       {},
       true},
      {"through a node that is not running",
       {{kMicrophone, kBetween}, {kBetween, kRecorder}},
       {{kBetween, NodeState::kOther}},
       false},
      {"from a microphone that is not running",
       {{kMicrophone, kRecorder}},
       {{kMicrophone, NodeState::kOther}},
       false},
      {"against the direction of the data",
       {{kRecorder, kBetween}, {kBetween, kMicrophone}},
       {},
       false},
      {"a cycle that no source feeds",
       {{kBetween, kNullSink}, {kNullSink, kBetween}, {kNullSink, kRecorder}},
       {},
       false},
      {"a cycle fed by the microphone",
       {{kMicrophone, kBetween},
        {kBetween, kNullSink},
        {kNullSink, kBetween},
        {kNullSink, kRecorder}},
       {},
       true},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[7] = client("700");
    graph.nodes[kRecorder] = node(7, "Stream/Input/Audio");
    graph.nodes[kBetween] = node(std::nullopt, "Audio/Sink");  // no owner
    GraphNode nullSink = node(7, "Audio/Sink");
    nullSink.linger = true;  // its client.id was written by a client
    graph.nodes[kNullSink] = nullSink;
    std::uint32_t linkId = 40;
    for (const GraphLink& link : c.links) graph.links[linkId++] = link;
    for (const auto& [id, state] : c.states) graph.nodes[id].state = state;
    FakeFacts facts;
    const std::vector<GraphProcess> processes = graphProcesses(graph, facts);
    ASSERT_EQ(processes.size(), 1U) << c.name;
    EXPECT_EQ(processes.front().runningInput, c.running) << c.name;
  }
}

// A source that no capture device feeds (a player that calls its node
// "Audio/Source", a lingering node made after the clients) is input to
// what records it, and to nothing beyond; a link from it into another
// process's node or a device node counts only when the session manager or
// that node's own process made it.
TEST(PipeWireGraph, ASourceNoCaptureDeviceFeedsReachesOnlyWhatRecordsIt) {
  constexpr std::uint32_t kPlayer = 5;      // its node 30 says Audio/Source
  constexpr std::uint32_t kRecorder = 6;    // its node 31
  constexpr std::uint32_t kThirdParty = 8;  // a patchbay, or the attacker
  constexpr std::uint32_t kManager = 9;     // owns device 50 and node 32
  constexpr std::uint32_t kFake = 30;
  constexpr std::uint32_t kRecording = 31;
  constexpr std::uint32_t kDeviceSink = 32;
  constexpr std::uint32_t kLateNode = 33;       // no client, made after them
  constexpr std::uint32_t kDeviceSource = 34;   // the manager's, device 50
  constexpr std::uint32_t kPlayersDevice = 35;  // the player's, device 51
  constexpr std::uint32_t kPulseSource = 36;    // of the pulse server's
  constexpr std::uint32_t kRelayed = 37;        // a pulse recorder's stream
  struct Case {
    const char* name;
    std::vector<GraphLink> links;
    bool running;
  };
  const std::vector<Case> cases = {
      {"into the speakers by a third party, the recorder on their monitor",
       {{kFake, kSpeaker, kThirdParty}, {kSpeaker, kRecording, kManager}},
       false},
      {"into the speakers by the session manager: one hop only",
       {{kFake, kSpeaker, kManager}, {kSpeaker, kRecording, kManager}},
       false},
      {"into a device sink by the player itself",
       {{kFake, kDeviceSink, kPlayer}, {kDeviceSink, kRecording, kManager}},
       false},
      {"recorded directly, linked by the session manager",
       {{kFake, kRecording, kManager}},
       true},
      {"recorded directly, linked by the recorder",
       {{kFake, kRecording, kRecorder}},
       true},
      {"linked into the recorder by a third party",
       {{kFake, kRecording, kThirdParty}},
       false},
      {"linked into the recorder by a lingering link",
       {{kFake, kRecording}},
       false},
      {"the microphone into the speakers, the recorder on their monitor",
       {{kMicrophone, kSpeaker}, {kSpeaker, kRecording}},
       true},
      {"the microphone through the player's node, whoever linked it",
       {{kMicrophone, kFake, kThirdParty},
        {kFake, kSpeaker, kThirdParty},
        {kSpeaker, kRecording}},
       true},
      {"a lingering node made after the clients, through the speakers",
       {{kLateNode, kSpeaker, kManager}, {kSpeaker, kRecording, kManager}},
       false},
      {"a lingering node made after the clients, recorded directly",
       {{kLateNode, kRecording, kManager}},
       true},
      {"the session manager's device source, through the speakers",
       {{kDeviceSource, kSpeaker, kManager}, {kSpeaker, kRecording}},
       true},
      {"the player's own device's source, through the speakers",
       {{kPlayersDevice, kSpeaker, kPlayer}, {kSpeaker, kRecording}},
       false},
      {"a source the PulseAudio server made, into a stream it relays, "
       "by a third party",
       {{kPulseSource, kRelayed, kThirdParty}},
       false},
      {"the same, linked by the session manager",
       {{kPulseSource, kRelayed, kManager}},
       true},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    std::uint64_t serial = 10;
    for (const auto& [id, pid] :
         {std::pair{kPlayer, "500"}, std::pair{kRecorder, "600"},
          std::pair{kThirdParty, "880"}, std::pair{kManager, "950"}}) {
      graph.clients[id] = client(pid);
      graph.clients[id].serial = serial++;
    }
    graph.clients[kManager].sessionManager = true;
    graph.devices[50] = kManager;
    graph.nodes[kFake] = node(kPlayer, "Audio/Source");
    graph.nodes[kRecording] = node(kRecorder, "Stream/Input/Audio");
    graph.nodes[kDeviceSink] = node(kManager, "Audio/Sink");
    graph.nodes[kDeviceSink].deviceId = 50;
    graph.nodes[kLateNode] = node(std::nullopt, "Audio/Source");
    graph.nodes[kLateNode].linger = true;
    graph.nodes[kLateNode].serial = 100;
    graph.devices[51] = kPlayer;
    graph.nodes[kDeviceSource] = node(kManager, "Audio/Source");
    graph.nodes[kDeviceSource].deviceId = 50;
    graph.nodes[kPlayersDevice] = node(kPlayer, "Audio/Source");
    graph.nodes[kPlayersDevice].deviceId = 51;
    // Two clients of the pulse server: a module's, and a recorder of
    // pid 4243's, whose claim the kernel confirms.
    graph.clients[12] = client("900");
    graph.clients[13] = client("900", "4243");
    graph.nodes[kPulseSource] = node(12, "Audio/Source/Virtual");
    graph.nodes[kRelayed] = node(13, "Stream/Input/Audio");
    std::uint32_t linkId = 60;
    for (const GraphLink& link : c.links) graph.links[linkId++] = link;
    FakeFacts facts;
    facts.connected = {4243};
    const std::vector<GraphProcess> processes = graphProcesses(graph, facts);
    const std::int32_t pid = c.links.front().inputNode == kRelayed ? 4243 : 600;
    const auto recorder = std::ranges::find(processes, pid, &GraphProcess::pid);
    ASSERT_NE(recorder, processes.end()) << c.name;
    EXPECT_EQ(recorder->runningInput, c.running) << c.name;
  }
}

// A loopback's capture and playback streams pass data inside their process,
// with no link between them: their link group says so, within one client.
TEST(PipeWireGraph, InputPassesThroughALoopbackWithinItsClient) {
  struct Case {
    const char* name;
    std::uint32_t playbackOwner;
    std::string playbackGroup;
    bool lingering;
    bool running;
  };
  const std::vector<Case> cases = {
      {"one client, one group", 5, "loopback-1", false, true},
      {"another group", 5, "loopback-2", false, false},
      {"no group", 5, "", false, false},
      {"another client naming the group: no way to frame it", 6, "loopback-1",
       false, false},
      {"a lingering node naming the group", 5, "loopback-1", true, false},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[5] = client("500");  // the loopback's
    graph.clients[6] = client("600");
    graph.clients[7] = client("700");  // records the sink's monitor
    GraphNode capture = node(5, "Stream/Input/Audio");
    capture.linkGroup = "loopback-1";
    GraphNode playback = node(c.playbackOwner, "Stream/Output/Audio");
    playback.linkGroup = c.playbackGroup;
    playback.linger = c.lingering;
    graph.nodes[30] = capture;
    graph.nodes[31] = playback;
    graph.nodes[32] = node(7, "Stream/Input/Audio");
    graph.links[40] = {kMicrophone, 30};
    graph.links[41] = {31, kSpeaker};
    graph.links[42] = {kSpeaker, 32};
    FakeFacts facts;
    bool recorderRunning = false;
    for (const GraphProcess& p : graphProcesses(graph, facts)) {
      if (p.objectId == 7) recorderRunning = p.runningInput;
    }
    EXPECT_EQ(recorderRunning, c.running) << c.name;
  }
}

TEST(PipeWireGraph, InputIsChargedToTheNodesOwner) {
  constexpr std::uint32_t kLoopback = 32;
  Graph graph = withDevices();
  graph.clients[7] = client("700");    // makes a loopback into the speaker
  graph.clients[8] = client("800");    // session manager: the speaker's owner
  graph.clients[10] = client("1000");  // named by a lingering node
  graph.devices[60] = 8;
  graph.nodes[kSpeaker].clientId = 8;
  graph.nodes[kSpeaker].deviceId = 60;
  graph.nodes[kLoopback] = node(7, "Stream/Output/Audio");
  GraphNode lingering = node(10, "Stream/Input/Audio");
  lingering.linger = true;  // fed, but its client.id proves nothing
  graph.nodes[33] = lingering;
  graph.links[40] = {kMicrophone, kLoopback};
  graph.links[41] = {kLoopback, kSpeaker};
  graph.links[42] = {kMicrophone, 33};
  FakeFacts facts;
  EXPECT_EQ(
      graphProcesses(graph, facts),
      (std::vector<GraphProcess>{{7, 700, "", true}, {8, 800, "", true}}));

  graph.links.erase(41);  // the speaker no longer fed: no entry of its own
  EXPECT_EQ(graphProcesses(graph, facts),
            (std::vector<GraphProcess>{{7, 700, "", true}}));
}

// What the latch saw since the last report counts in it: a client that
// received input, one whose nodes have gone, and processes whose clients
// left, while the same process lives.
TEST(PipeWireGraph, WhatTheLatchSawCountsInTheReport) {
  Graph graph = withDevices();
  graph.clients[7] = client("700");
  graph.clients[8] = client("810");
  graph.clients[9] = client("900");  // its stream has closed
  graph.nodes[30] =
      node(7, "Stream/Input/Audio", NodeState::kOther);  // paused now
  graph.nodes[31] = node(8, "Stream/Output/Audio");
  graph.links[40] = {kMicrophone, 30};
  const auto gone = [](std::uint32_t id, std::int32_t pid,
                       std::uint64_t start = 1) {
    return DepartedProcess{id, pid, start, "org.example.Gone", true};
  };
  struct Case {
    const char* name;
    LatchedInput latched;
    std::vector<GraphProcess> listed;
  };
  const std::vector<Case> cases = {
      {"nothing latched", {}, {{7, 700, "", false}, {8, 810, "", false}}},
      {"a pause after a recording",
       {{7}, {7}, {}},
       {{7, 700, "", true}, {8, 810, "", false}}},
      {"a client whose only stream closed, still connected",
       {{9}, {9}, {}},
       {{7, 700, "", false}, {8, 810, "", false}, {9, 900, "", true}}},
      {"a client gone, its process listed",
       {{}, {}, {gone(12, 810)}},
       {{7, 700, "", false}, {8, 810, "org.example.Gone", true}}},
      {"a client gone, its process not listed: under its id",
       {{}, {}, {gone(5, 500), gone(12, 1200)}},
       {{5, 500, "org.example.Gone", true},
        {7, 700, "", false},
        {8, 810, "", false},
        {12, 1200, "org.example.Gone", true}}},
      {"its id now another client's: after the others",
       {{}, {}, {gone(7, 1200)}},
       {{7, 700, "", false},
        {8, 810, "", false},
        {9, 1200, "org.example.Gone", true}}},
      {"a later process with its pid",
       {{}, {}, {gone(12, 1200, 2)}},
       {{7, 700, "", false}, {8, 810, "", false}}},
      {"under the PulseAudio server, its claimant exited since",
       {{}, {}, {{12, kPulsePid, 1, "", true, 4242, 2}}},
       {{7, 700, "", false}, {8, 810, "", false}}},
      {"under the PulseAudio server, its claimant alive",
       {{}, {}, {{12, kPulsePid, 1, "", true, 4242, 1}}},
       {{7, 700, "", false}, {8, 810, "", false}, {12, kPulsePid, "", true}}},
  };
  for (const Case& c : cases) {
    FakeFacts facts;
    Graph copy = graph;
    EXPECT_EQ(graphProcesses(copy, facts, c.latched), c.listed) << c.name;
  }
}

// Only a relayed stream can be a level meter: its format on its way, it
// waits; any other node fed counts at once, whatever rate it runs at.
TEST(PipeWireGraph, OnlyARelayedStreamWaitsForItsFormat) {
  struct Case {
    const char* name;
    const char* secPid;
    bool pending;
    std::optional<std::uint32_t> rate;
    bool receiving;
  };
  const std::vector<Case> cases = {
      {"native, format on its way", "700", true, std::nullopt, true},
      {"native at a meter's rate", "700", false, 25, true},
      {"relayed, format on its way", "900", true, std::nullopt, false},
      {"relayed at a meter's rate", "900", false, 25, false},
      {"relayed at an audio rate", "900", false, 48000, true},
      {"relayed at the highest meter rate", "900", false, 100, false},
      {"relayed just above it, where pitch comes through", "900", false, 999,
       true},
      {"relayed, no rate readable", "900", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.pulseServer = kPulsePid;
    graph.clients[7] = client(c.secPid, "4242");
    graph.nodes[30] = node(7, "Stream/Input/Audio");
    graph.nodes[30].formatPending = c.pending;
    graph.nodes[30].formatRate = c.rate;
    graph.links[40] = {kMicrophone, 30};
    EXPECT_EQ(judgeClients(graph).receiving.contains(7), c.receiving) << c.name;
    EXPECT_TRUE(judgeClients(graph).carrying.contains(7)) << c.name;
  }
}

// A verdict is spared only where it would add no client to what was seen:
// each case is checked against the verdict itself.
TEST(PipeWireGraph, AVerdictIsSparedOnlyWhereItWouldAddNothing) {
  const auto recording = [] {
    Graph graph = withDevices();
    graph.clients[7] = client("700");
    graph.nodes[30] = node(7, "Stream/Input/Audio");
    graph.links[40] = {kMicrophone, 30};
    graph.clients[8] = client("800");
    graph.nodes[31] = node(8, "Stream/Output/Audio");
    graph.links[41] = {31, kSpeaker};
    return graph;
  };
  using Ids = std::set<std::uint32_t>;
  struct Case {
    const char* name;
    Graph graph;
    Ids carrying;
    Ids receiving;
    bool mayAdd;
  };
  std::vector<Case> cases;
  cases.push_back({"every flow seen", recording(), {7, 8}, {7}, false});
  cases.push_back({"a player not yet seen", recording(), {7}, {7}, true});
  cases.push_back(
      {"a recorder not yet receiving", recording(), {7, 8}, {}, true});
  {
    Graph graph = recording();
    graph.links.erase(40);
    graph.nodes[32] = node(7, "Video/Source");  // no entry of its own
    cases.push_back(
        {"a running node no link enters", graph, {7, 8}, {}, false});
  }
  {
    Graph graph = recording();
    graph.nodes[30].state = NodeState::kOther;
    cases.push_back(
        {"a linked node that does not run", graph, {7, 8}, {}, false});
  }
  {
    Graph graph = recording();
    graph.links.erase(40);
    graph.nodes[32] = node(7, "Audio/Source");
    graph.nodes[32].linkGroup = "loop";
    graph.nodes[30].linkGroup = "loop";
    graph.links[42] = {kMicrophone, 32};
    cases.push_back(
        {"a node fed by a mate in its link group", graph, {7, 8}, {}, true});
  }
  {
    Graph graph = recording();
    graph.devices[5] = 9;
    graph.clients[9] = client("900");
    graph.nodes[33] = node(9, "Audio/Sink");
    graph.nodes[33].deviceId = 5;
    cases.push_back({"a device node not yet seen, fed by nothing",
                     graph,
                     {7, 8},
                     {7},
                     false});
    graph.links[43] = {kMicrophone, 33};
    cases.push_back(
        {"a device node not yet seen, linked", graph, {7, 8}, {7}, true});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(verdictMayAdd(c.graph, c.carrying, c.receiving), c.mayAdd)
        << c.name;
    const ClientVerdicts verdicts = judgeClients(c.graph);
    const bool adds = !std::ranges::includes(c.carrying, verdicts.carrying) ||
                      !std::ranges::includes(c.receiving, verdicts.receiving);
    if (adds) {
      EXPECT_TRUE(c.mayAdd) << c.name << ": the verdict adds a client";
    }
  }
}

// The PulseAudio server before its first client is known by its listener,
// so that the meter that is its first client is not taken for a recorder.
TEST(PipeWireGraph, TheFirstPulseClientsStreamsMayBeMeters) {
  constexpr std::int32_t kStarting = 950;
  Graph graph = withDevices();
  graph.clients[3] = client("950");  // the server's own connection
  FakeFacts facts;
  facts.listener = kStarting;
  graphProcesses(graph, facts);
  EXPECT_EQ(graph.pulseServer, kStarting);
  graph.clients[7] = client("950", "4242");
  graph.nodes[30] = node(7, "Stream/Input/Audio");
  graph.nodes[30].formatRate = 25;
  graph.links[40] = {kMicrophone, 30};
  EXPECT_EQ(judgeClients(graph).receiving, std::set<std::uint32_t>{});
}

TEST(PipeWireGraph, OneEntryPerProcessInOrderOfItsLowestClient) {
  Graph graph = withDevices();
  graph.clients[9] = client("300", "", "org.example.Second");
  graph.clients[5] = client("100");
  graph.clients[7] = client("300", "", "org.example.First");
  graph.clients[11] = client("100", "", "org.example.Late");
  graph.nodes[30] = node(9, "Stream/Input/Audio");  // records
  graph.nodes[31] = node(7, "Stream/Output/Audio");
  graph.nodes[32] = node(5, "Stream/Output/Audio");
  graph.nodes[33] = node(11, "Stream/Output/Audio");
  graph.links[40] = {kMicrophone, 30};
  FakeFacts facts;
  EXPECT_EQ(graphProcesses(graph, facts),
            (std::vector<GraphProcess>{{5, 100, "org.example.Late", false},
                                       {7, 300, "org.example.First", true}}));
}

TEST(PipeWireGraph, IdentityIsWorkedOutOnceAfterTheInfoArrives) {
  Graph graph;
  graph.clients[7] = client("900", "4243");
  graph.clients[7].infoArrived = false;
  graph.nodes[30] = node(7, "Stream/Input/Audio");
  FakeFacts facts;
  facts.connected = {4243};
  EXPECT_TRUE(graphProcesses(graph, facts).empty()) << "pending";
  // Only the server is looked for while it is not known, among every
  // client's process.
  EXPECT_EQ(facts.serverSearches,
            std::vector<std::vector<std::int32_t>>{{kPulsePid}});
  EXPECT_EQ(facts.calls, 1);

  graph.clients[7].infoArrived = true;
  graph.clients[8] = client("900", "4244");  // a second, in the same report
  graph.nodes[31] = node(8, "Stream/Input/Audio");
  facts.connected = {4243, 4244};
  EXPECT_EQ(graphProcesses(graph, facts).at(0).pid, 4243);
  // The server is searched for once, among the pending clients' processes.
  EXPECT_EQ(facts.serverSearches,
            (std::vector<std::vector<std::int32_t>>{{kPulsePid}, {kPulsePid}}));
  const ClientIdentity identity = *graph.clients[7].identity;
  // A later claim changes nothing: the connection's peer is the same, and
  // no identity is worked out again.
  graph.clients[7].processId = "1";
  EXPECT_EQ(graphProcesses(graph, facts).at(0).pid, 4243);
  EXPECT_EQ(*graph.clients[7].identity, identity);
  EXPECT_EQ(facts.serverSearches.size(), 2U);
}

// A confirmed claim is checked at every report: against the process it
// named, and against how many connections that process has.
TEST(PipeWireGraph, PulseClaimsAreCheckedAtEveryReport) {
  const auto pids = [](Graph& graph, FakeFacts& facts) {
    std::vector<std::int32_t> found;
    for (const GraphProcess& p : graphProcesses(graph, facts)) {
      found.push_back(p.pid);
    }
    return found;
  };
  Graph graph = withDevices();
  graph.clients[7] = client("900", "4243");  // the real client
  graph.nodes[30] = node(7, "Stream/Input/Audio");
  graph.links[40] = {kMicrophone, 30};
  FakeFacts facts;
  facts.connected = {4243};
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{4243});

  // The process it claims has an idle context of its own, with no node:
  // two claims, one connection, and the recorder frames nobody.
  graph.clients[9] = client("900", "4243");
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{kPulsePid});
  graph.clients[9].infoArrived = false;  // its claim not yet known
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{4243});
  graph.clients.erase(9);

  // Another client claims the same pid: two claimants, one connection.
  graph.clients[8] = client("900", "4243");
  graph.nodes[31] = node(8, "Stream/Input/Audio");
  graph.links[41] = {kMicrophone, 31};
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{kPulsePid});
  facts.extraConnections[4243] = 1;  // two connections: two clients of it
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{4243});
  facts.extraConnections.clear();
  graph.clients.erase(8);
  graph.nodes.erase(31);
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{4243});

  // The process exits: its client goes under the server while the report
  // settles (a client closing is gone by then), and its claim is gone for
  // good once the client is still there at the next look, whatever process
  // has that pid later.
  facts.starts[4243] = std::nullopt;
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{kPulsePid});
  EXPECT_TRUE(graph.clients[7].identity->claimStart);
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{kPulsePid});
  EXPECT_FALSE(graph.clients[7].identity->claimStart);
  facts.starts[4243] = 1;
  EXPECT_EQ(pids(graph, facts), std::vector<std::int32_t>{kPulsePid});
}

// A claim of a pid that made no connection: the client may be closing, its
// connection closed by the server already, so the first time it goes under
// the server and is worked out again; the second time it stands.
TEST(PipeWireGraph, AClaimNoConnectionConfirmsIsWorkedOutTwice) {
  Graph graph = withDevices();
  graph.clients[7] = client("900", "4243");
  graph.nodes[30] = node(7, "Stream/Input/Audio");
  graph.links[40] = {kMicrophone, 30};
  FakeFacts facts;
  bool unsettled = false;
  EXPECT_EQ(graphProcesses(graph, facts, {}, &unsettled),
            (std::vector<GraphProcess>{{7, kPulsePid, "", true}}));
  EXPECT_TRUE(unsettled);
  EXPECT_FALSE(graph.clients[7].identity) << "left to work out again";
  // Were it to leave now, its claimant would decide where it is listed.
  EXPECT_EQ(departureOf(graph, 7, graph.clients[7])->process.pid, kPulsePid);
  EXPECT_EQ(departureOf(graph, 7, graph.clients[7])->claimant, 4243);

  EXPECT_EQ(graphProcesses(graph, facts, {}, &unsettled),
            (std::vector<GraphProcess>{{7, kPulsePid, "", true}}));
  EXPECT_FALSE(unsettled);
  ASSERT_TRUE(graph.clients[7].identity);
  EXPECT_EQ(graph.clients[7].identity->pid, kPulsePid);
  EXPECT_FALSE(departureOf(graph, 7, graph.clients[7])->claimant);

  // A claim that is no pid at all stands the first time.
  graph.clients[8] = client("900", "x");
  graph.nodes[31] = node(8, "Stream/Input/Audio");
  graph.links[41] = {kMicrophone, 31};
  graphProcesses(graph, facts, {}, &unsettled);
  EXPECT_FALSE(unsettled);
  EXPECT_TRUE(graph.clients[8].identity);
}

// Socket credentials name whoever connected; the connection may have been
// handed on since. They count while that process holds enough connections.
TEST(PipeWireGraph, NativeClientsCountWhileTheirProcessHoldsTheConnection) {
  struct Case {
    const char* name;
    std::map<std::int32_t, int> held;
    std::optional<std::unordered_map<std::int32_t, int>> open;  // of 800
    std::vector<GraphProcess> processes;
  };
  const std::vector<Case> cases = {
      {"holds both connections",
       {},
       {},
       {{7, 100, "", true}, {9, 4243, "", false}}},
      {"holds one of two: both go to the server",
       {{100, 1}},
       {},
       {{7, kPipeWirePid, "", true}, {9, 4243, "", false}}},
      {"holds one of two, both open at the other end: one handed on",
       {{100, 1}},
       std::unordered_map<std::int32_t, int>{{100, 2}},
       {{7, kPipeWirePid, "", true}, {9, 4243, "", false}}},
      {"holds one of two, the other closed here: both its own",
       {{100, 1}},
       std::unordered_map<std::int32_t, int>{{100, 1}, {0, 3}},
       {{7, 100, "", true}, {9, 4243, "", false}}},
      {"handed on, then exec'd or gone",
       {{100, 0}},
       std::unordered_map<std::int32_t, int>{{100, 1}},
       {{7, kPipeWirePid, "", true}, {9, 4243, "", false}}},
      {"the pulse server handed its connections on: a player under the "
       "PipeWire server is no entry",
       {{kPulsePid, 0}},
       {},
       {{7, 100, "", true}}},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[7] = client("100");
    graph.clients[8] = client("100");
    graph.clients[9] = client("900", "4243");  // relayed
    graph.clients[10] = client("800");         // the server's own
    graph.nodes[30] = node(7, "Stream/Input/Audio");
    graph.nodes[31] = node(8, "Stream/Output/Audio");
    graph.nodes[32] = node(9, "Stream/Output/Audio");
    graph.nodes[33] = node(10, "Audio/Sink");
    graph.links[40] = {kMicrophone, 30};
    FakeFacts facts;
    facts.connected = {4243};
    facts.held = c.held;
    if (c.open) facts.open[kPipeWirePid] = *c.open;
    // The server's own sink, which no input reaches, is no entry either.
    EXPECT_EQ(graphProcesses(graph, facts), c.processes) << c.name;
  }
}

// A native client's pid names the process that was alive when its global
// arrived: a later process with that pid is never it.
TEST(PipeWireGraph, ANativePidNamesOnlyTheProcessThatConnected) {
  using Open = std::optional<std::unordered_map<std::int32_t, int>>;
  using Makers = std::unordered_map<std::int32_t, int>;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> atArrival;
    std::optional<std::uint64_t> now;
    Open open;  // the server's connections open at the other end
    std::optional<std::int32_t> pid;  // nullopt: listed under no one
  };
  const std::vector<Case> cases = {
      {"the same process", 1, 1, {}, 100},
      {"gone since, its pid another's", 1, 2, {}, kPipeWirePid},
      {"gone since", 1, std::nullopt, {}, kPipeWirePid},
      {"already gone when the client arrived",
       std::nullopt,
       1,
       {},
       kPipeWirePid},
      {"gone, its connection closed: going", 1, std::nullopt, Makers{{5, 1}},
       std::nullopt},
      {"gone, its pid another's, its connection closed", 1, 2, Makers{},
       std::nullopt},
      {"gone, a connection it made still open", 1, std::nullopt,
       Makers{{100, 1}}, kPipeWirePid},
      {"gone, one whose maker is gone still open", 1, 2, Makers{{0, 1}},
       kPipeWirePid},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[7] = client("100");
    graph.clients[7].secStart = c.atArrival;
    graph.nodes[30] = node(7, "Stream/Input/Audio");
    graph.links[40] = {kMicrophone, 30};
    FakeFacts facts;
    facts.starts[100] = c.now;
    if (c.open) facts.open[kPipeWirePid] = *c.open;
    std::vector<GraphProcess> expected;
    if (c.pid) expected.push_back({7, *c.pid, "", true});
    EXPECT_EQ(graphProcesses(graph, facts), expected) << c.name;
  }
}

// A server's own nodes, and what is listed under it, make an entry only
// where audio input reaches them: its modules and filters pass its
// clients' audio, and those clients are listed themselves.
TEST(PipeWireGraph, AServerIsAnEntryOnlyWhereInputReachesIt) {
  struct Case {
    const char* name;
    const char* secPid;
    bool fed;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"the PulseAudio server's loopback from the microphone", "900", true,
       true},
      {"the PulseAudio server's null sink, nothing from the microphone", "900",
       false, false},
      {"the PipeWire server's filter fed by the microphone", "800", true, true},
      {"the PipeWire server's filter, no input", "800", false, false},
      {"a client's own sink, no input", "700", false, true},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[7] = client(c.secPid);
    graph.nodes[30] = node(7, "Audio/Sink");
    if (c.fed) graph.links[40] = {kMicrophone, 30};
    FakeFacts facts;
    EXPECT_EQ(graphProcesses(graph, facts).size(), c.listed ? 1U : 0U)
        << c.name;
  }
}

TEST(PipeWireGraph, AppIdPrefersPortalThenClientThenNode) {
  struct Case {
    const char* name;
    GraphClient client;
    const char* nodeAppId;
    std::string appId;
  };
  const std::vector<Case> cases = {
      {"portal, set by the access module for a sandbox",
       client("1", "", "org.client", "org.portal.App", "flatpak"), "org.node",
       "org.portal.App"},
      {"portal, added by an unrestricted client itself",
       client("1", "", "org.client", "org.portal.App"), "org.node",
       "org.client"},
      {"portal, of a client of the pulse server, which it may override",
       client("900", "", "org.client", "org.portal.App", "flatpak"), "org.node",
       "org.client"},
      {"client", client("1", "", "org.client"), "org.node", "org.client"},
      {"node", client("1"), "org.node", "org.node"},
      {"none", client("1"), "", ""},
  };
  for (const Case& c : cases) {
    Graph graph = withDevices();
    graph.clients[7] = c.client;
    GraphNode video = node(7, "Stream/Output/Video");
    video.appId = "org.video";  // carries no audio: never used
    graph.nodes[8] = video;
    GraphNode audio = node(7, "Stream/Input/Audio");
    audio.appId = c.nodeAppId;
    graph.nodes[9] = audio;
    graph.links[40] = {kMicrophone, 9};
    FakeFacts facts;
    EXPECT_EQ(graphProcesses(graph, facts).at(0).bundleId, c.appId) << c.name;
  }
}

TEST(PipeWireGraph, LongAppIdsAreCutAtACharacterBoundary) {
  const std::string ascii(2000, 'a');
  std::string accented(1023, 'a');
  accented += "\xC3\xA9";  // é across the limit
  std::string fourBytes(1022, 'a');
  fourBytes += "\xF0\x9F\x8E\xA4";  // a four-byte character across it
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"short", "org.example", 11},
      {"exactly the limit", std::string(1024, 'a'), 1024},
      {"ASCII", ascii, 1024},
      {"two-byte character", accented, 1023},
      {"four-byte character", fourBytes, 1022},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clipUtf8(c.text, kMaxAppIdBytes).size(), c.length) << c.name;
  }
  Graph graph;
  graph.clients[7] = client("1", "", ascii.c_str());
  graph.nodes[9] = node(7, "Stream/Output/Audio");
  FakeFacts facts;
  EXPECT_EQ(graphProcesses(graph, facts).at(0).bundleId.size(), 1024U);
}

TEST(PipeWireGraph, NumbersReadAsPipeWireWritesThem) {
  EXPECT_TRUE(parseBool("true"));
  EXPECT_TRUE(parseBool("1"));
  for (const char* no : {"false", "0", "", "yes", "TRUE", "10"}) {
    EXPECT_FALSE(parseBool(no)) << no;
  }
  EXPECT_FALSE(parseBool(nullptr));
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> pids =
      {{"4242", 4242},       {"2147483647", 2147483647},  {"0", std::nullopt},
       {"-4", std::nullopt}, {"12x", std::nullopt},       {" 12", std::nullopt},
       {"", std::nullopt},   {"2147483648", std::nullopt}};
  for (const auto& [text, pid] : pids) EXPECT_EQ(parsePid(text), pid) << text;
}

}  // namespace
}  // namespace census
