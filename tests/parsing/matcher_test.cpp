#include "src/services/matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/services/rfc5424.h"
#include "tests/parsing/test_support.h"
#include "tests/support/run_parts.h"

namespace twk::services {
namespace {

using twk::testing::At;
using twk::testing::LogCapture;

// Priority 13 (user-level, notice) at 2026-04-10T06:58:32.123456Z.
constexpr std::string_view kLine = "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - hello world";
const utils::Time kLineTime = At(2026, 4, 10, 8, 58, 32, 123456000, 7200);
const utils::Time kStart = At(2026, 4, 10, 6, 0, 0);

model::Regexp Re(const char* pattern) {
  auto r = model::Regexp::Compile(pattern);
  EXPECT_TRUE(r.ok()) << pattern;
  return *r;
}

model::Rule SyslogRule(std::string origin = "origin-1", int32_t facility = 1, std::vector<int32_t> severity = {5}) {
  model::Rule r;
  r.Collector = "syslog";
  r.OriginID = std::move(origin);
  r.EventDetails.Facility = facility;
  r.EventDetails.Severity = std::move(severity);
  return r;
}

class Matching : public ::testing::Test {
 protected:
  Matching() : ctx_("tx-parsing") {}

  void InstallRules(std::vector<model::Rule> rules) {
    model::EventLogPluginConfig cfg;
    cfg.Rules = std::move(rules);
    store_.Store(std::move(cfg));
  }
  void Tail(std::string_view line, const utils::Time& start = kStart) { tailing(run_, line, start); }
  std::vector<eventlog::EventLogMessage> Drain() {
    std::vector<eventlog::EventLogMessage> out;
    while (auto m = events_.TryPop()) out.push_back(std::move(*m));
    return out;
  }

  entity::RunContext ctx_;
  logger::Log& log_ = logger::Get();
  LogCapture cap_{log_};
  testing::RunParts parts_;
  entity::EventQueue& events_ = parts_.Events;
  model::ConfigStore store_;
  const entity::Run run_{
      .Ctx = ctx_, .Log = log_, .Config = store_, .Stats = parts_.Stats, .Channels = parts_.Channels()};
  // The same run with `events` as its event queue.
  entity::Run WithEvents(entity::EventQueue& events) {
    return {.Ctx = ctx_,
            .Log = log_,
            .Config = store_,
            .Stats = parts_.Stats,
            .Channels = {parts_.GlobalWait, parts_.Reload, events}};
  }
};

TEST_F(Matching, SelectedLineBecomesRecordWithItsOffset) {
  InstallRules({SyslogRule("origin-7")});
  Tail(kLine);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m.Hostname, "host");
  EXPECT_EQ(m.Source, "app");
  EXPECT_EQ(m.Channel, "user-level messages");
  EXPECT_EQ(m.Facility, 1);
  EXPECT_EQ(m.Severity, 5);
  EXPECT_EQ(m.Message, "hello world");
  EXPECT_EQ(m.OriginID, "origin-7");
  EXPECT_EQ(m.EventID, 0);
  EXPECT_EQ(m.Duplications, 0);
  auto json = eventlog::EncodeJSON(m);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"hostname":"host","source":"app","legacySourceName":"","channel":"user-level messages",)"
                   R"("facility":1,"severity":5,"logLevel":"","eventID":0,"message":"hello world","xmlView":"",)"
                   R"("createdAt":"2026-04-10T08:58:32.123456+02:00","duplications":0,"originID":"origin-7"})");
  EXPECT_TRUE(cap_.Lines().empty());
}

// The processing task builds each record in storage the delivery task gave
// back (a used record, whatever the delivery side left in it): the record
// it queues must be the line's alone, as if built afresh.
TEST_F(Matching, RecordsBuiltInGivenBackStorageCarryNothingOver) {
  InstallRules({SyslogRule("origin-7")});
  const std::string long_text(300, 'x');
  Tail("<13>1 2026-04-10T08:58:32.123456+02:00 a-host-name-longer-than-sso an-app-name-longer-than-sso 1 2 - " +
       long_text);
  std::vector<eventlog::EventLogMessage> used;
  ASSERT_EQ(events_.TryPopBatch(used, 10), 1u);
  eventlog::EventLogMessage& u = used[0];
  ASSERT_EQ(u.Message, long_text);
  const char* const message_room = u.Message.data();
  u.LegacySourceName = "legacy source, long enough to need room";
  u.LogLevel = "warning";
  u.XMLView = "<Event>a view long enough to need room</Event>";
  u.EventID = 7;
  u.RecordID = 99;
  u.Duplications = 3;
  u.OverlapCopyCount = 2;
  u.Channel = "a channel name long enough to need room";
  u.Facility = 20;
  u.Severity = 0;
  u.CreatedAt = kStart;
  events_.Recycle(used);
  EXPECT_TRUE(used.empty());

  // The first record goes into the queue from where the last one left off;
  // the second is the one built in the given-back record.
  Tail(kLine);
  Tail(kLine);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message.data(), message_room) << "the given-back storage was not used";
  for (const auto& m : got) {
    auto json = eventlog::EncodeJSON(m);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, R"({"hostname":"host","source":"app","legacySourceName":"","channel":"user-level messages",)"
                     R"("facility":1,"severity":5,"logLevel":"","eventID":0,"message":"hello world","xmlView":"",)"
                     R"("createdAt":"2026-04-10T08:58:32.123456+02:00","duplications":0,"originID":"origin-7"})");
  }
}

