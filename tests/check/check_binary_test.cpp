// `tarnwick --check-config` and `tarnwick --match` through the binary: the
// messages and positions operators see, the JSON lines, that they touch no
// file, and that --match agrees with what the running plugin delivers.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// What one run of the plugin binary left behind. Tarnwick() fills it by position as {code, out,
// err, lines}, so the field order matters. The two streams are kept apart because the tests assert
// on them separately: --check-config puts its findings on standard output, while --match keeps
// standard output for results and reports a bad configuration on standard error.
struct Outcome {
  int code = -1;
  std::string out, err;
  // Split at each line feed, which is dropped. A closing line feed adds no empty last entry, so a
  // run that prints one finished line has lines.size() == 1, while a blank line in the middle of
  // the output is kept as an empty string.
  std::vector<std::string> lines;  // of out
};

// Runs the binary once with `args` after argument 0, in the temporary folder's "scratch"
// directory, with 30 seconds as the time limit handed to RunCommand. `env` holds NAME=value
// strings. `stdin_path` names a file to serve as standard input, which --match reads when it is
// given no LINE argument.
Outcome Tarnwick(const TempDir& t, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& stdin_path = {}) {
  std::vector<std::string> argv = {PluginBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A clean TWK_ environment: only what the case sets.
  std::vector<std::string> all_env = {"TWK_MAXTIME", "TWK_RSYSLOGFILEPATH", "TWK_SHUTDOWNTIMEOUT"};
  // The case's entries go after the bare names, so with TWK_MAXTIME=ten the list holds first
  // "TWK_MAXTIME" and later "TWK_MAXTIME=ten". Keep this order when adding a variable to the list
  // above.
  all_env.insert(all_env.end(), env.begin(), env.end());
  RunResult r = RunCommand(argv, t.Dir("scratch"), all_env, seconds(30), stdin_path);
  Outcome out{r.code, r.out, r.err, {}};
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.lines.push_back(l);
  return out;
}

// Checked at the start of each test here. GTEST_SKIP returns from the function it stands in, so
// the skip itself is written in the test body and cannot be moved into this helper.
bool Binary() { return Exists(PluginBin()); }

// ---------------------------------------------------------------- --check-config

struct BrokenCase {
  // Becomes the last part of the test's name through the lambda of INSTANTIATE_TEST_SUITE_P.
  // GoogleTest accepts only letters, digits and underscores there, and two cases in the table must
  // not share a name.
  const char* name;
  const char* config;
  std::vector<std::string> env;
  // Expected error lines (after "FILE:"), each a prefix of one output line,
  // in order; warnings may come between them.
  std::vector<std::string> expected;
};

class BrokenConfig : public ::testing::TestWithParam<BrokenCase> {};

// Writes the case's text to a file, checks it, and compares the error lines one to one and in
// order with the expected ones. The expected count must match too, so a case fails both when a
// problem is missed and when an extra one is reported.
TEST_P(BrokenConfig, EveryProblemWithItsPlace) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  const BrokenCase& c = GetParam();
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, c.config));
  Outcome r = Tarnwick(t, {"--check-config", cfg}, c.env);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::vector<std::string> errors;
  for (const auto& l : r.lines) {
    // The marker fits both shapes of a finding: "cfg.json:1:12: error: ..." with a place and
    // "cfg.json: error: ..." without one. Warning lines do not hold it and drop out here.
    if (l.find(": error: ") != std::string::npos) errors.push_back(l);
  }
  // Fatal on purpose: the loop below indexes `errors` by the size of the expected list and would
  // read past its end if fewer errors were printed.
  ASSERT_EQ(errors.size(), c.expected.size()) << r.out;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    // rfind(text, 0) can match only at index 0, so this tests for a prefix. An expected text
    // without a place starts with a space: " error: the file is empty" joined to FILE and ":"
    // gives "FILE: error: the file is empty".
    EXPECT_EQ(errors[i].rfind(cfg + ":" + c.expected[i], 0), 0u) << "want " << c.expected[i] << "\n got " << errors[i];
  }
  // The ": ok," summary belongs to files without errors, so it must not follow a list of them.
  EXPECT_EQ(r.out.find(": ok,"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenConfig,
    ::testing::Values(
        BrokenCase{"UnclosedArray", "{\"rules\": [}", {}, {"1:12: error: invalid JSON: expected a value"}},
        BrokenCase{"TrailingComma",
                   "{\n  \"maxTime\": 1,\n}\n",
                   {},
                   {"3:1: error: invalid JSON: a comma before '}' (trailing commas are not JSON)"}},
        BrokenCase{"SingleQuotes", "{\n  'maxTime': 1\n}", {}, {"2:3: error: invalid JSON: expected a key"}},
        BrokenCase{"UnclosedString",
                   "{\"rSyslogFilePath\": \"/var/log/x.log}\n",
                   {},
                   {"1:21: error: invalid JSON: string not closed before the line end"}},
        BrokenCase{"Empty", "", {}, {" error: the file is empty"}},
        BrokenCase{"NotAnObject", "[1, 2]", {}, {" error: json: cannot unmarshal array into a record"}},
        BrokenCase{"WrongTypeInList",
                   "{\"rules\": [{}, {}, {\"eventDetails\": {\"facility\": 1, \"severity\": [\"3\"]}}]}",
                   {},
                   {"1:66: error: rules[2].eventDetails.severity[0]: json: cannot unmarshal string into field "
                    "rules.eventDetails.severity of type int32"}},
        BrokenCase{"IntegerOutOfRange",
                   "{\n  \"maxTime\": 3000000000\n}",
                   {},
                   {"2:14: error: maxTime: json: cannot unmarshal number 3000000000 into field maxTime of type int32"}},
        BrokenCase{"PatternDoesNotCompile",
                   R"({"rules": [{"ruleID": 7, "collector": "syslog", "eventDetails": {"facility": 1, "severity": [3]},
  "filters": [{"field": "description", "positiveMatch": "disk (full"}]}]})",
                   {},
                   {"2:57: error: rules[0].filters[0].positiveMatch: rules[0] (ruleID 7), filter on field "
                    "\"description\": error parsing regexp: missing ): disk (full: `disk (full`"}},
        BrokenCase{"PatternOverTheSizeLimit",
                   R"({"rules": [{"ruleID": 7, "collector": "syslog", "eventDetails": {"facility": 1, "severity": [3]},
  "filters": [{"field": "description", "positiveMatch": "a[ab]{1000}c"}]}]})",
                   {},
                   {"2:57: error: rules[0].filters[0].positiveMatch: rules[0] (ruleID 7), filter on field "
                    "\"description\": error compiling pattern: program size 1006 is over the limit of 500: "
                    "`a[ab]{1000}c`"}},
        BrokenCase{"PatternWhoseSearchNeedsTooManyStates",
                   R"({"rules": [{"ruleID": 7, "collector": "syslog", "eventDetails": {"facility": 1, "severity": [3]},
  "filters": [{"field": "description", "positiveMatch": ".{0,18}x.{0,18}y.{0,18}z"}]}]})",
                   {},
                   {"2:57: error: rules[0].filters[0].positiveMatch: rules[0] (ruleID 7), filter on field "
                    "\"description\": error compiling pattern: its search needs more than 2000 states: "
                    "`.{0,18}x.{0,18}y.{0,18}z`"}},
        BrokenCase{"FetchTimeDoesNotParse",
                   R"({"rules": [{"collector": "syslog", "originID": "o",
  "eventDetails": {"facility": 1, "severity": [3], "fetchTime": "15 minutes"}}]})",
                   {},
                   {"2:65: error: rules[0] (originID \"o\"): fetchTime \"15 minutes\" is not a duration"}},
        BrokenCase{"ShutdownTimeoutDoesNotParse",
                   "{\"shutdownTimeout\": \"soon\"}",
                   {},
                   {"1:21: error: shutdownTimeout \"soon\" is not a duration"}},
        BrokenCase{"BadEnvironmentValue",
                   "{}",
                   {"TWK_MAXTIME=ten"},
                   {" error: environment TWK_MAXTIME: parsing \"ten\": invalid syntax"}},
        BrokenCase{"EveryProblemNotJustTheFirst",
                   "{\"maxTime\": \"5\",\n \"timeCheck\": 1.5,\n \"rules\": [{\"collector\": 1}]}",
                   {},
                   {"1:13: error: maxTime: json: cannot unmarshal string",
                    "2:15: error: timeCheck: json: cannot unmarshal number 1.5",
                    "3:26: error: rules[0].collector: json: cannot unmarshal number"}},
        BrokenCase{"RulesAfterAFailureAreStillChecked",
                   R"({"rules": [{"collector": "syslog", "eventDetails": {"facility": "1", "severity": [3]}},
{"collector": "syslog", "eventDetails": {"facility": 1, "severity": [3], "fetchTime": "1 hour"}}]})",
                   {},
                   {"1:65: error: rules[0].eventDetails.facility: json: cannot unmarshal string",
                    "2:87: error: rules[1]: fetchTime \"1 hour\" is not a duration"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened is reported in the same "FILE: error: " form as a problem inside
// one, on standard output and with status 1. Exactly one line is wanted, so neither a summary nor
// a second finding may follow.
TEST(CheckConfig, MissingFileIsAProblem) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  Outcome r = Tarnwick(t, {"--check-config", t / "absent.json"});
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.lines.size(), 1u) << r.out;
  EXPECT_EQ(r.lines[0].rfind(t / "absent.json" + ": error: ", 0), 0u) << r.out;
  EXPECT_NE(r.lines[0].find("No such file or directory"), std::string::npos) << r.out;
}

