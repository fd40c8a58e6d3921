// Rule identity, the edits over a store, the file layout and the round trip
// through the loader.
#include "src/model/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/entity/run.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

using twk::testing::ReadFile;
using twk::testing::TempDir;
using twk::testing::WriteFile;

// Builds rules and whole records in memory, runs them through comparison, edits, encoding and
// loading, and checks the result in the store and on disk. BaseRule and LayoutRecord supply the
// starting values and the case tables apply small changes to them, so altering either builder
// shifts what the tables expect, and altering LayoutRecord also breaks kLayout. The edit tests
// seed a ConfigStore, call AddRule or DeleteRule with a path, then look at both the store and the
// file. The round-trip tests write, load again, and compare pattern text and findFull results.
// Tests that touch the disk each create their own TempDir, so they share no files.
Regexp Re(const std::string& pattern) {
  auto r = Regexp::Compile(pattern);
  if (!r) ADD_FAILURE() << r.error().Text();
  return *r;
}

// The identity cases depend on these values: two event IDs and two severities give an order to
// swap, and the two filters hold one positive and one negative pattern, so a case can add or
// remove either side. Each call compiles its patterns anew, so two base rules are equal by pattern
// text and not by a shared object.
Rule BaseRule() {
  Rule r;
  r.RuleID = 7;
  r.Collector = "syslog";
  r.Description = "failed logins";
  r.OriginID = "origin-7";
  r.EventDetails.Facility = 4;
  r.EventDetails.Source = "sshd";
  r.EventDetails.Channel = "security/authorization messages";
  r.EventDetails.EventIDs = {"100", "200"};
  r.EventDetails.Severity = {3, 4};
  r.EventDetails.FetchTime = "10m";
  r.Filters = {
      Filter{"message", Re("fail(ed)?"), std::nullopt},
      Filter{"hostname", std::nullopt, Re("^test-")},
  };
  return r;
}

// ---------------------------------------------------------------- identity

struct IdentityCase {
  // Becomes the suffix of the generated test name, so it must be unique in its table and hold just
  // letters, digits and underscores.
  const char* name;
  // Applied to one of two fresh base rules; the other stays as the reference.
  std::function<void(Rule&)> change;
  // Expected answer both for findFull and for whether the two hashes are equal.
  bool same;
};