struct MatchCase {
  const char* name;
  std::function<void(model::Rule&)> edit;
  bool queued;
  utils::Time start = kStart;
  std::string_view line = kLine;
  size_t time_errors = 0;
};

class RuleSelection : public Matching, public ::testing::WithParamInterface<MatchCase> {};

// Each case runs through tailing and, for the same record, through checkEvent:
// the view-based fast path and the public operation must agree.
TEST_P(RuleSelection, SelectsOrDrops) {
  const auto& c = GetParam();
  model::Rule rule = SyslogRule();
  if (c.edit) c.edit(rule);
  InstallRules({rule});
  Tail(c.line, c.start);
  EXPECT_EQ(Drain().size(), c.queued ? 1u : 0u);
  EXPECT_EQ(cap_.Count("ERROR", "error parsing time"), c.time_errors);

  if (rule.Collector != "syslog") return;
  rfc5424::Record p;
  ASSERT_TRUE(rfc5424::Parse(c.line, p).ok());
  const eventlog::EventLogMessage rec = RecordFromParse(p, rule.OriginID);
  EXPECT_EQ(checkEvent(ctx_, rule, rec, c.start, log_), c.queued);
}

const utils::Time kOneSecondAfter = kLineTime.AddNanos(1'000'000'000);
const utils::Time kFifteenMinutesAfter = kLineTime.AddNanos(15 * 60'000'000'000LL);

INSTANTIATE_TEST_SUITE_P(
    Matcher, RuleSelection,
    ::testing::Values(
        MatchCase{"Base", nullptr, true}, MatchCase{"StartOneSecondAfterLine", nullptr, false, kOneSecondAfter},
        MatchCase{"FetchTimeWidensWindow", [](auto& r) { r.EventDetails.FetchTime = "15m"; }, true, kOneSecondAfter},
        MatchCase{"ExactlyAtBound", [](auto& r) { r.EventDetails.FetchTime = "15m"; }, true, kFifteenMinutesAfter},
        MatchCase{"OneNanosecondPastBound", [](auto& r) { r.EventDetails.FetchTime = "15m"; }, false,
                  kFifteenMinutesAfter.AddNanos(1)},
        MatchCase{"StartEqualsLineTimeAtOtherOffset", nullptr, true, kLineTime.UTC()},
        MatchCase{"NegativeFetchTimeMovesBoundAfterStart", [](auto& r) { r.EventDetails.FetchTime = "-5m"; }, false,
                  kLineTime.AddNanos(-60'000'000'000LL)},
        MatchCase{"NilTimestampNeverInWindow", [](auto& r) { r.EventDetails.FetchTime = "2562047h"; }, false, kStart,
                  "<13>1 - host app 123 ID47 - hello world"},
        MatchCase{"UnparseableFetchTimeCountsAsZero", [](auto& r) { r.EventDetails.FetchTime = "abc"; }, true, kStart,
                  kLine, 1},
        MatchCase{"UnparseableFetchTimeStartAfterLine", [](auto& r) { r.EventDetails.FetchTime = "abc"; }, false,
                  kOneSecondAfter, kLine, 1},
        MatchCase{"UnparseableFetchTimeLoggedBeforeFacility",
                  [](auto& r) {
                    r.EventDetails.FetchTime = "abc";
                    r.EventDetails.Facility = 2;
                  },
                  false, kStart, kLine, 1},
        MatchCase{"FacilityAbsentSelectsKernelOnly", [](auto& r) { r.EventDetails.Facility = 0; }, false},
        MatchCase{"EmptySeverityListSelectsNothing", [](auto& r) { r.EventDetails.Severity.clear(); }, false},
        MatchCase{"SeverityInList",
                  [](auto& r) {
                    r.EventDetails.Severity = {1, 5};
                  },
                  true},
        MatchCase{"SeverityNotInList",
                  [](auto& r) {
                    r.EventDetails.Severity = {4, 6};
                  },
                  false},
        // Listed values outside what a line can carry (0..7) neither select
        // it nor alias a severity it does carry (69 = 5 + 64, 37 = 5 + 32).
        MatchCase{"SeverityListedOutOfRangeOnly",
                  [](auto& r) {
                    r.EventDetails.Severity = {69, 37, -3, 13};
                  },
                  false},
        MatchCase{"SeverityInListBesideOutOfRangeValues",
                  [](auto& r) {
                    r.EventDetails.Severity = {-1, 5, 70, 1000};
                  },
                  true},
        MatchCase{"SourceEqual", [](auto& r) { r.EventDetails.Source = "app"; }, true},
        MatchCase{"SourceCaseDiffers", [](auto& r) { r.EventDetails.Source = "App"; }, false},
        MatchCase{"SourcePrefixOnly", [](auto& r) { r.EventDetails.Source = "ap"; }, false},
        MatchCase{"CollectorCapitalised", [](auto& r) { r.Collector = "Syslog"; }, false},
        MatchCase{"CollectorEmpty", [](auto& r) { r.Collector = ""; }, false},
        MatchCase{"PositiveDescriptionFilter",
                  [](auto& r) {
                    r.Filters = {{"description", Re("hello"), std::nullopt}};
                  },
                  true},
        MatchCase{"NegativeDescriptionFilter",
                  [](auto& r) {
                    r.Filters = {{"description", std::nullopt, Re("world")}};
                  },
                  false},
        MatchCase{"AnchoredSourceFilter",
                  [](auto& r) {
                    r.Filters = {{"source", Re("^app$"), std::nullopt}};
                  },
                  true},
        // A byte that is not UTF-8 reaches the agent as U+FFFD, and the filters
        // judge that text: "." matches it and a negative expression still
        // catches the line.
        MatchCase{"StrayByteMatchedByDotInPositiveFilter",
                  [](auto& r) {
                    r.Filters = {{"description", Re("a.b"), std::nullopt}};
                  },
                  true, kStart,
                  "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - a\xFF"
                  "b"},
        MatchCase{"StrayByteCannotBypassNegativeFilter",
                  [](auto& r) {
                    r.Filters = {{"description", std::nullopt, Re("secret.key")}};
                  },
                  false, kStart,
                  "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - leaked secret\xC3key here"},
        MatchCase{"StrayByteInSourceMatchedByNegatedClass",
                  [](auto& r) {
                    r.Filters = {{"source", Re("^ap[^x]$"), std::nullopt}};
                  },
                  true, kStart, "<13>1 2026-04-10T08:58:32.123456+02:00 host ap\x80 123 ID47 - hello"},
        MatchCase{
            "SecondFilterFails",
            [](auto&
                   r) { r.Filters = {{"source", Re("app"), std::nullopt}, {"description", Re("bye"), std::nullopt}}; },
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Matching, FirstMatchingSyslogRuleWins) {
  auto other = SyslogRule("not-syslog");
  other.Collector = "eventlog";
  InstallRules({other, SyslogRule("first"), SyslogRule("second")});
  Tail(kLine);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OriginID, "first");
}

TEST_F(Matching, UnparseableLinesAreLoggedAndSkipped) {
  InstallRules({SyslogRule()});
  Tail("garbage");
  Tail("");
  EXPECT_TRUE(Drain().empty());
  const auto errors = cap_.Messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "invalid priority: line does not start with \"<\" error parsing line: garbage");
  EXPECT_EQ(errors[1], "invalid priority: line does not start with \"<\" error parsing line: ");
  for (const auto& l : cap_.Lines()) EXPECT_NE(l.find(" tx-parsing "), std::string::npos) << l;
  // The next line is processed normally.
  Tail(kLine);
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(Matching, StructuredDataFailureStillYieldsRecord) {
  InstallRules({SyslogRule()});
  const std::string line = "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 [open never closed";
  Tail(line);
  ASSERT_EQ(cap_.Count("ERROR", "error parsing line: " + line), 1u);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hostname, "host");
  EXPECT_EQ(got[0].Source, "app");
  EXPECT_EQ(got[0].Message, "");
}

TEST_F(Matching, SixtyByteApplicationNameYieldsRecord) {
  const std::string name(60, 'n');
  auto rule = SyslogRule("long-name");
  rule.EventDetails.Source = name;
  InstallRules({rule});
  Tail("<13>1 2026-04-10T08:58:32.123456+02:00 host " + name + " 123 ID47 - started");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, name);
  EXPECT_EQ(got[0].Message, "started");
  EXPECT_TRUE(cap_.Lines().empty());
}

TEST_F(Matching, EscapedBracketInStructuredDataKeepsTheRealMessage) {
  InstallRules({SyslogRule()});
  Tail(R"(<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 [ex@32473 note="see \] above"] the real message)");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "the real message");
}

// The record keeps the line's own bytes; only matching sees the replacement,
// which the JSON encoder then applies on the way out.
TEST_F(Matching, StrayByteStaysInTheRecordAndIsEncodedAsReplacement) {
  auto rule = SyslogRule();
  rule.Filters = {{"description", Re("^a.b$"), std::nullopt}};
  InstallRules({rule});
  Tail(
      "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - a\xFF"
      "b");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message,
            "a\xFF"
            "b");
  auto json = eventlog::EncodeJSON(got[0]);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("message":"a\ufffdb")"), std::string::npos) << *json;
}