// Both checks read the configuration through the plugin's loader, and so
// refuse what it refuses: /dev/zero ends with an error, not an abort.
TEST(Checks, AnEndlessConfigurationIsAnError) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  // The two options report the same loader error on different streams: --check-config on standard
  // output, where its findings go, and --match on standard error.
  Outcome check = Tarnwick(t, {"--check-config", "/dev/zero"});
  EXPECT_EQ(check.code, 1) << check.err;
  EXPECT_EQ(check.out, "/dev/zero: error: read /dev/zero: larger than 16 MiB, not read\n");
  Outcome match = Tarnwick(t, {"--match", "/dev/zero", "a line"});
  EXPECT_EQ(match.code, 1) << match.out;
  EXPECT_EQ(match.err.rfind("/dev/zero: error: read /dev/zero: larger than 16 MiB, not read", 0), 0u) << match.err;

  // Lines from an endless standard input: the first is refused at the limit.
  const std::string cfg = t / "cfg.json";
  // The configuration must be good here, so that the run gets past loading it and fails on the
  // input lines instead.
  ASSERT_TRUE(WriteConfig(cfg, "{}"));
  Outcome lines = Tarnwick(t, {"--match", cfg}, {}, "/dev/zero");
  // Only the first 200 characters are shown on failure, since a run that went wrong here could
  // have printed megabytes.
  EXPECT_EQ(lines.code, 1) << lines.out.substr(0, 200);
  EXPECT_EQ(lines.err, "tarnwick --match: line 1 of standard input is longer than 16 MiB\n");
}

TEST(CheckConfig, AGoodFilePrintsOnlyTheSummary) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, R"({
  "rSyslogFilePath": "/var/log/tarnwick/rfc5424.log",
  "shutdownTimeout": "10s",
  "rules": [
    {"ruleID": 1, "collector": "syslog", "originID": "auth",
     "eventDetails": {"facility": 4, "severity": [3, 4, 5], "source": "sshd", "fetchTime": "15m"},
     "filters": [{"field": "description", "positiveMatch": "Failed \\w+", "negativeMatch": null}]},
    {"ruleID": 2, "collector": "syslog", "originID": "kernel",
     "eventDetails": {"facility": 0, "severity": [0, 1, 2]}}
  ]
})"));
  // The same file in three spellings: without --strict, with it after the file, and with it first
  // plus the --check-config=FILE form. The whole output is compared, so a warning would fail the
  // test in the runs without --strict as well. The file covers a null negativeMatch, a rule
  // without filters and facility 0, none of which may raise a finding.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--check-config", cfg}, {"--check-config", cfg, "--strict"}, {"--strict", "--check-config=" + cfg}}) {
    Outcome r = Tarnwick(t, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, cfg + ": ok, 2 rules\n");
    EXPECT_EQ(r.err, "");
  }
}

