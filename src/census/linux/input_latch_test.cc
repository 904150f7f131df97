/*
 * Checks the latch against small hand-built graphs in which a microphone may feed one recorder.
 * The tests play the part of the event loop: they mark a change, have a graph judged, and then
 * take a report on a graph that may already look different. What a report still says about the
 * earlier graph is what the latch remembered. Process start times come from a fixed rule, so the
 * expected entries can be worked out by hand.
 */
#include "census/linux/input_latch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "census/linux/graph_test_support.h"

namespace census {
namespace {

// The ids are arbitrary but must stay distinct among nodes, since they are the keys of the graph's
// maps.
constexpr std::uint32_t kMicrophone = 20;
constexpr std::uint32_t kRecorder = 7;    // client
constexpr std::uint32_t kRecording = 30;  // its node
constexpr std::int32_t kPulsePid = 900;
constexpr std::int32_t kExitedPid = 666;

// Every process lives and started at 1000 + its pid, but kExitedPid.
std::optional<std::uint64_t> startTime(std::int32_t pid) {
  if (pid == kExitedPid) return std::nullopt;
  // Pid 700 gives 1700, which is the start the recorder graph stores for its client, so the two
  // agree unless a test changes one.
  return 1000 + pid;
}

// A microphone linked to a recorder's node, as `change` leaves it.
Graph recorderGraph(const std::function<void(GraphNode&)>& change = {}) {
  Graph graph;
  graph.pulseServer = kPulsePid;
  graph.nodes[kMicrophone] = node(std::nullopt, "Audio/Source");
  graph.clients[kRecorder].secPid = "700";
  graph.clients[kRecorder].secStart = 1700;
  graph.clients[kRecorder].infoArrived = true;
  graph.nodes[kRecording] = node(kRecorder, "Stream/Input/Audio");
  // The default argument is an empty function, and calling one throws.
  if (change) change(graph.nodes[kRecording]);
  graph.links[40] = {kMicrophone, kRecording};
  return graph;
}

// Stands for a node that is still there and linked but no longer running, so the flow ends without
// any object going away.
void paused(GraphNode& n) { n.state = NodeState::kOther; }

TEST(InputLatch, JudgesOnlyAfterAChangeThatMayStartAFlow) {
  const Graph idle = recorderGraph(paused);
  const Graph recording = recorderGraph();
  InputLatch latch(startTime);
  // Clears the dirty flag and latches nothing, so the judge call below returns before it looks at
  // the recording graph.
  latch.take(idle);
  latch.judge(recording);
  EXPECT_EQ(latch.take(idle).receiving, std::set<std::uint32_t>{});
  latch.flowMayStart();
  latch.judge(recording);
  // The report is taken on the idle graph, so the recorder's id can come only from the judged
  // moment before it.
  EXPECT_EQ(latch.take(idle).receiving, std::set<std::uint32_t>{kRecorder});
}

// Between two reports the graph goes through `moments`, each judged after a
// change; `took` is the graph when the first report was taken. Whether the
// second report counts the recorder as receiving input, and the third.
TEST(InputLatch, KeepsWhatItSawAtAnyMomentSinceTheLastReport) {
  // A native node counts while its format is pending, whereas a relayed one waits: in the cases
  // below a rate of 25 then proves a meter and 48000 a recorder.
  const auto pending = [](GraphNode& n) { n.formatPending = true; };
  const auto relayed = [](std::int32_t rate, bool pendingFormat) {
    return [=](GraphNode& n) {
      n.formatRate = rate;
      n.formatPending = pendingFormat;
    };
  };
  struct Case {
    const char* name;
    Graph took;
    std::vector<Graph> moments;
    bool relayedRecorder;
    bool second;
    bool third;
  };
  // In the first case the recording is seen by the opening report itself. That verdict seeds the
  // next interval, so the second report counts it although the node was paused before any judging,
  // and the third does not.
  const std::vector<Case> cases = {
      {"recording at a report, paused just after",
       recorderGraph(),
       {recorderGraph(paused)},
       false,
       true,
       false},
      {"a burst between reports",
       recorderGraph(paused),
       {recorderGraph(), recorderGraph(paused)},
       false,
       true,
       false},
      {"idle throughout", recorderGraph(paused), {}, false, false, false},
      {"a native node whose format has not arrived",
       recorderGraph(paused),
       {recorderGraph(pending), recorderGraph(paused)},
       false,
       true,
       false},
      {"a relayed stream waits for its format: a meter",
       recorderGraph(paused),
       {recorderGraph(relayed(0, true)), recorderGraph(relayed(25, false)),
        recorderGraph(paused)},
       true,
       false,
       false},
      {"a relayed stream waits for its format: a recorder",
       recorderGraph(paused),
       {recorderGraph(relayed(0, true)), recorderGraph(relayed(48000, false))},
       true,
       true,
       true},
  };
  // Taken by value because the graphs are altered below before use.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const auto asRelayed = [&](Graph& graph) {
      // The credentials then name pid 900, the graph's pulse server, which is what makes the
      // recorder a relayed client.
      if (c.relayedRecorder) graph.clients[kRecorder].secPid = "900";
    };
    asRelayed(c.took);
    InputLatch latch(startTime);
    latch.take(c.took);
    // With no moments, both later reports see the graph the first one was taken on.
    Graph last = c.took;
    for (Graph& moment : c.moments) {
      asRelayed(moment);
      latch.flowMayStart();
      latch.judge(moment);
      last = moment;
    }
    EXPECT_EQ(latch.take(last).receiving.contains(kRecorder), c.second);
    // The same graph again: the id survives only if that graph still shows the flow, as in the
    // case that ends at rate 48000.
    EXPECT_EQ(latch.take(last).receiving.contains(kRecorder), c.third);
  }
}