TEST_F(Matching, PriorityBeyondTableGivesEmptyChannel) {
  InstallRules({SyslogRule("o", 124, {7})});
  Tail("<999>1 2026-04-10T08:58:32Z h a - - - x");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Facility, 124);
  EXPECT_EQ(got[0].Severity, 7);
  EXPECT_EQ(got[0].Channel, "");
}

TEST_F(Matching, MessageCutAtConsideredBytes) {
  InstallRules({SyslogRule()});
  const std::string head = "<13>1 2026-04-10T08:58:32Z host app - - - ";
  std::string line = head + std::string(5000 - head.size(), 'x');
  Tail(line);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, line.substr(head.size(), rfc5424::kMaxConsidered - head.size()));
}

TEST_F(Matching, UnparseableFetchTimeLoggedForEveryLineReachingRule) {
  auto bad = SyslogRule("bad");
  bad.EventDetails.FetchTime = "abc";
  bad.EventDetails.Severity = {0};  // never selects these lines
  InstallRules({bad, SyslogRule("good")});
  Tail(kLine);
  Tail("garbage");  // never reaches the rules
  Tail(kLine);
  EXPECT_EQ(cap_.Count("ERROR", "error parsing time"), 2u);
  const auto errors = cap_.Messages("ERROR");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "time: invalid duration \"abc\" error parsing time");
  EXPECT_TRUE(errors[1].ends_with("error parsing line: garbage"));
  EXPECT_EQ(errors[2], errors[0]);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].OriginID, "good");
}

