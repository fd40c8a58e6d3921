// The pieces of the offline checks: where a text stops being JSON, the
// decode's report of every problem, and the rule walk's explanation, which
// must say of every line exactly what the plugin's own walk does with it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "lib/json/utf8.h"
#include "lib/runtime/logger/logger.h"
#include "src/check/json_position.h"
#include "src/model/config_table.h"
#include "src/services/matcher.h"
#include "tests/parsing/test_support.h"
#include "tests/support/env.h"
#include "tests/support/run_parts.h"

namespace twk::check {
namespace {

struct SyntaxCase {
  const char* name;
  std::string text;
  std::optional<size_t> offset;  // nothing: valid
  const char* reason;
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, FirstBadByte) {
  const SyntaxCase& c = GetParam();
  auto e = FindSyntaxError(c.text);
  ASSERT_EQ(e.has_value(), c.offset.has_value()) << (e ? e->reason : "valid");
  if (!e) return;
  EXPECT_EQ(e->offset, *c.offset);
  EXPECT_EQ(e->reason.rfind(c.reason, 0), 0u) << e->reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Syntax,
    ::testing::Values(SyntaxCase{"Valid", R"({"a": [1, -2.5e3, true, null, "x\u00e9\"", {}], "b": {}})", {}, ""},
                      SyntaxCase{"Empty", "", 0, "unexpected end"},
                      SyntaxCase{"TrailingCommaObject", "{\"a\": 1,}", 8, "a comma before '}'"},
                      SyntaxCase{"TrailingCommaArray", "[1,]", 3, "a comma before ']'"},
                      SyntaxCase{"MissingColon", "{\"a\" 1}", 5, "expected ':'"},
                      SyntaxCase{"MissingComma", "{\"a\": 1 \"b\": 2}", 8, "expected ',' or '}'"},
                      SyntaxCase{"LeadingZero", "[01]", 2, "a number does not begin with 0"},
                      SyntaxCase{"BadEscape", "[\"a\\qb\"]", 3, "unknown escape"},
                      SyntaxCase{"ShortUnicode", "[\"\\u12\"]", 6, "\\u takes four"},
                      SyntaxCase{"Garbage", "{} x", 3, "unexpected text after"},
                      SyntaxCase{"Unclosed", "{\"a\": [1, 2", 11, "unexpected end of the text inside an array"},
                      SyntaxCase{"Word", "[tru]", 1, "expected a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Position, LinesAndCharacterColumns) {
  const std::string text = "{\n  \"é\": 1,\n\tx";
  EXPECT_EQ(PositionOf(text, 0).line, 1u);
  EXPECT_EQ(PositionOf(text, 0).column, 1u);
  const size_t one = text.find('1');
  EXPECT_EQ(PositionOf(text, one).line, 2u);
  EXPECT_EQ(PositionOf(text, one).column, 8u);  // "é" is one character of two bytes
  EXPECT_EQ(PositionOf(text, text.find('x')).column, 2u);
  EXPECT_EQ(PositionOf(text, 999).line, 3u);
}

TEST(Position, OffsetsOfTheRepairedTextMapBack) {
  const std::string text =
      "ab\xff\xfe"
      "cd";
  // The decode reads "ab" U+FFFD U+FFFD "cd": "c" is at 8 there.
  EXPECT_EQ(OriginalOffset(text, 8), 4u);
  EXPECT_EQ(OriginalOffset(text, 1), 1u);
  EXPECT_EQ(OriginalOffset("plain", 3), 3u);
}

// The one-pass forms answer what a walk from the start answers, for every
// offset, in any order: texts of random bytes (most of them not UTF-8),
// valid multi-byte sequences, and line ends.
TEST(Position, OnePassFormsAgreeWithAWalkFromTheStart) {
  auto walk_original = [](std::string_view original, size_t repaired_offset) {
    size_t repaired = 0;
    for (size_t i = 0; i < original.size();) {
      if (repaired >= repaired_offset) return i;
      const size_t n = json::Utf8SequenceLength(original, i);
      repaired += n == 0 ? 3 : n;
      i += n == 0 ? 1 : n;
    }
    return original.size();
  };
  const std::vector<std::string> pieces = {"a",    "\n",   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\xff", "\x80", "\xc3",     "\xe2\x82",     "\xed\xa0\x80"};
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t n = next() % 40;
    for (size_t k = 0; k < n; ++k) text += pieces[(next() >> 8) % pieces.size()];
    const OffsetMap map(text);
    PositionCursor cursor(text);
    for (size_t r = 0; r <= 3 * text.size() + 2; ++r) {
      ASSERT_EQ(map.Original(r), walk_original(text, r)) << "round " << round << " offset " << r;
    }
    for (size_t o = 0; o <= text.size() + 1; ++o) {
      const LineColumn a = cursor.At(o), b = PositionOf(text, o);
      ASSERT_EQ(a.line, b.line) << "round " << round << " offset " << o;
      ASSERT_EQ(a.column, b.column) << "round " << round << " offset " << o;
    }
    const size_t back = next() % (text.size() + 1);  // going back starts over
    EXPECT_EQ(cursor.At(back).column, PositionOf(text, back).column);
  }
}

// ---------------------------------------------------------------- the decode's report

TEST(DecodeReport, EveryProblemValuesAndKeys) {
  const std::string text =
      R"({"maxTime": "5", "rules": [{"Collector": "syslog", "eventDetails": {"severity": [1, "x", 3], "sevrity": 1},)"
      R"( "filters": [{"field": "source", "positiveMatch": "("}]}], "timeCheck": 2})";
  model::EventLogPluginConfig cfg;
  model::DecodeReport report;
  report.every_problem = true;
  Error e = model::DecodeJSON(text, model::ConfigKeys(), &cfg, &report);
  ASSERT_TRUE(e);
  // The first problem is still the decode's error, and its place.
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into field maxTime of type int32");
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->path, "maxTime");
  ASSERT_EQ(report.problems.size(), 3u);
  EXPECT_EQ(report.problems[0].path, "maxTime");
  EXPECT_EQ(report.problems[1].path, "rules[0].eventDetails.severity[1]");
  EXPECT_EQ(report.problems[1].offset, text.find("\"x\""));
  EXPECT_EQ(report.problems[2].path, "rules[0].filters[0].positiveMatch");
  EXPECT_NE(report.problems[2].message.find("missing ): ("), std::string::npos) << report.problems[2].message;
  // The decode went on: what follows the failures is in the record.
  EXPECT_EQ(cfg.TimeCheck, 2);
  ASSERT_EQ(cfg.Rules.size(), 1u);
  EXPECT_EQ(cfg.Rules[0].Collector, "syslog");
  EXPECT_EQ(cfg.Rules[0].EventDetails.Severity, (std::vector<int32_t>{1, 0, 3}));
  // Known keys under the table's spelling, with their places.
  bool collector = false;
  for (const auto& v : report.values) {
    if (v.path == "rules[0].collector") {
      collector = true;
      EXPECT_EQ(v.offset, text.find("\"syslog\""));
    }
  }
  EXPECT_TRUE(collector);
  ASSERT_EQ(report.unknown_keys.size(), 1u);
  EXPECT_EQ(report.unknown_keys[0].key, "sevrity");
  EXPECT_EQ(report.unknown_keys[0].key_offset, text.find("\"sevrity\""));
  ASSERT_NE(report.unknown_keys[0].table, nullptr);
  EXPECT_NE(report.unknown_keys[0].table->Find("severity"), nullptr);

  // Without the request the decode still stops at the first problem.
  model::EventLogPluginConfig first;
  model::DecodeReport plain;
  ASSERT_TRUE(model::DecodeJSON(text, model::ConfigKeys(), &first, &plain));
  EXPECT_TRUE(plain.problems.empty());
  EXPECT_TRUE(plain.values.empty());
  EXPECT_EQ(first.TimeCheck, 0);
}

TEST(EnvironmentErrors, EveryBadValueAndNothingStored) {
  testing::ScopedEnv env{{"TWK_MAXTIME", "ten"}, {"TWK_TIMECHECK", "0x"}, {"TWK_EMITOVERLAPCOPYSTATS", "yes"}};
  const std::vector<Error> all = model::EnvironmentErrors();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Text().rfind("TWK_TIMECHECK: ", 0), 0u) << all[0].Text();
  EXPECT_EQ(all[1].Text(), "TWK_MAXTIME: parsing \"ten\": invalid syntax");
  EXPECT_EQ(all[2].Text().rfind("TWK_EMITOVERLAPCOPYSTATS: ", 0), 0u);
}

// ---------------------------------------------------------------- explanation = plugin

model::Rule Rule(std::string origin, int32_t facility, std::vector<int32_t> severity, std::string source = {},
                 std::string fetch = {}) {
  model::Rule r;
  r.Collector = "syslog";
  r.OriginID = std::move(origin);
  r.EventDetails.Facility = facility;
  r.EventDetails.Severity = std::move(severity);
  r.EventDetails.Source = std::move(source);
  r.EventDetails.FetchTime = std::move(fetch);
  return r;
}

// Every line of the rsyslog sample through the plugin's walk and through
// the explanation: the same rule (or none) each time, and the explanation
// of a refused line names, for each rule, a test that rule really fails.
TEST(Explain, SaysWhatThePluginDoesForEveryLine) {
  const char* fixtures = std::getenv("TWK_FIXTURES_DIR");
  ASSERT_NE(fixtures, nullptr);
  std::ifstream in(std::string(fixtures) + "/rsyslog-rfc5424-sample.log");
  ASSERT_TRUE(in);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.push_back("garbage");
  lines.push_back("<14>1 2026-12-15T04:43:10Z h app - - [unclosed");
  ASSERT_GT(lines.size(), 100u);

  model::EventLogPluginConfig cfg;
  cfg.Rules = {Rule("kern", 0, {0, 1, 2}),
               Rule("auth", 4, {3, 4, 5, 6}, "app-auth"),
               Rule("late", 3, {0, 1, 2, 3, 4, 5, 6, 7}, "", "1h"),
               Rule("bad-time", 9, {6}, "", "abc"),
               Rule("filtered", 1, {0, 1, 2, 3, 4, 5, 6, 7}),
               Rule("mail", 2, {0, 1, 2, 3, 4, 5, 6, 7})};
  cfg.Rules[0].Collector = "Syslog";
  model::Filter f;
  f.Field = "description";
  f.PositiveMatch = *model::Regexp::Compile("user\\.");
  f.NegativeMatch = *model::Regexp::Compile("debug");
  cfg.Rules[4].Filters = {f};
  model::ConfigStore store;
  store.Replace(cfg);

  entity::RunContext ctx("tx-check");
  twk::testing::RunParts parts;
  entity::EventQueue& events = parts.Events;
  logger::Log& log = logger::Get();
  entity::Run run{.Ctx = ctx, .Log = log, .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  twk::testing::LogCapture cap(log);
  // The sample was written on 2026-12-15 around 04:43: a start inside it
  // puts lines on both sides of the windows.
  const utils::Time start = twk::testing::At(2026, 12, 15, 5, 0, 0);

  size_t selected = 0;
  for (const std::string& line : lines) {
    services::tailing(run, line, start);
    auto queued = events.TryPop();
    const services::LineVerdict v = services::explainLine(cfg, line, start);
    ASSERT_EQ(queued.has_value(), v.selected.has_value()) << line;
    if (queued) {
      ++selected;
      EXPECT_EQ(queued->OriginID, cfg.Rules[*v.selected].OriginID) << line;
      EXPECT_EQ(v.rules.back().index, *v.selected);
    }
    if (!v.is_record) {
      EXPECT_TRUE(v.rules.empty());
      continue;
    }
    // A refused rule fails its named test, and passes every one before it.
    for (const auto& r : v.rules) {
      const model::Rule& rule = cfg.Rules[r.index];
      eventlog::EventLogMessage rec;
      rec.Facility = v.parsed.facility;
      rec.Severity = v.parsed.severity;
      rec.Source = std::string(v.parsed.app_name);
      rec.Message = std::string(v.parsed.message);
      rec.CreatedAt = v.parsed.timestamp;
      const bool too_old = services::checkFetchTime(ctx, rec.CreatedAt, rule.EventDetails.FetchTime, start, log);
      using S = services::MatchStep;
      switch (r.outcome.step) {
        case S::kCollector:
          EXPECT_NE(rule.Collector, "syslog");
          break;
        case S::kFetchWindow:
          EXPECT_TRUE(too_old) << line;
          break;
        case S::kFacility:
          EXPECT_FALSE(too_old);
          EXPECT_NE(rule.EventDetails.Facility, rec.Facility);
          break;
        case S::kSeverity:
          EXPECT_EQ(rule.EventDetails.Facility, rec.Facility);
          break;
        case S::kSource:
          EXPECT_NE(rule.EventDetails.Source, rec.Source);
          break;
        case S::kFilter:
          EXPECT_FALSE(services::filtersPass(rule.Filters, rec)) << line;
          break;
        case S::kSelected:
          EXPECT_TRUE(services::checkEvent(ctx, rule, rec, start, log)) << line;
          break;
      }
    }
  }
  EXPECT_GT(selected, 5u);
  EXPECT_LT(selected, lines.size() - 10);
}

}  // namespace
}  // namespace twk::check