// A large file is checked in one pass over it: every finding's line and
// column come from the same walk, however many rules come before it. The
// time is printed (the check once took seconds for 10,000 rules, a rescan of
// the file for every position); nothing here bounds it.
TEST(CheckConfig, HundredThousandRulesAndTheirPlaces) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build runs several times slower than the harness's limit
  // allows for 100,000 rules; the printed figure is the plain build's.
  constexpr int kRules = 20000;
#else
  // Tied to the loader's 16 MiB limit: a rule with a five-digit index takes about 159 bytes, so
  // the file is about 15.9 million bytes against a limit of 16,777,216. Roughly nine more bytes
  // per rule, or noticeably more rules, would turn the test into one of the size limit.
  constexpr int kRules = 100000;
#endif
  // Compact, so that the file stays under the loader's size limit.
  std::string text = "{\"rSyslogFilePath\":\"/var/log/tarnwick/rfc5424.log\",\"rules\":[\n";
  // Each rule sits on a line of its own and has its own originID and pattern, both built from its
  // index. Only the last rule gets a fetchTime, and a bad one, so the single finding lies behind
  // all the other rules.
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    text += "{\"collector\":\"syslog\",\"originID\":\"o" + n + "\",\"eventDetails\":{\"facility\":1,\"severity\":[3]" +
            (i == kRules - 1 ? ",\"fetchTime\":\"soon\"" : "") +
            "},\"filters\":[{\"field\":\"description\",\"positiveMatch\":\"fail(ed)? " + n + "\"}]}" +
            (i + 1 < kRules ? ",\n" : "\n");
  }
  text += "]}\n";
  ASSERT_TRUE(WriteConfig(cfg, text));
  // The measured time covers the whole child process, from spawning it to collecting its output,
  // not the check alone.
  const auto start = std::chrono::steady_clock::now();
  Outcome r = Tarnwick(t, {"--check-config", cfg});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("--check-config of %d rules (%zu bytes): %.2f s\n", kRules, text.size(), took);
  EXPECT_EQ(r.code, 1) << r.err;
  // One line means that the other rules raised neither errors nor warnings. The output shown on
  // failure is cut to 2,000 characters because a wrong result could hold a finding for each rule.
  ASSERT_EQ(r.lines.size(), 1u) << r.out.substr(0, 2000);
  // The last rule's fetchTime: line 2 + its index, after the text before it.
  const std::string last_line = "{\"collector\":\"syslog\",\"originID\":\"o" + std::to_string(kRules - 1) +
                                "\",\"eventDetails\":{\"facility\":1,\"severity\":[3],\"fetchTime\":";
  EXPECT_EQ(r.lines[0].rfind(cfg + ":" + std::to_string(kRules + 1) + ":" + std::to_string(last_line.size() + 1) +
                                 ": error: rules[" + std::to_string(kRules - 1) + "] (originID \"o" +
                                 std::to_string(kRules - 1) + "\"): fetchTime \"soon\" is not a duration",
                             0),
            0u)
      << r.lines[0];
}

// One configuration that is valid but doubtful. Each case must raise exactly one warning, because
// the test counts the output lines.
struct WarningCase {
  const char* name;
  // The test puts this text on the file's third line, after the line with the path and the line
  // that opens the list. That is why the places start with "3:", or "4:" for a problem in a second
  // rule after a line break.
  const char* rules;     // the "rules" list of an otherwise good file
  std::string expected;  // after "FILE:"
};

class ConfigWarning : public ::testing::TestWithParam<WarningCase> {};

// Runs the same file twice. Without --strict the warning is printed, the ": ok, " summary follows
// with its count, and the status is 0. With --strict the status is 1 and the summary is gone, but
// the warning line itself must stay the same to the last character.
TEST_P(ConfigWarning, WarnsAndFailsOnlyWhenStrict) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  const WarningCase& c = GetParam();
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(
      WriteConfig(cfg, std::string("{\"rSyslogFilePath\": \"/var/log/r.log\",\n\"rules\": [\n") + c.rules + "\n]}"));
  Outcome r = Tarnwick(t, {"--check-config", cfg});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines[0].rfind(cfg + ":" + c.expected, 0), 0u) << "want " << c.expected << "\n got " << r.lines[0];
  EXPECT_EQ(r.lines[1].rfind(cfg + ": ok, ", 0), 0u) << r.lines[1];
  EXPECT_NE(r.lines[1].find(", 1 warning"), std::string::npos) << r.lines[1];

  Outcome strict = Tarnwick(t, {"--check-config", cfg, "--strict"});
  EXPECT_EQ(strict.code, 1);
  ASSERT_EQ(strict.lines.size(), 1u) << strict.out;
  EXPECT_EQ(strict.lines[0], r.lines[0]);
}

