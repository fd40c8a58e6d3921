// Records per second through the folding table, as the delivery task feeds
// it in folding mode: batches of 25 records of the end-to-end stream's
// shape (ten rules' identities, a message of about 150 bytes, one in five
// repeating an earlier text), each entry leaving once its joined messages
// reach the length limit. Sent records are counted and dropped, so the
// figure is the table's own cost: the identity lookup, the search of the
// gathered messages, the joins and the frees.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/handler/folding.h"

namespace {

using namespace twk;

struct Identity {
  const char* source;
  int32_t facility;
  int32_t severity;
  const char* channel;
};
constexpr Identity kIdentities[] = {{"sshd", 4, 3, "security/authorization messages"},
                                    {"sshd", 4, 5, "security/authorization messages"},
                                    {"kernel", 0, 1, "kernel messages"},
                                    {"cron", 9, 6, "clock daemon"},
                                    {"postfix", 2, 4, "mail system"},
                                    {"nginx", 1, 5, "user-level messages"},
                                    {"dbus", 3, 4, "system daemons"},
                                    {"sudo", 10, 6, "security/authorization messages"},
                                    {"ntpd", 12, 6, "NTP subsystem"},
                                    {"app", 16, 2, "local use 0 (local0)"},
                                    {"app", 16, 3, "local use 0 (local0)"},
                                    {"web", 18, 3, "local use 2 (local2)"}};
constexpr const char* kWords[] = {"connection", "from", "accepted", "closed", "request", "timeout", "session",
                                  "opened",     "user", "service",  "device", "queue",   "retry",   "handler"};

// `n` records as the rule walk would make them from the end-to-end stream.
std::vector<eventlog::EventLogMessage> Stream(size_t n) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  };
  std::vector<eventlog::EventLogMessage> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = next();
    const size_t pick = (r >> 8) % std::size(kIdentities);
    const Identity& id = kIdentities[pick];
    eventlog::EventLogMessage m;
    m.Hostname = "bench-host";
    m.Source = id.source;
    m.Channel = id.channel;
    m.Facility = id.facility;
    m.Severity = id.severity;
    m.OriginID = "bench-" + std::to_string(pick % 10);
    const size_t text_id = (r >> 16) % 5 == 0 ? i / 1000 : i;
    m.Message = "event id=" + std::to_string(text_id);
    for (int w = 0; w < 7; ++w) m.Message += std::string(" ") + kWords[(r >> (w * 3)) % std::size(kWords)];
    m.Message += " lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt";
    // Half a millisecond apart: within the timer's period, so that repeats fold.
    m.CreatedAt = utils::Time{1797307200 + static_cast<int64_t>(i / 2000), static_cast<int32_t>(i % 2000) * 500'000, 0};
    out.push_back(std::move(m));
  }
  return out;
}

void BM_Fold(benchmark::State& state) {
  constexpr size_t kRecords = 20'000, kBatch = 25;
  const std::vector<eventlog::EventLogMessage> stream = Stream(kRecords);
  int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<eventlog::EventLogMessage> records = stream;
    state.ResumeTiming();
    model::Counters stats;
    handler::eventPull pull(
        handler::FoldingSettings{}, stats, [&](eventlog::EventLogMessage) { ++sent; }, logger::Get(), "bench");
    for (size_t at = 0; at < records.size(); at += kBatch)
      pull.addEvents(std::span(records).subspan(at, std::min(kBatch, records.size() - at)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
  state.counters["sent_per_run"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Fold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
