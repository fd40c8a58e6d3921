// Records per second through the hand-over between the reading task and the
// delivery task: the event queue of 100 records, one producer thread putting
// records and one consumer thread popping them, both running flat out, so
// the figure is what the queue itself allows (locking, wake-ups, moves).
//
// The records are built before the timed part; the producer only moves them
// in. In the one-at-a-time form the consumer drops them as it takes them;
// in the batched form it gives them back to the queue, as the process does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "bench/typical_record.h"
#include "lib/runtime/sync/queue.h"

namespace {

using namespace twk;
using Queue = sync::BoundedQueue<eventlog::EventLogMessage>;

constexpr size_t kCapacity = 100;  // the event queue's capacity in the process

std::vector<eventlog::EventLogMessage> MakeRecords(size_t n) {
  return std::vector<eventlog::EventLogMessage>(n, bench::TypicalRecord());
}

// Moves every record of `records` through a fresh queue of kCapacity, with
// `produce` on its own thread and `consume` on the calling one; returns how
// many records the consumer took. A batched form of the queue gets its own
// pair of functions here.
template <class Produce, class Consume>
size_t HandOver(std::vector<eventlog::EventLogMessage>& records, Produce produce, Consume consume) {
  Queue q(kCapacity);
  std::jthread producer([&] {
    produce(q, records);
    q.Close();  // Pop returns nullopt once the queue is closed and empty
  });
  return consume(q);
}

void PutEach(Queue& q, std::vector<eventlog::EventLogMessage>& records) {
  const std::stop_token none;
  for (auto& r : records) q.Put(std::move(r), none);
}

size_t PopEach(Queue& q) {
  const std::stop_token none;
  size_t n = 0;
  while (auto r = q.Pop(none)) {
    benchmark::DoNotOptimize(r->Message.data());
    ++n;
  }
  return n;
}

// The process's own form: the reading task puts without waking the
// delivery task until a batch is queued and publishes when it has read all
// it had (here: at the end); the delivery task takes a quarter of the queue
// per lock and gives the used records back, whose storage the reading task
// takes with its next puts (as in flush mode; folding mode keeps the
// messages and gives nothing back).
void PutBatched(Queue& q, std::vector<eventlog::EventLogMessage>& records) {
  const std::stop_token none;
  for (auto& r : records) q.PutBatchedFrom(r, none);
  q.Publish();
}

size_t PopBatches(Queue& q) {
  const std::stop_token none;
  std::vector<eventlog::EventLogMessage> batch;
  size_t n = 0;
  while (q.PopBatch(batch, kCapacity / 4, none)) {
    for (auto& r : batch) benchmark::DoNotOptimize(r.Message.data());
    n += batch.size();
    q.Recycle(batch);
  }
  return n;
}

template <void (*Produce)(Queue&, std::vector<eventlog::EventLogMessage>&), size_t (*Consume)(Queue&)>
void BM_HandOver(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t taken = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto records = MakeRecords(n);
    state.ResumeTiming();
    taken += HandOver(records, Produce, Consume);
  }
  if (taken != n * state.iterations()) state.SkipWithError("records lost in the hand-over");
  state.SetItemsProcessed(static_cast<int64_t>(taken));
}
// The argument: the records moved through one fresh queue per run.
BENCHMARK(BM_HandOver<PutEach, PopEach>)
    ->Name("BM_HandOverPutPop")
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOver<PutBatched, PopBatches>)
    ->Name("BM_HandOverBatched")
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
