/*
 * Checks the graph rules on small graphs filled in by hand, so no audio server is needed. The
 * table-driven tests build a fresh graph for each row, so no row sees another's nodes, and print
 * the row's name when it fails. The lookups that take a client id are also tried on an empty
 * graph, where they must give nullopt.
 */
#include "census/pipewire_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace census {
namespace {

// Running by default, so that a test expecting false for another reason is not satisfied by an
// idle node.
GraphNode stream(std::uint32_t client, const char* mediaClass,
                 NodeState state = NodeState::kRunning) {
  GraphNode node;
  node.clientId = client;
  node.mediaClass = mediaClass;
  node.state = state;
  return node;
}

TEST(PipeWireGraph, ListsClientsWithAnAudioStreamInIdOrder) {
  Graph graph;
  // Inserted out of order on purpose. Only 31 and 40 qualify: 35 owns just a video stream, 50 a
  // sink, 60 nothing, and 99 owns a capture stream but has no client entry.
  graph.clients = {{40, {}}, {31, {}}, {35, {}}, {50, {}}, {60, {}}};
  graph.nodes[70] = stream(40, kCaptureStreamClass);
  graph.nodes[71] = stream(31, kPlaybackStreamClass);
  graph.nodes[72] = stream(31, kCaptureStreamClass);  // two streams, one entry
  graph.nodes[73] = stream(35, "Stream/Output/Video");
  graph.nodes[74] = stream(50, kSinkClass);
  graph.nodes[75] = stream(99, kCaptureStreamClass);  // owner not (yet) known
  GraphNode orphan;
  orphan.mediaClass = kCaptureStreamClass;
  graph.nodes[76] = orphan;
  EXPECT_EQ(audioClientIds(graph), (std::vector<std::uint32_t>{31, 40}));
}

// The pulse rows carry a verified pid, 900, beside the claimed one, so reading the wrong field
// shows up as 900 instead of 4243 or nullopt.
TEST(PipeWireGraph, PidIsTheVerifiedOneExceptBehindThePulseServer) {
  struct Case {
    const char* name;
    GraphClient client;
    std::optional<std::int32_t> pid;
  };
  // The last rows probe the parser: 2147483647 is the largest 32-bit signed value and one more
  // overflows, "12x" leaves a character unread, and from_chars does not skip the space in " 12".
  const std::vector<Case> cases = {
      {"native: verified pid wins", {"4242", "1", "", "", ""}, 4242},
      {"native: self-reported pid ignored",
       {"", "77", "", "", ""},
       std::nullopt},
      {"pulse: self-reported pid",
       {"900", "4243", kPulseServerApi, "", ""},
       4243},
      {"pulse without pid", {"900", "", kPulseServerApi, "", ""}, std::nullopt},
      {"other api uses the verified pid",
       {"901", "5", "pipewire-jack", "", ""},
       901},
      {"zero", {"0", "", "", "", ""}, std::nullopt},
      {"negative", {"-4", "", "", "", ""}, std::nullopt},
      {"trailing junk", {"12x", "", "", "", ""}, std::nullopt},
      {"too large", {"2147483648", "", "", "", ""}, std::nullopt},
      {"largest", {"2147483647", "", "", "", ""}, 2147483647},
      {"leading space", {" 12", "", "", "", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    Graph graph;
    graph.clients[7] = c.client;
    EXPECT_EQ(clientPid(graph, 7), c.pid) << c.name;
  }
  EXPECT_EQ(clientPid(Graph{}, 7), std::nullopt) << "vanished client";
}

// Going down the table, each row empties the source that won the row before, so the next one in
// line must answer.
TEST(PipeWireGraph, AppIdPrefersPortalThenClientThenStream) {
  struct Case {
    const char* name;
    std::string portal, client, streamAppId;
    std::optional<std::string> appId;
  };
  const std::vector<Case> cases = {
      {"portal", "org.portal.App", "org.client", "org.node", "org.portal.App"},
      {"client", "", "org.client", "org.node", "org.client"},
      {"stream", "", "", "org.node", "org.node"},
      {"none", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Graph graph;
    graph.clients[7] = {"1", "", "", c.portal, c.client};
    // Node 8 comes before node 9 in the map, so the lookup meets the video stream first and has to
    // pass it over by its class. In the row "none" its id is the only one in the graph, and the
    // result must still be nullopt.
    GraphNode video = stream(7, "Stream/Output/Video");
    video.appId = "org.video";  // not an audio stream: never used
    graph.nodes[8] = video;
    GraphNode node = stream(7, kPlaybackStreamClass);
    node.appId = c.streamAppId;
    graph.nodes[9] = node;
    EXPECT_EQ(clientAppId(graph, 7), c.appId) << c.name;
  }
  EXPECT_EQ(clientAppId(Graph{}, 7), std::nullopt) << "vanished client";
}

TEST(PipeWireGraph, RunningInputIsARunningCaptureOfAnInput) {
  constexpr std::uint32_t kSource = 20;
  constexpr std::uint32_t kSink = 21;
  struct Case {
    const char* name;
    GraphNode node;
    std::uint32_t linkedFrom;  // 0: not linked
    bool running;
  };
  // The meter is running and linked from the source, so only its monitor flag can make the answer
  // false.
  GraphNode meter = stream(7, kCaptureStreamClass);
  meter.monitor = true;
  // This one is left unlinked in its row, so the property alone must settle it, without help from
  // the link search.
  GraphNode sinkCapture = stream(7, kCaptureStreamClass);
  sinkCapture.captureSink = true;
  const std::vector<Case> cases = {
      {"running capture of a source", stream(7, kCaptureStreamClass), kSource,
       true},
      {"running capture, not linked yet", stream(7, kCaptureStreamClass), 0,
       true},
      {"paused capture", stream(7, kCaptureStreamClass, NodeState::kOther),
       kSource, false},
      {"level meter", meter, kSource, false},
      {"recording of an output by property", sinkCapture, 0, false},
      {"recording of an output by link", stream(7, kCaptureStreamClass), kSink,
       false},
      {"playback", stream(7, kPlaybackStreamClass), 0, false},
      {"someone else's capture", stream(8, kCaptureStreamClass), kSource,
       false},
  };
  for (const Case& c : cases) {
    Graph graph;
    graph.clients[7] = {"1", "", "", "", ""};
    // Client 7 exists in every row, so a capture owned by client 8 must give false for it, not
    // nullopt.
    graph.clients[8] = {"2", "", "", "", ""};
    graph.nodes[kSource] = {std::nullopt, "Audio/Source", "",
                            false,        false,          NodeState::kRunning};
    graph.nodes[kSink] = {std::nullopt, kSinkClass, "",
                          false,        false,      NodeState::kRunning};
    graph.nodes[30] = c.node;
    // The link runs from the chosen node into node 30. From node 21, a sink, it turns the capture
    // into a recording of an output; from node 20 it does not.
    if (c.linkedFrom != 0) graph.links[40] = {c.linkedFrom, 30};
    EXPECT_EQ(clientRunningInput(graph, 7), c.running) << c.name;
  }
  EXPECT_EQ(clientRunningInput(Graph{}, 7), std::nullopt) << "vanished client";
}

// Nodes are visited by id: 30 is an idle capture and 31 a playback, so the search must go on past
// both to reach 32.
TEST(PipeWireGraph, OneRunningInputAmongIdleStreamsIsEnough) {
  Graph graph;
  graph.clients[7] = {"1", "", "", "", ""};
  graph.nodes[30] = stream(7, kCaptureStreamClass, NodeState::kOther);
  graph.nodes[31] = stream(7, kPlaybackStreamClass);
  graph.nodes[32] = stream(7, kCaptureStreamClass);
  EXPECT_EQ(clientRunningInput(graph, 7), true);
}

// The whole string has to match, case included: "10" only starts like "1", and "TRUE" differs in
// case. A null value reads as false.
TEST(PipeWireGraph, BooleansReadAsPipeWireReadsThem) {
  EXPECT_TRUE(parseBool("true"));
  EXPECT_TRUE(parseBool("1"));
  for (const char* no : {"false", "0", "", "yes", "TRUE", "10"}) {
    EXPECT_FALSE(parseBool(no)) << no;
  }
  EXPECT_FALSE(parseBool(nullptr));
}

}  // namespace
}  // namespace census