// Channel and CaptureXMLView are the two fields that do not count towards identity. The others are
// compared as stored: the base fetch time "10m" and the changed "600s" are the same length of
// time, yet the rules differ because the texts do.
const IdentityCase kIdentityCases[] = {
    {"unchanged", [](Rule&) {}, true},
    {"channel_only", [](Rule& r) { r.EventDetails.Channel = "System"; }, true},
    {"xml_flag_only", [](Rule& r) { r.EventDetails.CaptureXMLView = true; }, true},
    {"rule_id", [](Rule& r) { r.RuleID = 8; }, false},
    {"collector", [](Rule& r) { r.Collector = "eventlog"; }, false},
    {"description_letter_case", [](Rule& r) { r.Description = "Failed logins"; }, false},
    {"origin_id", [](Rule& r) { r.OriginID = "origin-8"; }, false},
    {"facility", [](Rule& r) { r.EventDetails.Facility = 0; }, false},
    {"source", [](Rule& r) { r.EventDetails.Source = "sshd2"; }, false},
    {"fetch_time", [](Rule& r) { r.EventDetails.FetchTime = "600s"; }, false},
    {"event_ids_other_order",
     [](Rule& r) {
       // The same two IDs as the base rule in reverse, so a comparison that treated the list as a
       // set would fail here.
       r.EventDetails.EventIDs = {"200", "100"};
     },
     false},
    {"event_ids_shorter", [](Rule& r) { r.EventDetails.EventIDs = {"100"}; }, false},
    {"severity_other_order",
     [](Rule& r) {
       r.EventDetails.Severity = {4, 3};
     },
     false},
    {"severity_longer", [](Rule& r) { r.EventDetails.Severity.push_back(5); }, false},
    {"filters_other_order", [](Rule& r) { std::swap(r.Filters[0], r.Filters[1]); }, false},
    {"filters_fewer", [](Rule& r) { r.Filters.pop_back(); }, false},
    {"filters_none", [](Rule& r) { r.Filters.clear(); }, false},
    {"filter_field", [](Rule& r) { r.Filters[0].Field = "source"; }, false},
    {"positive_recompiled_same_text", [](Rule& r) { r.Filters[0].PositiveMatch = Re("fail(ed)?"); }, true},
    {"positive_other_text", [](Rule& r) { r.Filters[0].PositiveMatch = Re("fail(ed)*"); }, false},
    {"positive_absent_on_one_side", [](Rule& r) { r.Filters[0].PositiveMatch.reset(); }, false},
    {"negative_present_on_one_side", [](Rule& r) { r.Filters[0].NegativeMatch = Re("x"); }, false},
    {"negative_other_text", [](Rule& r) { r.Filters[1].NegativeMatch = Re("^prod-"); }, false},
};

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityTest, ComparesTheTenFieldsInOrder) {
  const Rule a = BaseRule();
  Rule b = BaseRule();
  GetParam().change(b);
  // Asked in both directions, because a comparison that walked just the first rule's lists would
  // miss extra entries in the second. With filters_none, for instance, b has no filters to walk
  // while a has two.
  EXPECT_EQ(findFull(a, b), GetParam().same);
  EXPECT_EQ(findFull(b, a), GetParam().same);
  // The same rule hashes alike; each field that tells rules apart goes into
  // the hash too, so a search for repeats compares few pairs.
  EXPECT_EQ(IdentityHash(a) == IdentityHash(b), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Rules, IdentityTest, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindRule, GivesTheFirstSameRuleOrMinusOne) {
  EventLogPluginConfig cfg;
  Rule other = BaseRule();
  other.RuleID = 1;
  Rule channel_a = BaseRule();
  channel_a.EventDetails.Channel = "a";
  Rule channel_b = BaseRule();
  channel_b.EventDetails.Channel = "b";
  cfg.Rules = {other, channel_a, channel_b};
  // The channel does not count, so both channel_a at index 1 and channel_b at index 2 equal the
  // base rule. The answer must be 1, the earlier of the two.
  EXPECT_EQ(FindRule(cfg, BaseRule()), std::make_pair(true, 1));
  Rule missing = BaseRule();
  missing.RuleID = 99;
  EXPECT_EQ(FindRule(cfg, missing), std::make_pair(false, -1));
}

// ---------------------------------------------------------------- edits

enum class Op { kAdd, kDelete };

// One edit with its starting list and expected outcome. An expected error also means that the
// store and the file stay as they were.
struct EditCase {
  const char* name;
  std::vector<Rule> before;
  Op op;
  Rule rule;
  std::string error;               // "" for success
  std::vector<std::string> after;  // channels of the rules after the edit, in order
};

// The channel serves as a label in these tests. Since identity ignores it, two rules that count as
// the same can still be told apart after an edit. If the channel ever became part of identity, the
// duplicate and delete cases would lose their meaning.
Rule WithChannel(Rule r, std::string channel) {
  r.EventDetails.Channel = std::move(channel);
  return r;
}
Rule WithSeverity(Rule r, std::vector<int32_t> sev) {
  r.EventDetails.Severity = std::move(sev);
  return r;
}
// Takes the pattern off the first filter but keeps the filter itself, so the rule differs by an
// absent pattern and not by the number of filters.
Rule WithoutPositive(Rule r) {
  r.Filters[0].PositiveMatch.reset();
  return WithChannel(std::move(r), "no-positive");
}

// The duplicate cases cover a rule that differs just by label and one whose patterns were compiled
// separately from equal text; both are refused. Severities {4, 3} against {3, 4} make a different
// rule, so that add succeeds. When deleting, the label "any" matches neither stored rule, yet both
// are identical to the argument, so the first goes and "second" remains.
std::vector<EditCase> EditCases() {
  const Rule base = WithChannel(BaseRule(), "first");
  return {
      {"add_to_empty", {}, Op::kAdd, base, "", {"first"}},
      {"add_differing_only_in_channel", {base}, Op::kAdd, WithChannel(base, "second"), "rule already exist", {"first"}},
      {"add_same_severities_other_order",
       {base},
       Op::kAdd,
       WithChannel(WithSeverity(base, {4, 3}), "second"),
       "",
       {"first", "second"}},
      {"add_same_positive_pattern",
       {base},
       Op::kAdd,
       WithChannel(BaseRule(), "second"),
       "rule already exist",
       {"first"}},
      {"add_positive_absent_on_one_side", {base}, Op::kAdd, WithoutPositive(base), "", {"first", "no-positive"}},
      {"delete_first_of_two_identical",
       {base, WithChannel(base, "second")},
       Op::kDelete,
       WithChannel(base, "any"),
       "",
       {"second"}},
      {"delete_missing", {base}, Op::kDelete, WithSeverity(base, {1}), "rule does not exist", {"first"}},
      {"delete_only_rule", {base}, Op::kDelete, base, "", {}},
  };
}

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, ChangesListAndFileOrNeither) {
  const EditCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "tarnwick_cfg.json";
  ConfigStore store;
  EventLogPluginConfig start;
  start.Rules = c.before;
  store.Store(start);
  // This text is not a configuration, so a successful edit has to produce the whole file from the
  // store's record, and a refused edit is easy to recognise by the text still being there.
  WriteFile(path, "old file");

  Error err = c.op == Op::kAdd ? AddRule(store, path, c.rule) : DeleteRule(store, path, c.rule);

  EXPECT_EQ(err.Text(), c.error);
  std::vector<std::string> channels;
  for (const Rule& r : store.Load()->Rules) channels.push_back(r.EventDetails.Channel);
  EXPECT_EQ(channels, c.after);
  // A refused edit ends the test here, because the untouched placeholder text could not be loaded
  // as a configuration below.
  if (!c.error.empty()) {
    EXPECT_EQ(ReadFile(path), "old file");
    return;
  }
  auto loaded = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The same labels are collected again from the reloaded file, which shows that the order of the
  // rules and their channels reach the disk as well as the store.
  channels.clear();
  for (const Rule& r : loaded->Rules) channels.push_back(r.EventDetails.Channel);
  EXPECT_EQ(channels, c.after);
}

