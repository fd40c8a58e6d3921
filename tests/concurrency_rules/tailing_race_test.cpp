// Lines flow through the matcher while rules are added and deleted: under
// ThreadSanitizer this shows the per-line rule snapshot is race-free, and
// every selected line carries the origin of the one rule that can select it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "src/entity/run.h"
#include "src/model/rules.h"
#include "src/services/matcher.h"
#include "tests/support/files.h"
#include "tests/support/run_parts.h"

namespace twk::services {
namespace {

constexpr int kRules = 20;
// Each round adds every rule and deletes it again, so 20 rounds of 20 rules make 800 edits while
// the other two threads run.
constexpr int kRounds = 20;

model::Rule SourceRule(int id) {
  model::Rule r;
  r.Collector = "syslog";
  r.OriginID = "o" + std::to_string(id);
  r.EventDetails.Facility = 1;
  r.EventDetails.Severity = {5};
  r.EventDetails.Source = "app-" + std::to_string(id);
  // 876000 hours are 100 years of 365 days, so that the fixed date in the producer's lines does
  // not keep them from being selected.
  r.EventDetails.FetchTime = "876000h";
  return r;
}

TEST(TailingWhileRulesChange, EverySelectedLineCarriesItsRulesOrigin) {
  twk::testing::TempDir dir("twk-", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  const std::string path = dir / "tarnwick_cfg.json";
  model::ConfigStore store;

  entity::RunContext ctx("tx");
  twk::testing::RunParts parts;
  entity::EventQueue& events = parts.Events;
  const entity::Run run{
      .Ctx = ctx, .Log = logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  const utils::Time start = utils::Now();

  std::atomic<bool> done{false};
  std::atomic<long> selected{0};
  std::string wrong;
  std::jthread consumer([&] {
    while (auto rec = events.Pop(ctx.Token())) {
      // substr(4) cuts "app-" off, so source "app-7" must come with origin "o7". `wrong` is a
      // plain string: this thread alone writes it, and the test reads it only after the join.
      if (rec->OriginID != "o" + rec->Source.substr(4)) wrong = rec->Source + " -> " + rec->OriginID;
      selected.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::jthread producer([&] {
    for (long n = 0; !done.load(std::memory_order_acquire); ++n) {
      const int id = static_cast<int>(n % kRules);
      // The priority 13 is facility 1 * 8 + severity 5, which is what SourceRule asks for, so only
      // the app name tells one rule's lines from another's.
      const std::string line =
          "<13>1 2026-12-15T00:00:00.000001Z host app-" + std::to_string(id) + " - - -  line " + std::to_string(n);
      tailing(run, line, start);
    }
    events.Publish();
  });

  std::string write_failure;
  for (int round = 0; round < kRounds && write_failure.empty(); ++round) {
    for (int id = 0; id < kRules && write_failure.empty(); ++id) {
      if (Error e = model::AddRule(store, path, SourceRule(id))) write_failure = "add: " + e.Text();
    }
    for (int id = 0; id < kRules && write_failure.empty(); ++id) {
      if (Error e = model::DeleteRule(store, path, SourceRule(id))) write_failure = "delete: " + e.Text();
    }
  }
  // The order matters. The producer loops until `done` is set, and the consumer until Pop returns
  // nothing. Joining the producer before the cancel keeps tailing from running on a cancelled
  // context.
  done = true;
  producer.join();
  ctx.CancelRun();
  consumer.join();

  EXPECT_EQ(write_failure, "");
  EXPECT_EQ(wrong, "");
  // Without this, a run in which no line was ever selected would pass, as `wrong` would stay
  // empty.
  EXPECT_GT(selected.load(), 0);
}

}  // namespace
}  // namespace twk::services