// An unknown key is reported at the key and a doubtful value at the value. A severity list that is
// empty is reported at its "[" (column 69), but an absent one has no place of its own, so the
// column is that of the eventDetails object (41). In SameRuleTwice the two rules differ in
// "channel" and still count as the same rule, and the warning stands at the second one.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigWarning,
    ::testing::Values(
        WarningCase{"MisspeltKey",
                    R"({"collector": "syslog", "eventDetails": {"facility": 1, "severity": [3], "sevrity": [4]}})",
                    "3:74: warning: \"sevrity\": unknown key, did you mean \"severity\"? "
                    "(at rules[0].eventDetails.sevrity; the plugin ignores it)"},
        WarningCase{"KeyOneLevelTooHigh",
                    R"({"collector": "syslog", "eventDetails": {"facility": 1, "severity": [3]}, "source": "sshd"})",
                    "3:75: warning: \"source\": unknown key, it belongs in \"eventDetails\""},
        WarningCase{"EmptySeverityList", R"({"collector": "syslog", "eventDetails": {"facility": 1, "severity": []}})",
                    "3:69: warning: rules[0]: no severity listed: the rule selects nothing"},
        WarningCase{"AbsentSeverityList", R"({"collector": "syslog", "eventDetails": {"facility": 1}})",
                    "3:41: warning: rules[0]: no severity listed: the rule selects nothing"},
        WarningCase{"FacilityNeverSeen",
                    R"({"collector": "syslog", "eventDetails": {"facility": 125, "severity": [3]}})",
                    "3:54: warning: rules[0]: facility 125 never occurs (facilities run from 0 to 124)"},
        WarningCase{
            "CollectorCase", R"({"collector": "Syslog", "eventDetails": {"facility": 1, "severity": [3]}})",
            "3:15: warning: rules[0]: collector \"Syslog\" is not \"syslog\": the plugin never tries this rule"},
        WarningCase{"SameRuleTwice",
                    R"({"ruleID": 4, "collector": "syslog", "eventDetails": {"facility": 1, "severity": [3]}},
{"ruleID": 4, "collector": "syslog", "eventDetails": {"facility": 1, "severity": [3], "channel": "x"}})",
                    "4:1: warning: rules[1] (ruleID 4): the same rule as rules[0]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Warnings about the record, not a rule: a logLevel that names no level.
TEST(CheckConfig, LogLevelThatNamesNoLevel) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
  struct Case {
    const char* value;
    std::string expected;  // after "FILE:", empty for no finding
  } cases[] = {
      {R"("debug")", ""},
      {R"( "TRACE" )", ""},
      {"null", ""},
      {R"("verbose")",
       "1:51: warning: logLevel \"verbose\" is not a level (OFF, FATAL, ERROR, WARN, INFO, DEBUG or TRACE): the "
       "plugin logs at INFO"},
      {"3", "1:51: warning: logLevel 3 is not a level"},
      {R"(" debug")", "1:51: warning: logLevel \" debug\" is not a level"},
      {R"(["DEBUG"])", "1:51: warning: logLevel [...] is not a level"},
  };
  // Run with --strict, so that a warning alone gives status 1 and leaves no summary line. The
  // value starts at column 51 in each case. Blanks around the JSON value do not matter, as in the
  // TRACE case, but a blank inside the string does: " debug" is no level. Lower case is accepted,
  // and null raises no finding.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteConfig(cfg, std::string(R"({"rSyslogFilePath": "/var/log/r.log", "logLevel": )") + c.value + "}"));
    Outcome r = Tarnwick(t, {"--check-config", cfg, "--strict"});
    if (c.expected.empty()) {
      EXPECT_EQ(r.code, 0) << c.value << "\n" << r.out;
      EXPECT_EQ(r.out, cfg + ": ok, 0 rules\n") << c.value;
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.value << "\n" << r.out;
    ASSERT_EQ(r.lines.size(), 1u) << c.value << "\n" << r.out;
    EXPECT_EQ(r.lines[0].rfind(cfg + ":" + c.expected, 0), 0u) << "want " << c.expected << "\n got " << r.lines[0];
  }
}

// The file the plugin itself writes back after rule edits passes the strict
// check: it leaves out what is zero ("facility": 0 among them), and the
// check must not take that for a mistake.
TEST(CheckConfig, WhatThePluginWritesPassesStrict) {
  // Needs the agent binary as well as the plugin, since the rule edit that makes the plugin write
  // its file is sent with AgentSend.
  if (!Binary() || !Exists(AgentBin())) GTEST_SKIP() << "binaries not built";
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, "{\"rSyslogFilePath\": \"" + l.syslog_file + R"(",
  "rules": [{"ruleID": 1, "collector": "syslog", "originID": "kernel",
             "eventDetails": {"facility": 0, "severity": [0, 1, 2, 3]}}]})"));
  // The baseline: the hand-written file, which spells out "facility": 0, passes the strict check.
  // A failure after the edit then comes from what the plugin wrote.
  Outcome before = Tarnwick(t, {"--check-config", l.config, "--strict"});
  EXPECT_EQ(before.code, 0) << before.out;

  // The agent is started first and its socket checked, so that it is there when the plugin starts.
  // The plugin's own socket is then checked before the rule is sent through it.
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  RunResult added = AgentSend(l, "add-rule", R"({"ruleID": 2, "collector": "syslog", "originID": "kernel-info",
      "eventDetails": {"facility": 0, "severity": [6]}})");
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  // The plugin is stopped, and its end awaited, before the file is read, so the text examined
  // below cannot change any more.
  ASSERT_TRUE(plugin.Signal(SIGINT));
  EXPECT_EQ(plugin.Wait().code, 0);

  const std::string written = ReadFile(l.config);
  // Without this, a plugin that never wrote the file would leave the old text in place.
  ASSERT_NE(written.find("kernel-info"), std::string::npos) << written;
  // Both rules have facility 0, so the key must be absent from the whole file, not just from the
  // added rule. The strict check that follows then shows that a missing facility raises no
  // warning.
  EXPECT_EQ(written.find("\"facility\""), std::string::npos) << written;  // the writer leaves 0 out
  Outcome after = Tarnwick(t, {"--check-config", l.config, "--strict"});
  EXPECT_EQ(after.code, 0) << after.out;
  EXPECT_EQ(after.out, l.config + ": ok, 2 rules\n");
}