INSTANTIATE_TEST_SUITE_P(Rules, EditTest, ::testing::ValuesIn(EditCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Edit, DeletingTheOnlyRuleWritesAnEmptyArray) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  ConfigStore store;
  EventLogPluginConfig start;
  start.Rules = {BaseRule()};
  store.Store(start);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(DeleteRule(store, path, BaseRule()));
  // The key sits behind three spaces, two of line prefix and one of indent. The empty list has to
  // appear as [] and must be neither null nor left out.
  EXPECT_NE(ReadFile(path).find("\n   \"rules\": [],\n"), std::string::npos) << ReadFile(path);
}

TEST(Edit, ListStaysAsItWasWhenTheWriteFails) {
  TempDir dir;
  // The parent folder is not created, so the write cannot succeed and the edit has to fail before
  // it is published.
  const std::string path = dir / "missing-dir/cfg.json";
  ConfigStore store;
  // Taken before the edit, so the end of the test can check that the failed attempt published
  // nothing, beyond the list still being empty.
  const uint64_t generation = store.Generation();
  Error err = AddRule(store, path, BaseRule());
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("missing-dir"), std::string::npos) << err.Text();
  EXPECT_TRUE(store.Load()->Rules.empty());
  EXPECT_EQ(store.Generation(), generation);
}

