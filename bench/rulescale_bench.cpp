// The cost of a line as a rule set grows: 300,000 rsyslog-style lines of
// one facility against 1, 10, 100 and 1,000 rules of that facility, every
// severity, no source, and one description pattern no line contains, so
// that nothing is selected and every rule a line reaches has its pattern
// searched. Timed per rule count as the best of two passes, once through
// the walk over every rule (the reference) and once through the indexed
// walk, with each one's ratio to one rule; then the time to build the
// index of 1,000 rules (paid once on the first line after a reload or a
// rule edit). Not a Google Benchmark binary: prints its own table.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/model/config.h"
#include "src/model/rules.h"
#include "src/services/matcher.h"
#include "tests/support/run_parts.h"

namespace {

using namespace twk;
using Clock = std::chrono::steady_clock;

constexpr size_t kLines = 300000;

std::vector<std::string> MakeLines() {
  static const char* kApps[] = {"sshd", "CRON", "kernel", "systemd", "postfix/smtpd", "app-daemon", "nginx", "dbus"};
  static const char* kWords[] = {"connection", "from", "accepted", "closed", "request",    "timeout", "session",
                                 "opened",     "user", "service",  "device", "queue",      "retry",   "handler",
                                 "192.0.2.10", "port", "50022",    "ssh2",   "status=200", "disk",    "I/O"};
  std::vector<std::string> lines;
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 16);
  };
  char head[256];
  for (size_t i = 0; i < 4096; ++i) {
    const int pri = std::getenv("TWK_RULESCALE_SPREAD") ? static_cast<int>(next() % 192) : 8 + static_cast<int>(i % 8);
    std::snprintf(head, sizeof head, "<%d>1 2026-12-15T04:%02zu:%02zu.%06zu+00:00 vm-prod-web-01 %s %zu - - ", pri,
                  i / 60 % 60, i % 60, (i * 7919) % 1000000, kApps[i % 8], 1000 + i);
    std::string line = head;
    for (int w = 0; w < 12; ++w) (line += kWords[next() % std::size(kWords)]) += ' ';
    line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

model::EventLogPluginConfig Rules(size_t n) {
  model::EventLogPluginConfig cfg;
  for (size_t r = 0; r < n; ++r) {
    model::Rule rule;
    rule.Collector = "syslog";
    rule.OriginID = "origin-" + std::to_string(r);
    rule.EventDetails.Facility = std::getenv("TWK_RULESCALE_SPREAD") ? static_cast<int32_t>(r % 24) : 1;
    rule.EventDetails.Severity = {0, 1, 2, 3, 4, 5, 6, 7};
    model::Filter f;
    f.Field = "description";
    f.PositiveMatch = *model::Regexp::Compile("no line says " + std::to_string(r));
    rule.Filters.push_back(std::move(f));
    cfg.Rules.push_back(std::move(rule));
  }
  return cfg;
}

// Nanoseconds a line, best of two passes over kLines lines.
double NsPerLine(model::ConfigStore& store, const std::vector<std::string>& lines, bool indexing, size_t count) {
  services::SetRuleIndexing(indexing);
  entity::RunContext ctx("bench");
  twk::testing::RunParts parts;
  const entity::Run run{
      .Ctx = ctx, .Log = logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  entity::EventQueue& events = parts.Events;
  const utils::Time start{1797307200 - 3600, 0, 0};  // before every line: none is too old
  services::tailing(run, lines[0], start);           // builds the index outside the timing
  double best = 1e300;
  for (int pass = 0; pass < 2; ++pass) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < count; ++i) services::tailing(run, lines[i & 4095], start);
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / count);
  }
  if (events.Size() != 0) std::printf("    unexpected: %zu lines selected\n", events.Size());
  return best;
}

}  // namespace

