#include "census/linux/input_latch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "census/linux/graph_test_support.h"

namespace census {
namespace {

constexpr std::uint32_t kMicrophone = 20;
constexpr std::uint32_t kRecorder = 7;    // client
constexpr std::uint32_t kRecording = 30;  // its node

// A microphone linked to a recorder's node; `recording` says whether that
// node runs.
Graph recorderGraph(bool recording) {
  Graph graph;
  graph.nodes[kMicrophone] = node(std::nullopt, "Audio/Source");
  graph.clients[kRecorder].secPid = "700";
  graph.clients[kRecorder].infoArrived = true;
  graph.nodes[kRecording] =
      node(kRecorder, "Stream/Input/Audio",
           recording ? NodeState::kRunning : NodeState::kOther);
  graph.links[40] = {kMicrophone, kRecording};
  return graph;
}

GraphClient withPid(std::int32_t pid) {
  GraphClient client;
  client.identity = ClientIdentity{pid, false, std::nullopt};
  return client;
}

TEST(InputLatch, JudgesOnlyAfterAChangeThatMayStartAFlow) {
  const Graph recording = recorderGraph(true);
  InputLatch latch;
  latch.judge(recording);
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{});
  latch.flowMayStart();
  latch.judge(recording);
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{kRecorder});
}

TEST(InputLatch, KeepsWhatItSawUntilTheReportTakesIt) {
  InputLatch latch;
  latch.flowMayStart();
  latch.judge(recorderGraph(true));
  // The recorder pauses before the report: what it did stays latched.
  latch.flowMayStart();
  latch.judge(recorderGraph(false));
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{kRecorder});
  // The next interval starts over.
  latch.judge(recorderGraph(false));
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{});
}

TEST(InputLatch, ALatchedClientThatLeavesIsKeptByItsPid) {
  const struct {
    const char* name;
    bool latched;
    GraphClient client;
    std::set<std::int32_t> pids;
  } cases[] = {
      {"latched, pid known", true, withPid(700), {700}},
      {"latched, pid never worked out", true, GraphClient{}, {}},
      {"not latched", false, withPid(700), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputLatch latch;
    if (c.latched) {
      latch.flowMayStart();
      latch.judge(recorderGraph(true));
    }
    latch.clientLeaving(kRecorder, c.client);
    const LatchedInput taken = latch.take();
    EXPECT_EQ(taken.clients, std::set<std::uint32_t>{});
    EXPECT_EQ(taken.pids, c.pids);
  }
}

TEST(InputLatch, ANewConnectionKeepsTheLatchesByPid) {
  Graph graph = recorderGraph(true);
  graph.clients[kRecorder].identity = ClientIdentity{700, false, std::nullopt};
  InputLatch latch;
  latch.flowMayStart();
  latch.judge(graph);
  latch.clientLeaving(9, withPid(900));  // not latched: nothing
  graph.clients[8] = withPid(800);
  latch.flowMayStart();
  latch.judge(graph);
  const LatchedInput kept = latch.byPid(graph);
  EXPECT_EQ(kept.clients, std::set<std::uint32_t>{});
  EXPECT_EQ(kept.pids, std::set<std::int32_t>{700});

  latch.clear();
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{});
  latch.restore(kept);
  EXPECT_EQ(latch.take().pids, std::set<std::int32_t>{700});
  // Cleared means nothing waits to be judged either.
  latch.flowMayStart();
  latch.clear();
  latch.judge(graph);
  EXPECT_EQ(latch.take().clients, std::set<std::uint32_t>{});
}

}  // namespace
}  // namespace census