TEST(Edit, EditsGoToTheGivenStoreAndConfigurationPath) {
  TempDir dir;
  const std::string path = dir / "tarnwick_cfg.json";
  ConfigStore store;
  ASSERT_FALSE(AddRule(store, path, BaseRule()));
  EXPECT_EQ(FindRule(*store.Load(), BaseRule()), std::make_pair(true, 0));
  // The second add meets the rule the first one published, so this also shows that the lookup uses
  // the store passed in. The second delete below mirrors it for an absent rule.
  EXPECT_EQ(AddRule(store, path, BaseRule()).Text(), "rule already exist");
  ASSERT_FALSE(DeleteRule(store, path, BaseRule()));
  EXPECT_EQ(FindRule(*store.Load(), BaseRule()), std::make_pair(false, -1));
  EXPECT_EQ(DeleteRule(store, path, BaseRule()).Text(), "rule does not exist");
  auto loaded = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->Rules.empty());
}

// ---------------------------------------------------------------- layout

EventLogPluginConfig LayoutRecord() {
  // Some fields are left at their defaults on purpose of the layout check: flushInterval,
  // EnableSecDescOnNamedPipe and the two sleep settings are still written as 0, false and "",
  // whereas emitOverlapCopyStats is left out while false.
  EventLogPluginConfig c;
  c.PluginPath = {"/eventlog/shutdown", "/eventlog/config/refresh", "/eventlog/add_rule", "/eventlog/delete_rule"};
  c.AgentPath.Data = "/eventlog/data";
  c.RSyslogFilePath = "/var/log/x.log";
  c.LogLevel = logger::DEBUG;
  c.MaxLogFileSizeInMB = 10;
  c.OldLogFileToKeep = 3;
  c.GlobalFetchTime = "15m";
  Rule r;
  r.RuleID = 7;
  r.Collector = "syslog";
  r.Description = "a<b>&c";
  r.OriginID = "o-1";
  r.EventDetails.Source = "sshd";
  r.EventDetails.EventIDs = {"1", "2"};
  r.EventDetails.Severity = {3, 4};
  // The raw string holds one backslash before the s; the file holds two, as JSON requires.
  r.Filters = {Filter{"message", Re(R"(fail(ed)?\s)"), std::nullopt}};
  // With just a collector set, this rule shows which keys disappear when empty: the ID,
  // description, origin and filters go, but eventDetails stays as an empty object.
  Rule bare;
  bare.Collector = "syslog";
  c.Rules = {r, bare};
  c.ShutdownTimeout = "30s";
  c.TimeCheck = 1000;
  c.MaxTime = 5;
  c.MaxMessageLength = 10000;
  return c;
}

constexpr const char* kLayout = R"({
   "pluginPath": {
    "shutdown": "/eventlog/shutdown",
    "reload": "/eventlog/config/refresh",
    "addRule": "/eventlog/add_rule",
    "deleteRule": "/eventlog/delete_rule"
   },
   "agentPath": {
    "data": "/eventlog/data"
   },
   "rSyslogFilePath": "/var/log/x.log",
   "logLevel": "DEBUG",
   "maxLogFileSizeInMB": 10,
   "oldLogFileToKeep": 3,
   "globalFetchTime": "15m",
   "rules": [
    {
     "ruleID": 7,
     "collector": "syslog",
     "description": "a\u003cb\u003e\u0026c",
     "originID": "o-1",
     "eventDetails": {
      "source": "sshd",
      "eventIDs": [
       "1",
       "2"
      ],
      "severity": [
       3,
       4
      ]
     },
     "filters": [
      {
       "field": "message",
       "positiveMatch": "fail(ed)?\\s"
      }
     ]
    },
    {
     "collector": "syslog",
     "eventDetails": {}
    }
   ],
   "flushInterval": 0,
   "shutdownTimeout": "30s",
   "timeCheck": 1000,
   "maxTime": 5,
   "maxMessageLength": 10000,
   "EnableSecDescOnNamedPipe": false,
   "minSleepStartupInSeconds": "",
   "maxSleepStartupInSeconds": ""
  })";

