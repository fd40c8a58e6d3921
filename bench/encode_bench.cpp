// Records per second of the JSON encoding that every report goes through:
// one record as the folding mode sends it alone, and a folded record whose
// message is many repeats joined (about 4000 bytes, under the default
// 10000-byte limit). AppendJSON writes into a string kept between records,
// as the send loop does; EncodeJSON builds a fresh string each time.
#include <benchmark/benchmark.h>

#include <string>

#include "apimodel/eventlog/event.h"
#include "bench/typical_record.h"

namespace {

using namespace twk;

// The typical record with the fields a report can carry besides.
eventlog::EventLogMessage SingleRecord() {
  eventlog::EventLogMessage m = bench::TypicalRecord();
  m.LegacySourceName = "sshd";
  m.RecordID = 1234567;
  return m;
}

// The same record after folding: distinct messages joined with "; " up to
// about 4000 bytes, and the repeats counted.
eventlog::EventLogMessage FoldedRecord() {
  eventlog::EventLogMessage m = SingleRecord();
  const std::string one = m.Message;
  std::string joined;
  for (int i = 0; joined.size() < 4000; ++i) {
    if (i) joined += "; ";
    joined += one + " id=" + std::to_string(i);
  }
  m.Message = std::move(joined);
  m.Duplications = 24;
  return m;
}

const eventlog::EventLogMessage& Record(int64_t folded) {
  static const eventlog::EventLogMessage single = SingleRecord(), fold = FoldedRecord();
  return folded ? fold : single;
}

void BM_AppendJSON(benchmark::State& state) {
  const eventlog::EventLogMessage& m = Record(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = eventlog::AppendJSON(out, m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AppendJSON)->ArgName("folded")->Arg(0)->Arg(1);

void BM_EncodeJSON(benchmark::State& state) {
  const eventlog::EventLogMessage& m = Record(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = eventlog::EncodeJSON(m);
    benchmark::DoNotOptimize(out);
    bytes = out ? out->size() : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeJSON)->ArgName("folded")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