// An output path the plugin would refuse is a warning, not an error, so the first run ends with 0.
// A path from the file is reported at its place, 1:21, the opening quote of the value. A path from
// the environment has no place in the file, so the line names the variable at its end instead.
TEST(CheckConfig, UnsafeOutputPathFromTheFileOrTheEnvironment) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, "{\"rSyslogFilePath\": \"/var/log/*.log\"}"));
  Outcome r = Tarnwick(t, {"--check-config", cfg});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines[0], cfg +
                            ":1:21: warning: refusing to write rsyslog and logrotate configs: RSyslogFilePath "
                            "\"/var/log/*.log\" holds a glob character (*, ? or [)")
      << r.out;
  EXPECT_EQ(r.lines[1], cfg + ": ok, 0 rules, 1 warning");

  // The file is emptied of its path, so the variable is the only source the second warning can
  // come from.
  ASSERT_TRUE(WriteConfig(cfg, "{}"));
  r = Tarnwick(t, {"--check-config", cfg}, {"TWK_RSYSLOGFILEPATH=relative/out.log"});
  ASSERT_EQ(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines[0], cfg +
                            ": warning: refusing to write rsyslog and logrotate configs: RSyslogFilePath "
                            "\"relative/out.log\" is not an absolute path (from TWK_RSYSLOGFILEPATH)")
      << r.out;
}

TEST(CheckConfig, UsageErrorsExitOne) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  // No file, two files, and an unknown option. Each must print the usage text on standard error;
  // the status alone would not tell these from a configuration with errors, which also ends with
  // 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--check-config"}, {"--check-config", "a.json", "b.json"}, {"--check-config", "--bogus", "a.json"}}) {
    Outcome r = Tarnwick(t, args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_NE(r.err.find("usage: tarnwick --check-config FILE [--strict]"), std::string::npos) << r.err;
  }
}

TEST(Checks, HelpPageListsBoth) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  Outcome r = Tarnwick(t, {"--help"});
  EXPECT_EQ(r.code, 0);
  // The line feeds in the searched text tie each entry to the start of a line, and tie
  // --check-config to the line right below the CHECKS heading.
  EXPECT_NE(r.out.find("\nCHECKS:\n   --check-config FILE [--strict]   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n   --match FILE [--json] [LINE...]  "), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- --match

constexpr const char* kMatchConfig = R"({
  "rSyslogFilePath": "/var/log/r.log",
  "rules": [
    {"collector": "Syslog", "originID": "wrong-collector", "eventDetails": {"facility": 3, "severity": [6]}},
    {"collector": "syslog", "originID": "recent", "eventDetails": {"facility": 2, "severity": [6], "fetchTime": "1h"}},
    {"collector": "syslog", "originID": "mail-errors", "eventDetails": {"facility": 2, "severity": [3], "fetchTime": "1h"}},
    {"collector": "syslog", "originID": "sshd", "eventDetails": {"facility": 4, "severity": [5], "source": "sshd", "fetchTime": "1h"}},
    {"collector": "syslog", "originID": "disk", "eventDetails": {"facility": 1, "severity": [2], "fetchTime": "1h"},
     "filters": [{"field": "description", "positiveMatch": "disk", "negativeMatch": "ignore"}]}
  ]
})";

// Each line is refused by its last rule tried for a different reason.
struct MatchCase {
  // Also the key into the table of expected results in EachLineNamesTheTestItFails, where at()
  // throws std::out_of_range for a name it lacks. It says which test the line is aimed at, which
  // need not be the one the last rule fails: the Severity line fails on severity at rules[1] and
  // rules[2], but on facility at rules[4].
  const char* name;
  std::string line;
  std::string last_failure;  // the readable line of the last rule tried
  const char* json_result;   // its "result" in JSON
};

// Lines for kMatchConfig that none of its rules selects; the tests depend on that. The times are
// taken when this is called, so the lines fall inside the one-hour windows, except the FetchWindow
// line with its fixed time in 2020. That case's expected text stops at "is before " because the
// window's start moves with the clock. The messages differ from each other, as
// ExpectMatchAgreesWithPlugin requires.
std::vector<MatchCase> MatchCases() {
  const std::string now = Rfc3339Now();
  return {
      {"Collector", Rfc5424Line(3, 6, "cron", "tick", now),
       "  rules[4] (originID \"disk\"): facility: the rule wants facility 1, the record has 3", "facility"},
      {"FetchWindow", Rfc5424Line(2, 6, "postfix", "old", "2020-01-02T03:04:05.000000+00:00"),
       "  rules[4] (originID \"disk\"): fetch window: the record's time 2020-01-02T03:04:05Z is before ",
       "fetch window"},
      {"Severity", Rfc5424Line(2, 4, "postfix", "warn", now),
       "  rules[4] (originID \"disk\"): facility: the rule wants facility 1, the record has 2", "facility"},
      {"Source", Rfc5424Line(4, 5, "login", "x", now),
       "  rules[4] (originID \"disk\"): facility: the rule wants facility 1, the record has 4", "facility"},
      {"PositiveFilter", Rfc5424Line(1, 2, "app", "cpu hot", now),
       "  rules[4] (originID \"disk\"): filter: filter 0 on field \"description\": positiveMatch \"disk\" finds "
       "nothing in the message \"cpu hot\"",
       "filter"},
      {"NegativeFilter", Rfc5424Line(1, 2, "app", "disk full, ignore", now),
       "  rules[4] (originID \"disk\"): filter: filter 0 on field \"description\": negativeMatch \"ignore\" matches "
       "the message \"disk full, ignore\"",
       "filter"},
  };
}

// The failing test each rule names for a line, in rule order.
std::vector<std::string> RuleResults(const std::string& json_line) {
  // The parser owns the document's memory and goes away on return, so each result is copied into a
  // std::string. A line that is not JSON gives an empty list, which then fails the caller's
  // comparison instead of ending the test run.
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  std::vector<std::string> out;
  if (p.parse(json_line).get(doc)) return out;
  for (auto r : doc["rules"].get_array()) out.emplace_back(std::string_view(r["result"].get_string()));
  return out;
}