// The walk skips the rules a line's facility and severity rule out. Every
// line of a grid (each priority up to 191, a few beyond, old and new, two
// sources) against rule sets built to stress that skip must come out as the
// plain walk over every rule (explainLine) says: the same rule, the same
// count of lines too old for a rule that would have selected them at any
// age, the same time errors logged.
TEST_F(Matching, SkippingRulesByFacilityAndSeverityChangesNoOutcome) {
  auto rule = [](std::string origin, int32_t facility, std::vector<int32_t> severity, std::string fetch = "1h",
                 std::string source = "") {
    model::Rule r = SyslogRule(std::move(origin), facility, std::move(severity));
    r.EventDetails.FetchTime = std::move(fetch);
    r.EventDetails.Source = std::move(source);
    return r;
  };
  auto filtered = rule("filtered", 3, {2, 3}, "1h");
  filtered.Filters.push_back(model::Filter{.Field = "description", .PositiveMatch = Re("odd")});
  auto other_collector = rule("other-collector", 1, {5});
  other_collector.Collector = "windows";
  const std::vector<model::Rule> mixed = {
      other_collector,
      rule("widest-window", 22, {6}, "100000h"),
      rule("bad-time", 5, {0}, "abc"),  // logs for every line that reaches it
      rule("no-window", 1, {5}, ""),    // turns every line with an age down
      rule("short-window", 1, {5, 6}, "10m"),
      rule("source-only", 1, {5}, "1h", "other"),
      filtered,
      rule("out-of-range", 2, {69, -3, 13, 4}),
      rule("first-of-two", 4, {1}),
      rule("second-of-two", 4, {1}),
      rule("any-age", 23, {0, 1, 2, 3, 4, 5, 6, 7}, "100000h"),
      rule("late-bad-time", 23, {7}, "abc"),
  };
  const std::vector<model::Rule> many = [&] {  // more rules than the skip keeps track of
    std::vector<model::Rule> v;
    // The last six take facilities no earlier rule takes, so they select lines.
    for (int i = 0; i < 70; ++i)
      v.push_back(rule("many-" + std::to_string(i), i < 64 ? i % 20 : 20 + i % 4, {i % 8}, i % 3 ? "1m" : "1h"));
    return v;
  }();

  std::vector<std::string> lines;
  for (int pri : {0, 5, 13, 14, 16, 18, 21, 22, 26, 27, 33, 191, 192, 200, 999}) {
    for (const char* ts :
         {"2026-04-10T05:58:00Z", "2026-04-10T05:00:00Z", "2026-04-10T06:00:00Z", "2026-04-10T07:00:00Z"}) {
      for (const char* source : {"app", "other"}) {
        for (const char* text : {"even", "odd"}) {
          lines.push_back("<" + std::to_string(pri) + ">1 " + ts + " host " + source + " - - - " + text);
        }
      }
    }
  }
  for (int pri = 0; pri <= 191; ++pri)
    lines.push_back("<" + std::to_string(pri) + ">1 2026-04-10T05:59:00Z h a - - - x");

  for (const auto* rules : {&mixed, &many}) {
    model::EventLogPluginConfig cfg;
    cfg.Rules = *rules;
    InstallRules(*rules);
    model::Counters& stats = parts_.Stats;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      const LineVerdict want = explainLine(cfg, line, kStart);
      ASSERT_TRUE(want.is_record);
      size_t time_errors = 0;
      bool turned_down_for_age = false;
      for (const RuleVerdict& r : want.rules) {
        time_errors += !r.time_error.empty();
        if (r.outcome.step != MatchStep::kFetchWindow) continue;
        // Against a start long before every line, no window turns it down.
        model::EventLogPluginConfig alone;
        alone.Rules = {cfg.Rules[r.index]};
        turned_down_for_age |= explainLine(alone, line, utils::Time{0, 0, 0}).selected.has_value();
      }
      // The log lets ten repeats of one error a second through: each line
      // starts it afresh, so that every time error of the line is written.
      log_.SetWriter(&cap_);
      const size_t errors_before = cap_.Count("ERROR", "error parsing time");
      const uint64_t too_old_before = stats.Reading.OutsideFetchWindow.Get();
      const uint64_t no_rule_before = stats.Reading.NoRule.Get();
      tailing(run_, line, kStart);
      const auto got = Drain();
      if (want.selected) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].OriginID, cfg.Rules[*want.selected].OriginID);
      } else {
        EXPECT_TRUE(got.empty());
      }
      EXPECT_EQ(cap_.Count("ERROR", "error parsing time") - errors_before, time_errors);
      EXPECT_EQ(stats.Reading.OutsideFetchWindow.Get() - too_old_before,
                !want.selected && turned_down_for_age ? 1u : 0u);
      EXPECT_EQ(stats.Reading.NoRule.Get() - no_rule_before, !want.selected && !turned_down_for_age ? 1u : 0u);
    }
  }
}

