// Rule edits race readers of the record in force: every snapshot a reader
// takes must be a whole rule list from before or after some edit, and its
// compiled expressions must match while the writer keeps replacing records.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/model/rules.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

constexpr int kRules = 40;
constexpr int kRounds = 25;  // each round adds kRules rules, then deletes them: 2000 edits

Rule NumberedRule(int id) {
  Rule r;
  r.RuleID = id + 1;
  r.Collector = "syslog";
  r.Description = "rule-" + std::to_string(id);
  r.OriginID = "o" + std::to_string(id);
  r.EventDetails.Severity = {id % 8};
  auto re = Regexp::Compile("^line-" + std::to_string(id) + "$");
  if (!re) std::abort();
  r.Filters = {Filter{"message", *re, std::nullopt}};
  return r;
}

// A whole list is ids lo..hi-1 in order, each rule intact, with lo == 0
// while rules are being added and hi == kRules while they are being deleted.
std::string CheckSnapshot(const EventLogPluginConfig& cfg) {
  const auto& rules = cfg.Rules;
  if (rules.empty()) return {};
  const int lo = rules.front().RuleID - 1;
  const int hi = lo + static_cast<int>(rules.size());
  if (lo != 0 && hi != kRules) return "not a list any edit leaves: " + std::to_string(lo) + ".." + std::to_string(hi);
  for (size_t i = 0; i < rules.size(); ++i) {
    const int id = lo + static_cast<int>(i);
    const Rule& r = rules[i];
    if (r.RuleID != id + 1 || r.Description != "rule-" + std::to_string(id) || r.OriginID != "o" + std::to_string(id))
      return "rule " + std::to_string(i) + " out of place or torn";
    const auto& re = r.Filters.at(0).PositiveMatch;
    if (!re || !re->Compiled) return "expression missing";
    if (!RE2::PartialMatch("line-" + std::to_string(id), *re->Compiled)) return "line did not match its rule";
    if (RE2::PartialMatch("line-" + std::to_string(id) + "x", *re->Compiled)) return "line matched a wrong rule";
  }
  return {};
}

TEST(ConcurrentRules, ReadersAlwaysSeeAWholeRuleList) {
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  twk::testing::TempDir dir("twk-", shm ? "/dev/shm" : "");
  const std::string path = dir / "tarnwick_cfg.json";
  ConfigStore store;

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::string> failures(1);
  std::vector<std::jthread> readers;
  for (size_t t = 0; t < failures.size(); ++t) {
    readers.emplace_back([&, t] {
      uint64_t last_gen = 0;
      while (!done.load(std::memory_order_acquire)) {
        const uint64_t gen = store.Generation();
        auto snap = store.Load();
        if (gen < last_gen) failures[t] = "generation went back";
        last_gen = gen;
        if (std::string f = CheckSnapshot(*snap); !f.empty()) failures[t] = f;
        if (!failures[t].empty()) return;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::vector<Rule> rules;
  for (int id = 0; id < kRules; ++id) rules.push_back(NumberedRule(id));
  std::string write_failure;
  for (int round = 0; round < kRounds && write_failure.empty(); ++round) {
    for (int id = 0; id < kRules && write_failure.empty(); ++id) {
      if (Error e = AddRule(store, path, rules[id])) write_failure = "add: " + e.Text();
    }
    for (int id = 0; id < kRules && write_failure.empty(); ++id) {
      if (Error e = DeleteRule(store, path, rules[id])) write_failure = "delete: " + e.Text();
    }
  }
  done = true;
  readers.clear();

  EXPECT_EQ(write_failure, "");
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(store.Load()->Rules.empty());
  auto file = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(file->Rules.empty());
}

}  // namespace
}  // namespace twk::model