// Sends all the lines in a single run, first as JSON to compare the result of each rule, then in
// readable form to compare the wording.
TEST(Match, EachLineNamesTheTestItFails) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, kMatchConfig));
  const auto cases = MatchCases();
  std::vector<std::string> args = {"--match", cfg, "--json"};
  for (const auto& c : cases) args.push_back(c.line);
  Outcome json = Tarnwick(t, args);
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_EQ(json.lines.size(), cases.size()) << json.out;

  // Per line, which test each of the five rules fails.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Collector", {"collector", "facility", "facility", "facility", "facility"}},
      {"FetchWindow", {"collector", "fetch window", "fetch window", "fetch window", "fetch window"}},
      {"Severity", {"collector", "severity", "severity", "facility", "facility"}},
      {"Source", {"collector", "facility", "facility", "source", "facility"}},
      {"PositiveFilter", {"collector", "facility", "facility", "facility", "filter"}},
      {"NegativeFilter", {"collector", "facility", "facility", "facility", "filter"}},
  };
  // The Source line shows how a row is read. It has facility 4, severity 5 and the name "login".
  // rules[0] is out by its collector, rules[1] and rules[2] want facility 2, rules[3] agrees on
  // facility and severity but wants the source "sshd", and rules[4] wants facility 1. The
  // FetchWindow row fixes an order: its record also has the wrong facility for rules[3] and
  // rules[4], yet the window is what gets named.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RuleResults(json.lines[i]), want.at(cases[i].name)) << cases[i].name << ": " << json.lines[i];
  }

  // Index 2 is "--json", after "--match" and the file. The list must keep that order, or this
  // would drop something else.
  args.erase(args.begin() + 2);  // readable
  Outcome text = Tarnwick(t, args);
  ASSERT_EQ(text.code, 0) << text.err;
  for (const auto& c : cases) {
    EXPECT_NE(text.out.find("\n" + c.last_failure), std::string::npos) << c.name << "\n" << text.out;
  }
  EXPECT_NE(text.out.find("  rules[0] (originID \"wrong-collector\"): collector: collector \"Syslog\" is not "
                          "\"syslog\", so the rule is never tried\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  rules[2] (originID \"mail-errors\"): severity: the record's severity 4 is not in the "
                          "rule's list [3]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  rules[3] (originID \"sshd\"): source: the rule wants source \"sshd\", the record has "
                          "\"login\"\n"),
            std::string::npos)
      << text.out;
  // One such sentence per line sent, so no line is selected and none is left without a verdict.
  EXPECT_EQ(CountOccurrences(text.out, "  => no rule selects this line\n"), cases.size()) << text.out;
}