TEST(Layout, IsTheIndentedFormExactly) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  ASSERT_FALSE(writeToFile(LayoutRecord(), path));
  const std::string text = ReadFile(path);
  EXPECT_EQ(text, kLayout);
  // Stops the test on a very short text, where size() - 4 would wrap round to a huge value and
  // substr would throw.
  ASSERT_GE(text.size(), 4u);
  // The first line carries no prefix. This and the next two checks state the indentation apart
  // from kLayout, so they still hold it in place if the literal is edited together with the
  // encoder.
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.substr(2, 4), "   \"");
  EXPECT_EQ(text.substr(text.size() - 4), "\n  }");
}

struct OmitCase {
  const char* name;
  std::function<void(EventLogPluginConfig&)> change;
  const char* present;  // text the file must hold, or nullptr
  const char* absent;   // text the file must not hold, or nullptr
};

// The changes start from LayoutRecord. An unset level and a default-constructed one are both
// written as null. The overlap key ends in a newline without a comma because it is the last
// member. An empty pattern must be written as "" and not as null, since it is a real pattern and
// differs from having none; "null\n" would be the trace of a null at the end of the filter object.
const OmitCase kOmitCases[] = {
    {"no_level_is_null", [](EventLogPluginConfig& c) { c.LogLevel.reset(); }, "\"logLevel\": null,", nullptr},
    {"zero_level_is_null", [](EventLogPluginConfig& c) { c.LogLevel = logger::LogLevel{}; }, "\"logLevel\": null,",
     nullptr},
    {"overlap_stats_when_set", [](EventLogPluginConfig& c) { c.EmitOverlapCopyStats = true; },
     "\"emitOverlapCopyStats\": true\n", nullptr},
    {"overlap_stats_left_out_when_false", [](EventLogPluginConfig&) {}, nullptr, "emitOverlapCopyStats"},
    {"facility_zero_left_out", [](EventLogPluginConfig&) {}, nullptr, "\"facility\""},
    {"xml_flag_when_set", [](EventLogPluginConfig& c) { c.Rules[0].EventDetails.CaptureXMLView = true; },
     "\"captureXMLView\": true", nullptr},
    {"empty_pattern_is_empty_text", [](EventLogPluginConfig& c) { c.Rules[0].Filters[0].NegativeMatch = Re(""); },
     "\"negativeMatch\": \"\"", "null\n"},
    {"no_rules_is_empty_array", [](EventLogPluginConfig& c) { c.Rules.clear(); }, "\"rules\": [],", nullptr},
};

class OmitTest : public ::testing::TestWithParam<OmitCase> {};