// TWK_RULESCALE_INDEXED_ONLY=1 skips the reference walk (for profiling);
// TWK_RULESCALE_SPREAD=1 spreads lines over every priority up to 191 and
// rule i over facility i mod 24 (the shape of the end-to-end rule run).
int main(int argc, char** argv) {
  if (argc > 1) {  // scripts/bench asks each bench_* for its options
    std::printf("usage: %s (no options; TWK_RULESCALE_INDEXED_ONLY=1, TWK_RULESCALE_SPREAD=1)\n", argv[0]);
    return 0;
  }
  const bool skip_plain = std::getenv("TWK_RULESCALE_INDEXED_ONLY") != nullptr;
  const auto lines = MakeLines();
  const size_t counts[] = {1, 10, 100, 1000};
  double plain[4], indexed[4];
  const char* only = std::getenv("TWK_RULESCALE_ONLY");
  for (size_t k = 0; k < 4; ++k) {
    if (only && std::strtoul(only, nullptr, 10) != counts[k]) {
      plain[k] = indexed[k] = 0;
      continue;
    }
    model::ConfigStore store;
    store.Store(Rules(counts[k]));
    // The walk over every rule takes a tenth of the lines from 100 rules on:
    // at 1,000 rules the whole stream would take a minute.
    plain[k] = skip_plain ? 0 : NsPerLine(store, lines, false, counts[k] >= 100 ? kLines / 10 : kLines);
    indexed[k] = NsPerLine(store, lines, true, kLines);
  }
  std::printf("rule scaling, %zu lines %s (the plain walk %zu from 100 rules), a pattern no line contains, best of 2\n",
              kLines, std::getenv("TWK_RULESCALE_SPREAD") ? "and rules over 24 facilities" : "of one facility",
              kLines / 10);
  std::printf("  %6s %14s %8s %14s %8s\n", "rules", "plain ns/line", "ratio", "indexed ns/line", "ratio");
  for (size_t k = 0; k < 4; ++k) {
    std::printf("  %6zu %14.0f %7.1fx %14.0f %7.2fx\n", counts[k], plain[k], plain[k] / plain[0], indexed[k],
                indexed[k] / indexed[0]);
  }

  // The index of 1,000 rules, built on the first line after a change.
  model::ConfigStore store;
  entity::RunContext ctx("bench");
  twk::testing::RunParts parts;
  const entity::Run run{
      .Ctx = ctx, .Log = logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  const utils::Time start{1797307200 - 3600, 0, 0};
  auto cfg = Rules(1000);
  double best_ms = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    store.Store(cfg);
    const auto t0 = Clock::now();
    services::tailing(run, lines[0], start);
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("  index build for 1,000 rules (first line after a change): %.2f ms\n", best_ms);

  // What a reload and a rule edit cost the model: a file of 1,000 rules
  // (patterns of their own, which nothing in this process has compiled yet)
  // loaded once, which compiles every pattern, then read again while the
  // first record is alive, as a reload finds it in force (every expression
  // shared, none compiled), and the record encoded for the write-back.
  char dir[] = "/tmp/twk-rulescale-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    const std::string path = std::string(dir) + "/tarnwick_cfg.json";
    std::string text = R"({"rules": [)";
    for (int r = 0; r < 1000; ++r) {
      text += std::string(r ? "," : "") + R"({"collector": "syslog", "eventDetails": {"facility": )" +
              std::to_string(r % 24) + R"(, "severity": [0, 1, 2, 3, 4, 5, 6, 7], "fetchTime": "1h"}, )" +
              R"("filters": [{"field": "description", "positiveMatch": "a reload reads )" + std::to_string(r) +
              R"("}]})";
    }
    std::ofstream(path) << text << "]}";
    auto ms_since = [](Clock::time_point t0) {
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    auto t0 = Clock::now();
    auto in_force = model::ReadConfigFromJSON(path, logger::Get());
    const double first_ms = ms_since(t0);
    double reload_ms = 1e300, encode_ms = 1e300;
    for (int pass = 0; pass < 3 && in_force; ++pass) {
      t0 = Clock::now();
      auto again = model::ReadConfigFromJSON(path, logger::Get());
      reload_ms = std::min(reload_ms, ms_since(t0));
      t0 = Clock::now();
      const std::string file = model::EncodeConfigFile(*in_force);
      encode_ms = std::min(encode_ms, ms_since(t0));
    }
    if (in_force) {
      std::printf("  1,000 rules: first load %.2f ms, read again while in force %.2f ms, encoded %.2f ms\n", first_ms,
                  reload_ms, encode_ms);
    }
    std::filesystem::remove_all(dir);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak RSS of this benchmark: %ld kB\n", ru.ru_maxrss);
  return 0;
}