TEST(Match, SelectedLinesAndNonRecordsFromStandardInput) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string cfg = t / "cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, kMatchConfig));
  const std::string now = Rfc3339Now();
  const std::string input = Rfc5424Line(2, 3, "postfix", "bounce", now) + "\n" + "garbage\n" +
                            Rfc5424Line(1, 2, "app", "disk full", now) + "\n" + "\n";
  ASSERT_TRUE(WriteFile(t / "in.txt", input));

  Outcome text = Tarnwick(t, {"--match", cfg}, {}, t / "in.txt");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  rules[2] (originID \"mail-errors\"): selects the line\n  => selected by rules[2] "
                          "(originID \"mail-errors\")\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("line 2: garbage\n  not a record: "), std::string::npos) << text.out;
  // The first 19 characters are the date and time down to the second, as in 2020-01-02T03:04:05.
  // The fraction and the zone are left out of the comparison.
  EXPECT_NE(text.out.find("  fields: facility 1 (user-level messages), severity 2, time " + now.substr(0, 19)),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  => selected by rules[4] (originID \"disk\")\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("line 4: \n  not a record: "), std::string::npos) << text.out;

  // One JSON object per line, whatever the line held.
  Outcome json = Tarnwick(t, {"--match", "--json", cfg}, {}, t / "in.txt");
  ASSERT_EQ(json.code, 0) << json.err;
  // The garbage line and the empty line get an object too, so a reader can match output to input
  // by position.
  ASSERT_EQ(json.lines.size(), 4u) << json.out;
  simdjson::dom::parser p;
  // The expected originID per input line. A null pointer marks a line that is not a record, for
  // which "selected" must be null and "parseError" must hold a text.
  const char* const origins[] = {"mail-errors", nullptr, "disk", nullptr};
  for (size_t i = 0; i < json.lines.size(); ++i) {
    simdjson::dom::element doc;
    // The parser is reused, and each parse overwrites the document before it, so nothing read from
    // `doc` may be kept beyond its round of the loop.
    ASSERT_EQ(p.parse(json.lines[i]).get(doc), simdjson::SUCCESS) << json.lines[i];
    EXPECT_EQ(int64_t(doc["line"]), static_cast<int64_t>(i + 1));
    EXPECT_EQ(bool(doc["record"]), origins[i] != nullptr) << json.lines[i];
    if (origins[i]) {
      EXPECT_EQ(std::string_view(doc["originID"]), origins[i]) << json.lines[i];
      EXPECT_EQ(std::string_view(doc["fields"]["appName"]), i == 0 ? "postfix" : "app");
    } else {
      EXPECT_TRUE(doc["selected"].is_null()) << json.lines[i];
      EXPECT_FALSE(std::string_view(doc["parseError"]).empty()) << json.lines[i];
    }
  }
  // python3 reads the same lines as JSON.
  if (!FindProgram("python3").empty()) {
    ASSERT_TRUE(WriteFile(t / "out.jsonl", json.out));
    RunResult py = RunCommand(
        {"python3", "-c", "import json,sys\n[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\nprint('ok')",
         t / "out.jsonl"},
        t.Path());
    EXPECT_EQ(py.code, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
  }
}

TEST(Match, ABadConfigurationOrNoFileExitsOne) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  ASSERT_TRUE(WriteConfig(t / "bad.json", "{\"rules\": 5}"));
  Outcome r = Tarnwick(t, {"--match", t / "bad.json", "x"});
  EXPECT_EQ(r.code, 1);
  // With a bad configuration nothing may appear on standard output, so whoever reads the results
  // is not handed an error text as one of them.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(t / "bad.json" + ": error: json: cannot unmarshal number into field rules", 0), 0u) << r.err;
  r = Tarnwick(t, {"--match"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("usage: tarnwick --match FILE [--json] [LINE...]"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- no file touched

// Every entry under `dir` with its size and modification time.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat looks at a symbolic link itself, not its target, so replacing a file by a link would
    // show up.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
  }
  return out;
}

std::string StatOf(const std::string& path) {
  struct stat st {};
  // A fixed word for a missing file lets one comparison cover both cases: a file that was there
  // must stay unchanged, and one that was not must not appear.
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

TEST(Checks, NeitherOptionCreatesOrChangesAnyFile) {
  if (!Binary()) GTEST_SKIP() << "plugin not built";
  TempDir t;
  const std::string dir = t.Dir("conf");
  const std::string cfg = dir + "/tarnwick_cfg.json";
  ASSERT_TRUE(WriteConfig(cfg, kMatchConfig));
  ASSERT_TRUE(WriteFile(dir + "/broken.json", "{\"rules\": [{\"sevrity\": [1]}, "));
  ASSERT_TRUE(WriteFile(t / "in.txt", Rfc5424Line(2, 3, "postfix", "bounce") + "\n"));
  // Where the plugin's log would go: beside the executable, or the second
  // argument when there are at least two.
  const std::string default_log = BinDir() + "/tarnwick.log";
  // Taken after all the files of the test are written and before the first run, so a difference
  // later can only come from the runs.
  const auto before = Listing(dir);
  const std::string log_before = StatOf(default_log);

  // Good and broken files, both options, lines from arguments and from standard input. The third
  // run has the plugin's own five-argument shape, with a log path inside the watched folder: if it
  // were taken for a normal start, the log would appear in the listing.
  const std::vector<std::vector<std::string>> runs = {
      {"--check-config", cfg},
      {"--check-config", dir + "/broken.json", "--strict"},
      {"--check-config", cfg, dir + "/tarnwick.log", "p.sock", "a.sock", "l.sock"},
      {"--match", cfg, Rfc5424Line(2, 3, "postfix", "bounce")},
      {"--match", cfg, "--json", "garbage", "more"},
      {"--match", dir + "/broken.json", "x"},
  };
  for (const auto& args : runs) {
    // The bad TWK_MAXTIME applies to the good configuration too, so these runs meet a
    // configuration problem whichever file they name. The run after the loop leaves the variable
    // out, which covers a --match that gets through to its results.
    Outcome r = Tarnwick(t, args, {"TWK_MAXTIME=ten"}, t / "in.txt");
    EXPECT_NE(r.code, -1);
    EXPECT_EQ(Listing(dir), before) << args[0] << " " << args[1];
    EXPECT_EQ(StatOf(default_log), log_before) << args[0] << " " << args[1];
  }
  Outcome r = Tarnwick(t, {"--match", cfg}, {}, t / "in.txt");
  EXPECT_EQ(Listing(dir), before);
  // The runs' working directory, which is neither the watched folder nor the place beside the
  // executable, must not receive a log either.
  EXPECT_FALSE(Exists(t / "scratch/tarnwick.log"));
}

// ---------------------------------------------------------------- the real road

// The lines the running plugin delivers are exactly the lines --match says
// a rule selects, each with that rule's origin id.
// Lines through --match and through the running plugin with `config` (its
// file path "/var/log/r.log" replaced by the followed file): the lines
// --match says are selected, each with its rule's origin id, are the
// records the agent receives. The lines' messages must be distinct, so that
// no two records fold into one.
void ExpectMatchAgreesWithPlugin(std::string config, const std::vector<std::string>& lines, size_t min_selected) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  // `config` must contain "/var/log/r.log": find() would otherwise return npos, and replace()
  // throws std::out_of_range for it. Only the first occurrence is replaced.
  config.replace(config.find("/var/log/r.log"), std::string("/var/log/r.log").size(), l.syslog_file);
  ASSERT_TRUE(WriteConfig(l.config, config));

  std::vector<std::string> args = {"--match", l.config, "--json"};
  args.insert(args.end(), lines.begin(), lines.end());
  Outcome m = Tarnwick(t, args);
  ASSERT_EQ(m.code, 0) << m.err;
  ASSERT_EQ(m.lines.size(), lines.size());
  // A multiset, so that a record delivered twice, or one of two equal ones lost, makes the final
  // comparison fail.
  std::multiset<std::string> predicted;  // "originID|message"
  simdjson::dom::parser p;
  for (const auto& jl : m.lines) {
    simdjson::dom::element doc;
    ASSERT_EQ(p.parse(jl).get(doc), simdjson::SUCCESS) << jl;
    if (doc["selected"].is_null()) continue;
    predicted.insert(std::string(std::string_view(doc["originID"])) + "|" +
                     std::string(std::string_view(doc["fields"]["message"])));
  }
  // Guards against an empty agreement: if --match selected nothing and the plugin delivered
  // nothing, the two sets would be equal and prove nothing.
  ASSERT_GE(predicted.size(), min_selected);

  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // The followed file is complete before the plugin starts, so the lines are already there when it
  // first opens the file.
  ASSERT_TRUE(WriteFile(l.syslog_file, text));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);

  const auto want = static_cast<int64_t>(predicted.size());
  // Waits for at least the predicted number, not exactly it. Surplus records do not hang the wait;
  // they show up in the comparison at the end.
  ASSERT_TRUE(WaitUntil([&] { return SumRecords(ReadAgentLines(l.agent_out)) >= want; }, seconds(60)));
  // The plugin is shut down before the agent's output is read for the comparison, so records that
  // are sent only while it stops are counted as well.
  ASSERT_TRUE(plugin.Signal(SIGINT));
  EXPECT_EQ(plugin.Wait().code, 0);

  std::multiset<std::string> delivered;
  for (const auto& req : ReadAgentLines(l.agent_out)) {
    simdjson::dom::element doc;
    ASSERT_EQ(p.parse(req.body).get(doc), simdjson::SUCCESS) << req.body;
    // Builds the same "originID|message" key as the prediction. It copies the strings because the
    // next request's parse overwrites the document they point into.
    auto one = [&](simdjson::dom::element ev) {
      delivered.insert(std::string(std::string_view(ev["originID"])) + "|" +
                       std::string(std::string_view(ev["message"])));
    };
    // A request body holds either an array of records or a single record as a bare object, and
    // both are accepted.
    if (doc.is_array()) {
      for (auto ev : doc.get_array()) one(ev);
    } else {
      one(doc);
    }
  }
  EXPECT_EQ(delivered, predicted);
}

TEST(Checks, MatchAgreesWithTheRunningPlugin) {
  if (!Binary() || !Exists(AgentBin())) GTEST_SKIP() << "binaries not built";
  const std::string now = Rfc3339Now();
  std::vector<std::string> lines;
  // None of these is selected, so they add nothing to the expected number but must not reach the
  // agent.
  for (const auto& c : MatchCases()) lines.push_back(c.line);
  // Of the six lines per round, four are selected: "bounce" by mail-errors, "Failed password" by
  // sshd, "disk" by disk and "queued" by recent. "tick" has facility 3, which only the rule with
  // the collector "Syslog" wants, and the last line is not a record. Three rounds give the 12
  // passed below. The number in each message keeps them distinct.
  for (int i = 0; i < 3; ++i) {
    lines.push_back(Rfc5424Line(2, 3, "postfix", "bounce " + std::to_string(i), now));
    lines.push_back(Rfc5424Line(4, 5, "sshd", "Failed password " + std::to_string(i), now));
    lines.push_back(Rfc5424Line(1, 2, "app", "disk " + std::to_string(i) + " full", now));
    lines.push_back(Rfc5424Line(2, 6, "postfix", "queued " + std::to_string(i), now));
    lines.push_back(Rfc5424Line(3, 6, "cron", "tick " + std::to_string(i), now));
    lines.push_back("<14>1 broken " + std::to_string(i));
  }
  ExpectMatchAgreesWithPlugin(kMatchConfig, lines, 12);
}

// The same with 1,500 rules, which the plugin walks through its index and
// its expression sets: rules of a few facilities with expressions on the
// message and the source that share literals, positive and negative,
// sources, windows, other collectors; lines of those facilities whose
// messages carry those literals.
TEST(Checks, MatchAgreesWithTheRunningPluginOnALargeRuleSet) {
  if (!Binary() || !Exists(AgentBin())) GTEST_SKIP() << "binaries not built";
  const char* const words[] = {"disk", "full", "error", "timeout", "user", "root", "sshd", "cron"};
  const char* const sources[] = {"app", "sshd", "cron", "web"};
  auto q = [](const std::string& text) { return "\"" + text + "\""; };
  std::string rules;
  // The remainders mix the features without any random choice, so each run has the same rules.
  // Rule 21 takes all of them: facility 1, severities 5 and 7, source "sshd", window "3h", a
  // description filter with "root error" and the negative "disk", and a source filter "^s". Rule 5
  // and each 97th after it get the collector "Syslog".
  for (int i = 0; i < 1500; ++i) {
    // The first word changes with each rule and the second with every eighth, so the 64 ordered
    // pairs come round again after 64 rules and many rules share their literals.
    const std::string w = words[i % 8], w2 = words[(i / 8) % 8];
    std::string r = std::string(i ? ",\n" : "") + "    {\"collector\": " + q(i % 97 == 5 ? "Syslog" : "syslog") +
                    ", \"originID\": " + q("r" + std::to_string(i)) +
                    ", \"eventDetails\": {\"facility\": " + std::to_string(i % 5) + ", \"severity\": [" +
                    std::to_string(i % 8) + ", " + std::to_string((i / 3) % 8) + "]";
    if (i % 4 == 1) r += ", \"source\": " + q(sources[(i / 4) % 4]);
    // Windows that some lines are outside of whatever the time taken to
    // start (seconds in a sanitizer build): a line two hours old.
    r += ", \"fetchTime\": " + q(i % 9 == 0 ? "1h" : "3h") + "}";
    std::string filters;
    if (i % 3 != 2) {
      filters += "{\"field\": \"description\", \"positiveMatch\": " + q(w + " " + w2 + (i % 5 == 0 ? "|" + w2 : ""));
      // Three places on from the rule's first word in a list of eight, so the negative word is
      // never that first word itself.
      if (i % 7 == 0) filters += ", \"negativeMatch\": " + q(words[(i + 3) % 8]);
      filters += "}";
    }
    // i % 6 == 3 implies i % 3 == 0, so these rules already have a description filter, and this
    // one on the source becomes their second.
    if (i % 6 == 3) {
      filters += std::string(filters.empty() ? "" : ", ") +
                 "{\"field\": \"source\", \"positiveMatch\": " + q(std::string("^") + sources[i % 4][0]) + "}";
    }
    if (!filters.empty()) r += ", \"filters\": [" + filters + "]";
    rules += r + "}";
  }
  const std::string config = "{\n  \"rSyslogFilePath\": \"/var/log/r.log\",\n  \"rules\": [\n" + rules + "\n  ]\n}";

  const std::string now = Rfc3339Now(), two_hours_ago = Rfc3339Now(std::chrono::hours(2));
  std::vector<std::string> lines;
  for (int k = 0; k < 400; ++k) {
    const std::string msg = std::string(words[(k * 7) % 8]) + " " + words[(k / 8) % 8] + " " + words[(k / 3) % 8] +
                            " #" + std::to_string(k);
    lines.push_back(Rfc5424Line(k % 6, (k / 6) % 8, sources[(k / 2) % 4], msg, k % 5 == 0 ? two_hours_ago : now));
  }
  // 50 is a lower bound for the generated data, not its exact yield. If the formulas above are
  // changed, enough lines must still be selected to reach it.
  ExpectMatchAgreesWithPlugin(config, lines, 50);
}

}  // namespace
}  // namespace twk::harness