// What tailing did with one line: the rule it queued the line for, the
// error lines it logged, whether it counted the line as too old.
struct LineOutcome {
  std::string origin;  // empty: nothing queued
  std::vector<std::string> errors;
  uint64_t too_old = 0;
  bool operator==(const LineOutcome&) const = default;
};

// Random rule sets of 1 to 2,000 rules against random lines: the indexed
// walk must do for every line what the walk over every rule does (the
// same rule, the same logged lines, the same too-old count), and pick the
// rule explainLine picks. The rules draw on one small pool of each kind of
// value, so that expressions share literals, sources repeat, and lines
// reach many rules.
TEST_F(Matching, IndexedWalkDoesWhatThePlainWalkDoes) {
  const char* const patterns[] = {
      "disk", "disk full", "full$", "^disk", "err(or)?", "", ".*", "x", "[0-9]{3}", "(?i)DISK", "\\bdisk\\b", "é",
      "\ufffd", "^$", "a|b", "sshd", "^ss", "d$", "time.*out", "no such", "(a|b)*c",
      // Literals a gate can look for: shared prefixes, several atoms,
      // case-insensitive ones (the Kelvin sign folds to k), none at all.
      "says 1", "says 12", "says 123", "Error code [0-9]+", "(?i)kelvin", "(?i)error code", "[a-z]+", "disk.*full",
      "(disk|DISK) full", "ERR", "timed out|no such file", "\\d+ says"};
  // Patterns a gate can look for, for the rounds in which every rule needs
  // a literal in the message: a line whose message holds none of its
  // facility's literals then reaches no rule at all.
  const char* const gated[] = {"disk",       "disk full",         "says 1",     "says 12",
                               "says 123",   "Error code [0-9]+", "(?i)kelvin", "(?i)error code",
                               "disk.*full", "(disk|DISK) full",  "ERR",        "timed out|no such file",
                               "sshd",       "time.*out"};
  const char* const sources[] = {"app", "sshd", "web", "ap", "APP", "x", "ERRd", "kelvind"};
  const char* const fields[] = {"description", "description", "source", "other", "Description"};
  const char* const windows[] = {"", "1h", "10m", "100000h", "-5m", "90s", "1h30m"};
  const char* const words[] = {"disk",
                               "full",
                               "error",
                               "err",
                               "x",
                               "timed out",
                               "no such file",
                               "123",
                               "é",
                               "\xff",
                               "DISK",
                               "sshd",
                               "abc",
                               "",
                               "b c",
                               "says 12",
                               "Says 1234",
                               "Error code 42",
                               "ERROR CODE",
                               "KELVIN",
                               "\xe2\x84\xaa"
                               "elvin",
                               "a padding word long enough to cross a block of thirty-two bytes"};
  const char* const stamps[] = {
      "2026-04-10T05:58:00Z",       "2026-04-10T05:00:00Z", "2026-04-10T06:00:00Z", "2026-04-10T07:00:00Z", "-",
      "2026-04-10T05:59:59.5+00:00"};
  std::mt19937 rng(20261219);
  auto pick = [&](const auto& pool) { return pool[rng() % std::size(pool)]; };
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };

  for (const size_t n : {1, 2, 5, 9, 20, 64, 65, 130, 300, 1000, 2000}) {
    for (int round = 0; round < 3; ++round) {
      const bool all_gated = round == 2;
      SCOPED_TRACE(::testing::Message() << n << " rules, round " << round << (all_gated ? ", all gated" : ""));
      std::vector<model::Rule> rules;
      int bad_times = 0;
      for (size_t i = 0; i < n; ++i) {
        model::Rule r = SyslogRule("rule-" + std::to_string(i), static_cast<int32_t>(rng() % 6), {});
        if (chance(3)) r.Collector = chance(50) ? "Syslog" : "windows";
        if (chance(5)) r.EventDetails.Facility = chance(50) ? 124 : 30;
        for (int32_t sev = 0; sev < 8; ++sev)
          if (chance(50)) r.EventDetails.Severity.push_back(sev);
        if (chance(3)) r.EventDetails.Severity.push_back(chance(50) ? 69 : -1);
        if (chance(30)) r.EventDetails.Source = pick(sources);
        r.EventDetails.FetchTime = pick(windows);
        // A few rules whose fetch time does not parse: each logs for every
        // line that reaches it, and the log lets ten a second through.
        if (!all_gated && bad_times < 3 && chance(2)) {
          r.EventDetails.FetchTime = "abc";
          ++bad_times;
        }
        if (all_gated) {
          model::Filter f{.Field = "description", .PositiveMatch = Re(pick(gated))};
          if (chance(30)) f.NegativeMatch = Re(pick(patterns));
          r.Filters.push_back(std::move(f));
        }
        for (unsigned k = rng() % 4; k > 0; --k) {
          model::Filter f{.Field = pick(fields)};
          if (chance(80)) f.PositiveMatch = Re(pick(patterns));
          if (chance(30)) f.NegativeMatch = Re(pick(patterns));
          r.Filters.push_back(std::move(f));
        }
        rules.push_back(std::move(r));
      }
      std::vector<std::string> lines;
      for (int k = 0; k < 300; ++k) {
        const int pri = chance(3) ? 999 : static_cast<int>(rng() % 48);
        std::string msg;
        for (unsigned w = rng() % 4; w > 0; --w) msg += std::string(pick(words)) + " ";
        const char* sd = chance(3) ? "[open" : "-";
        lines.push_back("<" + std::to_string(pri) + ">1 " + pick(stamps) + " host " + pick(sources) + " 1 2 " + sd +
                        " " + msg);
      }

      model::EventLogPluginConfig cfg;
      cfg.Rules = rules;
      InstallRules(rules);
      auto run_all = [&](bool indexing) {
        SetRuleIndexing(indexing);
        model::Counters& stats = parts_.Stats;
        std::vector<LineOutcome> out;
        for (const std::string& line : lines) {
          log_.SetWriter(&cap_);  // the repeat limit starts afresh
          cap_.Clear();
          const uint64_t before = stats.Reading.OutsideFetchWindow.Get();
          tailing(run_, line, kStart);
          LineOutcome o;
          const auto got = Drain();
          if (!got.empty()) o.origin = got[0].OriginID;
          EXPECT_LE(got.size(), 1u);
          o.errors = cap_.Messages("ERROR");
          o.too_old = stats.Reading.OutsideFetchWindow.Get() - before;
          out.push_back(std::move(o));
        }
        return out;
      };
      const std::vector<LineOutcome> plain = run_all(false);
      const std::vector<LineOutcome> indexed = run_all(true);
      for (size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        EXPECT_EQ(indexed[k].origin, plain[k].origin);
        EXPECT_EQ(indexed[k].errors, plain[k].errors);
        EXPECT_EQ(indexed[k].too_old, plain[k].too_old);
        const LineVerdict want = explainLine(cfg, lines[k], kStart);
        EXPECT_EQ(plain[k].origin, want.selected ? cfg.Rules[*want.selected].OriginID : "");
      }
    }
  }
  SetRuleIndexing(true);
}

