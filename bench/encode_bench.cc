// Our writer against RapidJSON's Writer on the same snapshots. RapidJSON
// writes "/" unescaped and does not check UTF-8, so it does a little less
// work than the exact form asks of ours.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/fixtures.h"
#include "snapshot/json_line.h"

namespace census {
namespace {

// The snapshot is built once, before the loop, so the timing covers encoding alone; one encoder
// serves all passes.
void ours(benchmark::State& state) {
  const Snapshot snapshot =
      snapshotOf(static_cast<std::int32_t>(state.range(0)));
  JsonLineEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const std::string& line = encoder.encodeLine(snapshot);
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  // The snapshot never changes, so the length of the last line times the number of passes gives
  // the total bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

void rapidjsonWriter(benchmark::State& state) {
  const Snapshot snapshot =
      snapshotOf(static_cast<std::int32_t>(state.range(0)));
  rapidjson::StringBuffer buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    // Drops the text of the previous pass; without this the lines would pile up and GetSize would
    // count them all.
    buffer.Clear();
    // A writer remembers its nesting and that a root was written, so each line starts with a fresh
    // one.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("supported");
    writer.Bool(snapshot.supported);
    writer.Key("processes");
    writer.StartArray();
    for (const AudioProcess& p : snapshot.processes) {
      writer.StartObject();
      writer.Key("pid");
      writer.Int(p.pid);
      writer.Key("bundleId");
      // The explicit length spares a search for the terminator and keeps a zero byte inside the
      // text.
      writer.String(p.bundleId.data(),
                    static_cast<rapidjson::SizeType>(p.bundleId.size()));
      writer.Key("path");
      writer.String(p.path.data(),
                    static_cast<rapidjson::SizeType>(p.path.size()));
      writer.Key("isRunningInput");
      writer.Bool(p.isRunningInput);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    // Goes straight into the buffer because the newline lies outside the JSON value; it counts
    // towards the bytes, as it does in our line.
    buffer.Put('\n');
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

// Both run at the same sizes so the rows pair up; size 0 shows the fixed cost of a line without
// processes.
BENCHMARK(ours)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(rapidjsonWriter)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace census

BENCHMARK_MAIN();