TEST(InputLatch, AClientThatLeavesIsKeptAsItsProcess) {
  GraphClient resolved;
  resolved.secPid = "900";
  // The credentials point at the server, but the confirmed identity gives pid 701 with start 1701,
  // and the entry must use those.
  resolved.identity = ClientIdentity{701, true, 1701};
  resolved.lastBundleId = "org.example.Recorder";
  GraphClient exited;
  exited.secPid = "666";
  GraphClient unconfirmed;  // relayed, gone before a report confirmed it
  unconfirmed.secPid = "900";
  unconfirmed.secStart = 1900;
  unconfirmed.processId = "702";
  GraphClient reused = recorderGraph().clients[kRecorder];
  // The pid 700 is alive with start 1700, so this mismatch alone must keep the client out.
  reused.secStart = 1699;  // the process that connected was another
  GraphClient unconfirmedExited = unconfirmed;
  // The server, pid 900, still lives, so the entry can be refused only on account of the claimant.
  unconfirmedExited.processId = "666";
  struct Case {
    const char* name;
    Graph before;  // judged while the client was there
    GraphClient client;
    std::vector<DepartedProcess> departed;
  };
  Graph player = recorderGraph();
  // Without the link the node still carries audio but receives no input, so the client is kept
  // with a false verdict.
  player.links.clear();
  const std::vector<Case> cases = {
      {"a recorder, pid from its credentials",
       recorderGraph(),
       recorderGraph().clients[kRecorder],
       {{kRecorder, 700, 1700, "", true}}},
      {"a relayed recorder, pid from its confirmed claim, its last bundle id",
       recorderGraph(),
       resolved,
       {{kRecorder, 701, 1701, "org.example.Recorder", true}}},
      {"a player",
       player,
       player.clients[kRecorder],
       {{kRecorder, 700, 1700, "", false}}},
      {"a process that has exited", recorderGraph(), exited, {}},
      {"a later process with the pid that connected",
       recorderGraph(),
       reused,
       {}},
      {"a relayed recorder never confirmed: the server, its claimant alive",
       recorderGraph(),
       unconfirmed,
       {{kRecorder, kPulsePid, 1000 + kPulsePid, "", true, 702, 1702}}},
      {"a relayed recorder never confirmed, its claimant exited",
       recorderGraph(),
       unconfirmedExited,
       {}},
      {"a client that never had a node carrying audio",
       Graph{},
       recorderGraph().clients[kRecorder],
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputLatch latch(startTime);
    latch.flowMayStart();
    latch.judge(c.before);
    // The client passed here may differ from the one in the judged graph, so a case can vary the
    // identity while the verdict stays the same.
    latch.clientLeaving(c.before, kRecorder, c.client);
    Graph after = c.before;
    after.clients.erase(kRecorder);
    // The link is left in place, so the recorder cases also take a report on a graph with a link
    // to a node that is gone.
    after.nodes.erase(kRecording);
    const LatchedInput taken = latch.take(after);
    EXPECT_EQ(taken.departed, c.departed);
    EXPECT_FALSE(taken.receiving.contains(kRecorder));
    // Gone for the report after.
    EXPECT_EQ(latch.take(after).departed, std::vector<DepartedProcess>{});
  }
}

TEST(InputLatch, ANewConnectionKeepsEveryClientThatCountedAsAProcess) {
  Graph graph = recorderGraph();
  graph.clients[8].secPid = "800";  // no node: not kept
  InputLatch latch(startTime);
  latch.flowMayStart();
  latch.judge(graph);
  const LatchedInput kept = latch.keptForNewConnection(graph);
  EXPECT_EQ(kept.departed,
            (std::vector<DepartedProcess>{{kRecorder, 700, 1700, "", true}}));
  // Empties the latch, so the entries found after the restore cannot be left over from before.
  latch.clear();
  latch.restore(kept);
  EXPECT_EQ(latch.take(Graph{}).departed, kept.departed);
  // Cleared means nothing waits to be judged either.
  latch.flowMayStart();
  // Drops the pending change as well, so the judge call does nothing even though the graph shows a
  // recording.
  latch.clear();
  latch.judge(graph);
  EXPECT_EQ(latch.take(Graph{}).receiving, std::set<std::uint32_t>{});
}

}  // namespace
}  // namespace census