// The literal gate: a rule whose expression needs a literal is left out
// only when the text cannot match it. Each case puts its rule in a small
// rule set and after enough rules of another facility for the indexed walk
// over many rules, and the line must be queued for it exactly when the
// expression alone finds its text.
struct GateCase {
  const char* pattern;
  const char* field;
  std::string message;
  const char* source = "app";
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.field << " /" << c.pattern << "/ on \"" << c.message << "\" from " << c.source;
}

class LiteralGate : public Matching, public ::testing::WithParamInterface<GateCase> {};

TEST_P(LiteralGate, LeavesOutOnlyRulesThatCannotMatch) {
  const GateCase& c = GetParam();
  const std::string line = std::string("<13>1 2026-04-10T08:58:32Z host ") + c.source + " 1 2 - " + c.message;
  const std::string text = std::string_view(c.field) == "source" ? c.source : c.message;
  std::string delivered;
  const bool want = re2::RE2::PartialMatch(eventlog::AsDelivered(text, delivered), *Re(c.pattern).Compiled);
  // With a few rules each reached rule has a gate of its own; with many,
  // one scan serves every rule of the facility.
  for (const int fillers : {0, 80}) {
    SCOPED_TRACE(::testing::Message() << fillers << " rules of another facility");
    std::vector<model::Rule> rules;
    for (int i = 0; i < fillers; ++i) {
      model::Rule filler = SyslogRule("filler-" + std::to_string(i), 2, {5});
      filler.Filters.push_back(model::Filter{.Field = "description", .PositiveMatch = Re("no such text")});
      rules.push_back(std::move(filler));
    }
    // Two rules of the line's facility with expressions: the second is the
    // case's, the first one no line here matches, so that a set pass has
    // more than one expression to look for.
    model::Rule other = SyslogRule("other", 1, {5});
    other.Filters.push_back(model::Filter{.Field = c.field, .PositiveMatch = Re("zq[0-9]zq")});
    model::Rule rule = SyslogRule("case", 1, {5});
    rule.Filters.push_back(model::Filter{.Field = c.field, .PositiveMatch = Re(c.pattern)});
    rules.push_back(other);
    rules.push_back(rule);
    InstallRules(rules);
    Tail(line);
    const auto got = Drain();
    ASSERT_EQ(got.size(), want ? 1u : 0u) << c.pattern << " on " << text;
    if (want) {
      EXPECT_EQ(got[0].OriginID, "case");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LiteralGate,
    ::testing::Values(
        GateCase{"disk full", "description", "the disk full again"},
        GateCase{"disk full", "description", "the disk is full"},
        GateCase{"disk full", "description", "DISK FULL"},  // the gate ignores case, the expression does not
        GateCase{"(?i)disk full", "description", "DISK FULL"},
        // The Kelvin sign is an upper-case k to a case-insensitive expression:
        // a text outside ASCII is never left out by the gate.
        GateCase{"(?i)kelvin", "description",
                 "\xe2\x84\xaa"
                 "elvin"},
        GateCase{"(?i)kelvin", "description",
                 "\xe2\x84\xaa"
                 "elvi"},
        GateCase{"(?i)stop", "description", "\xc5\xbftop now"},  // the long s folds to s
        GateCase{"status=5[0-9]{2}", "description", "GET / status=503 in 2 ms"},
        GateCase{"status=5[0-9]{2}", "description", "GET / status=200 in 2 ms"},
        GateCase{"foo.*bar[0-9]baz", "description", "foo and bar7baz"},
        GateCase{"foo.*bar[0-9]baz", "description", "bar7baz and foo"},
        GateCase{"(abc|def)xyz", "description", "..defxyz.."}, GateCase{"\\bdisk\\b", "description", "a disk here"},
        GateCase{"^disk", "description", "disk at the start"}, GateCase{"full$", "description", "disk is full"},
        GateCase{".*", "description", ""}, GateCase{"", "description", "anything"},
        GateCase{"[a-z]+", "description", "123 abc"}, GateCase{"é+x", "description", "caféx"},
        GateCase{"says 123", "description", std::string(100, '.') + "says 123"},
        GateCase{"says 123", "description", std::string(100, '.') + "says 12"},
        GateCase{"says 123", "description", std::string(29, '.') + "says 123" + std::string(29, '.')},
        GateCase{"sshd", "source", "", "sshd"}, GateCase{"(?i)SSHD", "source", "", "sshd"},
        GateCase{"sshd", "source", "sshd in the message only", "cron"},
        GateCase{"disk", "description", "bad byte \xff then disk"}));

TEST_F(Matching, RuleChangesTakeEffectFromNextLine) {
  InstallRules({SyslogRule("before")});
  Tail(kLine);
  InstallRules({SyslogRule("after")});
  Tail(kLine);
  // An edit through the store's own copy-modify-publish.
  store_.Edit([](model::EventLogPluginConfig& cfg) {
    cfg.Rules.insert(cfg.Rules.begin(), SyslogRule("edited"));
    return 0;
  });
  Tail(kLine);
  InstallRules({});
  Tail(kLine);
  auto got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].OriginID, "before");
  EXPECT_EQ(got[1].OriginID, "after");
  EXPECT_EQ(got[2].OriginID, "edited");
}