TEST_P(OmitTest, LeavesOutEmptyOptionalKeys) {
  EventLogPluginConfig c = LayoutRecord();
  GetParam().change(c);
  const std::string text = EncodeConfigFile(c);
  if (GetParam().present) {
    EXPECT_NE(text.find(GetParam().present), std::string::npos) << text;
  }
  if (GetParam().absent) {
    EXPECT_EQ(text.find(GetParam().absent), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, OmitTest, ::testing::ValuesIn(kOmitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file's text is the indented encoding of the record's whole JSON
// value, however many rules it holds and whatever they hold.
TEST(Layout, IsTheEncodingOfTheWholeRecord) {
  // The same prefix and indent that kLayout spells out, given here to the general encoder.
  const json::EncodeOptions opts{.prefix = "  ", .indent = " "};
  std::vector<std::pair<std::string, EventLogPluginConfig>> records;
  for (const OmitCase& c : kOmitCases) {
    EventLogPluginConfig r = LayoutRecord();
    c.change(r);
    records.emplace_back(c.name, std::move(r));
  }
  EventLogPluginConfig one = LayoutRecord();
  one.Rules.resize(1);
  records.emplace_back("one_rule", one);
  EventLogPluginConfig many = LayoutRecord();
  for (int i = 0; i < 300; ++i) {
    // Copies one of the two original rules in turn, the full one for even i and the bare one for
    // odd i. It is a copy and not a reference because push_back below may move the vector's
    // elements.
    Rule r = many.Rules[static_cast<size_t>(i) % 2];
    r.OriginID = "origin <" + std::to_string(i) + "> & \"quoted\"";
    // Gives list lengths from 0 to 8, cutting or padding with zeros. At i = 4 the full rule's {3,
    // 4} becomes {3, 4, 0, 0}; at i = 5 the bare rule gets five zeros.
    r.EventDetails.Severity.resize(static_cast<size_t>(i) % 9);
    if (i % 3 == 0) r.Filters.clear();
    many.Rules.push_back(std::move(r));
  }
  records.emplace_back("many_rules", many);
  EventLogPluginConfig bare;
  bare.Rules.resize(2);
  records.emplace_back("bare_record", bare);
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    // EncodeConfigFile must give the same text as building the JSON value first and encoding that,
    // so a change to one path has to be matched in the other.
    EXPECT_EQ(EncodeConfigFile(record), json::Encode(ConfigToJSON(record), opts));
  }
}

// ---------------------------------------------------------------- round trip

TEST(RoundTrip, FileReadsBackToTheSameRecord) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  EventLogPluginConfig c = LayoutRecord();
  // From here on, fields that LayoutRecord leaves at their defaults get other values, so a key
  // that is dropped on writing or reading shows up as a difference.
  c.EnableSecDescOnNamedPipe = true;
  c.EmitOverlapCopyStats = true;
  c.MinSleepStartupInSeconds = "1";
  c.MaxSleepStartupInSeconds = "5";
  c.FlushInterval = 2;
  c.Rules[0].EventDetails.Channel = "System";
  c.Rules[0].EventDetails.CaptureXMLView = true;
  c.Rules[0].EventDetails.FetchTime = "1h";
  ASSERT_FALSE(writeToFile(c, path));
  auto back = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the encodings covers the fields the encoder writes, including those that findFull
  // ignores.
  EXPECT_EQ(EncodeConfigFile(*back), EncodeConfigFile(c));
  ASSERT_EQ(back->Rules.size(), c.Rules.size());
  for (size_t i = 0; i < c.Rules.size(); ++i) EXPECT_TRUE(findFull(back->Rules[i], c.Rules[i])) << i;
  // Checked by itself because findFull would accept a different channel.
  EXPECT_EQ(back->Rules[0].EventDetails.Channel, "System");
  // A facility of 0 is not written, so the loader has to supply the 0 when the key is missing.
  EXPECT_EQ(back->Rules[1].EventDetails.Facility, 0);
  EXPECT_EQ(back->LogLevel, logger::DEBUG);
  EXPECT_EQ(back->Rules[0].Description, "a<b>&c");
}

// Patterns are read from their raw JSON text, so what is written must read
// back to the same pattern, and a pattern must still compile after a trip.
struct PatternCase {
  const char* name;
  const char* file_token;  // the positiveMatch value as it stands in the file
  const char* pattern;     // the pattern it reads as
  const char* written;     // the value as written back; nullptr: file_token
};

// Reading turns a doubled backslash into one and leaves other escapes as they stand, so \" keeps
// its backslash and \t stays two characters. Writing doubles a backslash unless it belongs to \".
// Thus "tab\there" is read as tab\there and written as "tab\\there", which reads as the same
// pattern again. In "a\\\"b" the first two backslashes fold into one and the \" after them is
// kept. HTML characters and the line separator are written unescaped.
const PatternCase kPatternCases[] = {
    {"escaped_backslash", R"("a\\d+")", R"(a\d+)", nullptr},
    {"html_characters", R"("<tag>&amp;")", "<tag>&amp;", nullptr},
    {"line_separator", "\"x\xE2\x80\xA8y\"", "x\xE2\x80\xA8y", nullptr},
    {"escaped_quote", R"("say \"hi\" now")", R"(say \"hi\" now)", nullptr},
    {"backslash_then_escaped_quote", R"("a\\\"b")", R"(a\\"b)", nullptr},
    {"class_with_backslashes", R"("[\\]\\[]")", R"([\]\[])", nullptr},
    {"json_escape_kept_raw", R"("tab\there")", R"(tab\there)", R"("tab\\there")"},
    {"escaped_slash", R"("a\/b")", R"(a\/b)", R"("a\\/b")"},
    {"empty", R"("")", "", nullptr},
    {"ends_in_escaped_quote", R"("user \"root\"")", R"(user \"root\")", nullptr},
    {"only_an_escaped_quote", R"("\"")", R"(\")", nullptr},
};

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, SurvivesWriteAndReload) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  // The file is put together by hand, so the loader sees the token exactly as listed and not as
  // the encoder would have written it.
  WriteFile(path, std::string(R"({"rules":[{"collector":"syslog","filters":[{"field":"message","positiveMatch":)") +
                      GetParam().file_token + "}]}]}");
  auto first = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Rules.size(), 1u);
  ASSERT_TRUE(first->Rules[0].Filters[0].PositiveMatch);
  EXPECT_EQ(first->Rules[0].Filters[0].PositiveMatch->Pattern, GetParam().pattern);

  ASSERT_FALSE(writeToFile(*first, path));
  const char* written = GetParam().written ? GetParam().written : GetParam().file_token;
  // The token includes both of its quotes, so a pattern that is cut short or has extra text before
  // the closing quote is not found.
  EXPECT_NE(ReadFile(path).find(std::string("\"positiveMatch\": ") + written), std::string::npos) << ReadFile(path);
  auto second = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(second) << second.error().Text();
  // The text in the file may have changed on the first write, but the pattern must not: a second
  // load has to give what the first one gave.
  EXPECT_EQ(second->Rules[0].Filters[0].PositiveMatch->Pattern, GetParam().pattern);
  EXPECT_TRUE(findFull(first->Rules[0], second->Rules[0]));
}

