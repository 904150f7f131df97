// The latch's verdict on a graph of N streaming clients (half recording
// from the microphone, half playing to the speaker): the whole verdict,
// and the walk that tells whether one would add anything once every flow
// is known, as it is while streams only go idle and run again.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>

#include "census/linux/pipewire_graph.h"

namespace census {
namespace {

constexpr std::uint32_t kMicrophone = 1;
constexpr std::uint32_t kSpeaker = 2;

GraphNode streamNode(std::uint32_t client, const char* mediaClass) {
  GraphNode node;
  node.clientId = client;
  node.mediaClass = mediaClass;
  node.state = NodeState::kRunning;
  node.inputPorts = 1;
  node.outputPorts = 1;
  node.serial = 1;
  return node;
}

Graph streamingGraph(std::uint32_t clients) {
  Graph graph;
  graph.nodes[kMicrophone].mediaClass = "Audio/Source";
  graph.nodes[kMicrophone].state = NodeState::kRunning;
  graph.nodes[kSpeaker].mediaClass = "Audio/Sink";
  graph.nodes[kSpeaker].state = NodeState::kRunning;
  std::uint32_t next = 100;
  for (std::uint32_t i = 0; i < clients; ++i) {
    const std::uint32_t client = next++;
    const std::uint32_t node = next++;
    graph.clients[client].secPid = "700";
    graph.clients[client].serial = 10 + i;
    const bool records = i % 2 == 0;
    graph.nodes[node] = streamNode(
        client, records ? "Stream/Input/Audio" : "Stream/Output/Audio");
    graph.links[next++] =
        records ? GraphLink(kMicrophone, node) : GraphLink(node, kSpeaker);
  }
  return graph;
}

void wholeVerdict(benchmark::State& state) {
  const Graph graph =
      streamingGraph(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    ClientVerdicts verdicts = judgeClients(graph);
    benchmark::DoNotOptimize(verdicts);
  }
}
BENCHMARK(wholeVerdict)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void sparedVerdict(benchmark::State& state) {
  const Graph graph =
      streamingGraph(static_cast<std::uint32_t>(state.range(0)));
  const ClientVerdicts seen = judgeClients(graph);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    bool mayAdd = verdictMayAdd(graph, seen.carrying, seen.receiving);
    benchmark::DoNotOptimize(mayAdd);
  }
}
BENCHMARK(sparedVerdict)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace census

BENCHMARK_MAIN();