TEST_F(Matching, FullQueueWaitsForRoomAndNeverDrops) {
  InstallRules({SyslogRule("waited")});
  entity::EventQueue small(1);
  ASSERT_TRUE(small.Put(eventlog::EventLogMessage{}));  // room for one: never waits
  const entity::Run run = WithEvents(small);
  std::jthread producer([&] { tailing(run, kLine, kStart); });
  // Taking the first record makes room; the second is the line's.
  ASSERT_TRUE(small.Pop(std::stop_token{}).has_value());
  auto m = small.Pop(std::stop_token{});
  producer.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->OriginID, "waited");
}

TEST_F(Matching, CancellationEndsWaitForRoom) {
  InstallRules({SyslogRule()});
  entity::EventQueue small(1);
  ASSERT_TRUE(small.Put(eventlog::EventLogMessage{}));  // room for one: never waits
  const entity::Run run = WithEvents(small);
  std::jthread producer([&] { tailing(run, kLine, kStart); });
  ctx_.CancelRun();
  producer.join();
  EXPECT_EQ(small.Size(), 1u);
}

struct FetchCase {
  const char* name;
  utils::Time created;
  const char* fetch_time;
  bool too_old;
};

class FetchTime : public Matching, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchTime, Window) {
  EXPECT_EQ(checkFetchTime(ctx_, GetParam().created, GetParam().fetch_time, kStart, log_), GetParam().too_old);
}

