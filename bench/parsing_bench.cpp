// Lines per second of the per-line work of the event processor's task:
// parsing, and parsing plus the rule walk (most lines rejected, as in
// practice). The encoding of records has its own benchmark (bench_encode).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/model/counters.h"
#include "src/services/matcher.h"
#include "src/services/rfc5424.h"
#include "tests/support/run_parts.h"

namespace {

using namespace twk;

// rsyslog-style lines of about 200 bytes: six-digit fractions, two spaces
// before MSG, a spread of facilities, severities and applications.
std::vector<std::string> MakeLines() {
  static const char* kApps[] = {"sshd",          "CRON",       "kernel", "systemd",
                                "postfix/smtpd", "app-daemon", "nginx",  "dbus-daemon"};
  static const char* kTexts[] = {
      "Accepted publickey for alice from 192.0.2.10 port 50022 ssh2: ED25519 SHA256:Zm9vYmFyYmF6cXV4cXV1eA",
      "pam_unix(cron:session): session opened for user root(uid=0) by (uid=0) for the nightly backup job",
      "EXT4-fs (sda1): mounted filesystem with ordered data mode. Quota mode: none. Opts: errors=remount-ro",
      "Started Session 4711 of User alice; unit user-1000.slice has finished starting up, result is done",
      "connect from mail.example.org[198.51.100.7]: TLS established, cipher ECDHE-RSA-AES256-GCM-SHA384",
      "disk /dev/sdb: I/O error, dev sdb, sector 123456 op 0x0:(READ) flags 0x80700 phys_seg 1 prio class 2",
  };
  std::vector<std::string> lines;
  char buf[512];
  for (int i = 0; i < 1024; ++i) {
    const int pri = (i * 37) % 192;
    std::snprintf(buf, sizeof buf, "<%d>1 2026-12-15T04:%02d:%02d.%06d+00:00 vm-prod-web-01 %s %d - -  %s", pri,
                  i / 60 % 60, i % 60, (i * 7919) % 1000000, kApps[i % 8], 1000 + i, kTexts[i % 6]);
    lines.emplace_back(buf);
  }
  return lines;
}

const std::vector<std::string>& Lines() {
  static const auto lines = MakeLines();
  return lines;
}

void BM_Parse(benchmark::State& state) {
  const auto& lines = Lines();
  size_t i = 0, bytes = 0;
  services::rfc5424::Record rec;
  for (auto _ : state) {
    const auto& l = lines[i++ & 1023];
    auto res = services::rfc5424::Parse(l, rec);
    benchmark::DoNotOptimize(res);
    benchmark::DoNotOptimize(rec);
    bytes += l.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Parse);

// Ten syslog rules over different facility/severity sets, one of them with a
// regular-expression filter; about one line in ten is selected.
// With `select_none` the same rules ask for a facility no line has, which
// shows the cost of a rejected line alone.
void InstallRules(model::ConfigStore& store, bool select_none) {
  model::EventLogPluginConfig cfg;
  for (int r = 0; r < 10; ++r) {
    model::Rule rule;
    rule.Collector = "syslog";
    rule.OriginID = "origin-" + std::to_string(r);
    rule.EventDetails.Facility = 4 + r;
    rule.EventDetails.Severity = {0, 1};
    rule.EventDetails.FetchTime = "15m";
    if (r == 6) {
      rule.EventDetails.Facility = 2;
      rule.EventDetails.Severity = {0, 1, 2, 3, 4, 5, 6, 7};
      auto re = model::Regexp::Compile("I/O error|(?i:failed)");
      model::Filter f;
      f.Field = "description";
      f.PositiveMatch = *re;
      rule.Filters.push_back(std::move(f));
    }
    if (select_none) rule.EventDetails.Facility += 100;
    cfg.Rules.push_back(std::move(rule));
  }
  store.Store(std::move(cfg));
}

// Argument: whether the rules select a tenth of the lines (1) or none (0).
// The run's counters count every line, as in the plugin.
void BM_ParseAndMatch(benchmark::State& state) {
  model::ConfigStore store;
  InstallRules(store, state.range(0) == 0);
  const auto& lines = Lines();
  entity::RunContext ctx("bench");
  twk::testing::RunParts parts;
  // Room for the lines selected between two drains.
  entity::EventQueue events(65536);
  const entity::Run run{.Ctx = ctx,
                        .Log = logger::Get(),
                        .Config = store,
                        .Stats = parts.Stats,
                        .Channels = {parts.GlobalWait, parts.Reload, events}};
  const utils::Time start{1797307200 - 3600, 0, 0};  // an hour before the lines
  size_t i = 0, queued = 0;
  for (auto _ : state) {
    services::tailing(run, lines[i++ & 1023], start);
    // The delivery task is the consumer in the process; its side of the
    // hand-over is not part of the per-line cost measured here.
    if (events.Size() >= 60000) {
      state.PauseTiming();
      while (events.TryPop()) ++queued;
      state.ResumeTiming();
    }
  }
  while (events.TryPop()) ++queued;
  state.SetItemsProcessed(state.iterations());
  state.counters["selected"] =
      benchmark::Counter(static_cast<double>(queued) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ParseAndMatch)->ArgName("selecting")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