// The agent's add-rule followed by a reload: an empty expression keeps its
// meaning (an empty negativeMatch matches every text, so the filter refuses
// everything), and an expression ending in an escaped quote comes back whole.
TEST(PatternRoundTrip, EmptyAndQuoteEndingPatternsSurviveAddRuleAndReload) {
  TempDir dir;
  const std::string path = dir / "tarnwick_cfg.json";
  ASSERT_FALSE(writeToFile(EventLogPluginConfig{}, path));
  auto rule = DecodeRuleJSON(R"({"ruleID": 3, "collector": "syslog", "filters": [
      {"field": "description", "positiveMatch": "user \"root\"", "negativeMatch": ""}]})");
  ASSERT_TRUE(rule) << rule.error().Text();
  // The store starts empty and the edit is built from it, so the file should hold exactly this one
  // rule after the add.
  ConfigStore store;
  ASSERT_FALSE(AddRule(store, path, *rule));

  auto reloaded = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(reloaded) << reloaded.error().Text() << "\n" << ReadFile(path);
  ASSERT_EQ(reloaded->Rules.size(), 1u);
  const Filter& f = reloaded->Rules[0].Filters.at(0);
  ASSERT_TRUE(f.PositiveMatch);
  EXPECT_EQ(f.PositiveMatch->Pattern, R"(user \"root\")");
  // The pattern keeps the backslash before each quote, and RE2 reads an escaped quote as a plain
  // one, so it matches text with ordinary quotes.
  EXPECT_TRUE(RE2::PartialMatch(R"(login of user "root" refused)", *f.PositiveMatch->Compiled));
  // The pattern must be present though its text is empty. If the empty text were read as no
  // pattern, the filter would stop refusing anything.
  ASSERT_TRUE(f.NegativeMatch) << ReadFile(path);
  EXPECT_EQ(f.NegativeMatch->Pattern, "");
  EXPECT_TRUE(RE2::PartialMatch("anything", *f.NegativeMatch->Compiled));
  EXPECT_TRUE(findFull(reloaded->Rules[0], *rule));
  // The reloaded rule is the same rule: the agent can delete what it added.
  store.Store(*reloaded);
  EXPECT_FALSE(DeleteRule(store, path, *rule));
}

INSTANTIATE_TEST_SUITE_P(Rules, PatternTest, ::testing::ValuesIn(kPatternCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::model