INSTANTIATE_TEST_SUITE_P(
    Matcher, FetchTime,
    ::testing::Values(FetchCase{"AtStart", kStart, "", false},
                      FetchCase{"NanosecondBeforeStart", kStart.AddNanos(-1), "", true},
                      FetchCase{"SameInstantOtherOffset", At(2026, 4, 10, 8, 0, 0, 0, 7200), "", false},
                      FetchCase{"InsideCompoundDuration", At(2026, 4, 10, 4, 30, 0), "1h30m", false},
                      FetchCase{"OutsideCompoundDuration", At(2026, 4, 10, 4, 29, 59, 999999999), "1h30m", true},
                      FetchCase{"ZeroTimeAgainstLargestDuration", utils::Time{}, "2562047h47m16.854775807s", true},
                      FetchCase{"FarFutureRecord", At(9999, 1, 1, 0, 0, 0), "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilterCase {
  const char* name;
  std::vector<model::Filter> filters;
  const char* source;
  const char* message;
  bool passes;
};

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, Pass) {
  eventlog::EventLogMessage rec;
  rec.Source = GetParam().source;
  rec.Message = GetParam().message;
  EXPECT_EQ(filtersPass(GetParam().filters, rec), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(
    Matcher, Filters,
    ::testing::Values(
        FilterCase{"NoFilters", {}, "app", "anything", true},
        FilterCase{"DiskFull", {{"description", Re("disk"), std::nullopt}}, "app", "disk full", true},
        FilterCase{"NoDisk", {{"description", Re("disk"), std::nullopt}}, "app", "no disk", true},
        FilterCase{"CapitalDisk", {{"description", Re("disk"), std::nullopt}}, "app", "Disk full", false},
        FilterCase{"OtherFieldTestsEmptyText", {{"message", Re("x"), std::nullopt}}, "x", "x", false},
        FilterCase{"OtherFieldMatchAll", {{"message", Re(".*"), std::nullopt}}, "app", "x", true},
        FilterCase{"FieldNameCaseSensitive", {{"Source", Re("app"), std::nullopt}}, "app", "", false},
        FilterCase{"SourceNegative", {{"source", std::nullopt, Re("^sshd$")}}, "sshd", "", false},
        FilterCase{"SourceNegativeNoMatch", {{"source", std::nullopt, Re("^sshd$")}}, "sshd2", "", true},
        FilterCase{"BothPositiveThenNegative", {{"description", Re("disk"), Re("full")}}, "app", "disk full", false},
        FilterCase{"BothPass", {{"description", Re("disk"), Re("full")}}, "app", "disk ok", true},
        FilterCase{"StrayByteAgainstDot",
                   {{"description", Re("a.b"), std::nullopt}},
                   "app",
                   "a\xFF"
                   "b",
                   true},
        FilterCase{"StrayByteAgainstNegative",
                   {{"description", std::nullopt, Re("a.b")}},
                   "app",
                   "xa\xFF"
                   "by",
                   false},
        FilterCase{"TruncatedSequenceIsOneReplacementPerByte",
                   {{"description", Re("^x..y$"), std::nullopt}},
                   "app",
                   "x\xE2\x82y",
                   true},
        FilterCase{"AllFiltersMustPass",
                   {{"source", Re("app"), std::nullopt}, {"description", std::nullopt, Re("error")}},
                   "app",
                   "an error",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::services
