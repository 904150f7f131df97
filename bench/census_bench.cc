// Census and encoding of one report over the fake platform: time per report
// and per object, and how it grows with the number of process objects.
#include <benchmark/benchmark.h>

#include "bench/fixtures.h"
#include "census/census.h"
#include "snapshot/json_line.h"

namespace census {
namespace {

void report(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  FakePlatform fake;
  scriptObjects(fake, count);
  JsonLineEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const std::string& line = encoder.encodeLine(currentSnapshot(fake));
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  if (count > 0) state.SetComplexityN(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
  if (count > 0) {
    state.counters["per_object"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
  }
}
BENCHMARK(report)->Name("report/empty")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(report)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace census

BENCHMARK_MAIN();
