#include "src/model/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace twk::model {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.UnsetPrefix("TWK_");
    logger::Get().SetWriter(&log_);
  }
  void TearDown() override { logger::Get().SetWriter(nullptr); }
  std::string Write(const std::string& text) {
    auto p = dir_ / "tarnwick_cfg.json";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  void Env(const std::string& name, const std::string& v) { env_.Set(name, v); }
  testing::ScopedEnv env_;
  testing::TempDir tmp_{"twk-cfgtest-"};
  std::filesystem::path dir_{tmp_.Path()};
  testing::LogLines log_;
};

TEST_F(ConfigTest, EmptyObjectGivesDefaults) {
  auto r = ReadConfigFromJSON(Write("{}"), logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->PluginPath.Shutdown, "/eventlog/shutdown");
  EXPECT_EQ(r->PluginPath.Reload, "/eventlog/config/refresh");
  EXPECT_EQ(r->PluginPath.AddRule, "/eventlog/add_rule");
  EXPECT_EQ(r->PluginPath.DeleteRule, "/eventlog/delete_rule");
  EXPECT_EQ(r->AgentPath.Data, "/eventlog/data");
  EXPECT_EQ(r->GlobalFetchTime, "15m");
  EXPECT_TRUE(r->Rules.empty());
  EXPECT_FALSE(r->LogLevel.has_value());
  EXPECT_EQ(r->TimeCheck, 0);
  EXPECT_EQ(r->MaxLogFileSizeInMB, 0);
  EXPECT_FALSE(r->EnableSecDescOnNamedPipe);
  EXPECT_EQ(r->RSyslogFilePath, "");
}

// Environment, file, and both: the file wins over the environment, which wins
// over the built-in defaults.
TEST_F(ConfigTest, EnvironmentAndFileLayers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string file;
    std::string shutdown;
    int32_t max_time;
    std::string rsyslog;
  };
  const Case cases[] = {
      {"file only", {}, R"({"pluginPath":{"shutdown":"/y"},"maxTime":7,"rSyslogFilePath":"/f"})", "/y", 7, "/f"},
      {"env only",
       {{"TWK_PLUGINPATH_SHUTDOWN", "/x"}, {"TWK_MAXTIME", "0x10"}, {"TWK_RSYSLOGFILEPATH", "/e"}},
       "{}",
       "/x",
       16,
       "/e"},
      {"both: file wins",
       {{"TWK_PLUGINPATH_SHUTDOWN", "/x"}, {"TWK_MAXTIME", "9"}},
       R"({"pluginPath":{"shutdown":"/y"},"maxTime":3})",
       "/y",
       3,
       ""},
      {"nested object merges over env",
       {{"TWK_PLUGINPATH_SHUTDOWN", "/x"}},
       R"({"pluginPath":{"reload":"/r"}})",
       "/x",
       0,
       ""},
      {"octal and binary prefixes", {{"TWK_MAXTIME", "010"}}, "{}", "/eventlog/shutdown", 8, ""},
      {"binary prefix", {{"TWK_MAXTIME", "0b101"}}, "{}", "/eventlog/shutdown", 5, ""},
      {"negative", {{"TWK_MAXTIME", "-3"}}, "{}", "/eventlog/shutdown", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto r = ReadConfigFromJSON(Write(c.file), logger::Get());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->PluginPath.Shutdown, c.shutdown);
    EXPECT_EQ(r->MaxTime, c.max_time);
    EXPECT_EQ(r->RSyslogFilePath, c.rsyslog);
  }
}

TEST_F(ConfigTest, BadEnvironmentValueIsLoggedAndLoadGoesOn) {
  Env("TWK_TIMECHECK", "77");
  Env("TWK_MAXTIME", "ten");
  Env("TWK_MAXMESSAGELENGTH", "5");  // after the failing one: the step has ended
  Env("TWK_ENABLESECDESCONNAMEDPIPE", "True");
  auto r = ReadConfigFromJSON(Write(R"({"flushInterval": 4})"), logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->TimeCheck, 77);
  EXPECT_EQ(r->MaxTime, 0);
  EXPECT_EQ(r->MaxMessageLength, 0);
  EXPECT_FALSE(r->EnableSecDescOnNamedPipe);
  EXPECT_EQ(r->FlushInterval, 4);
  EXPECT_NE(log_.Text().find("ERROR "), std::string::npos);
  EXPECT_NE(log_.Text().find("Reading env variables failed\n"), std::string::npos) << log_.Text();
  EXPECT_NE(log_.Text().find("TWK_MAXTIME"), std::string::npos);
}

TEST_F(ConfigTest, EnvironmentIntegerOutOfRangeFails) {
  Env("TWK_TIMECHECK", "2147483648");
  auto r = ReadConfigFromJSON(Write("{}"), logger::Get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TimeCheck, 0);
  EXPECT_NE(log_.Text().find("out of range"), std::string::npos) << log_.Text();
}

TEST_F(ConfigTest, InvalidDocumentsFailTheLoad) {
  struct Case {
    const char* name;
    std::string file;
    std::string want_in_error;
  };
  const Case cases[] = {
      {"syntax", R"({"maxTime": )", "JSON"},
      {"trailing garbage", R"({} x)", "JSON"},
      {"string for int", R"({"maxTime": "5"})", "maxTime"},
      {"float for int", R"({"maxTime": 1.5})", "maxTime"},
      {"int32 overflow", R"({"timeCheck": 2147483648})", "timeCheck"},
      {"number for string", R"({"rSyslogFilePath": 5})", "rSyslogFilePath"},
      {"string for bool", R"({"EnableSecDescOnNamedPipe": "true"})", "EnableSecDescOnNamedPipe"},
      {"object for list", R"({"rules": {}})", "rules"},
      {"bad severity element", R"({"rules":[{"eventDetails":{"severity":["3"]}}]})", "severity"},
      {"regexp does not compile", R"({"rules":[{"filters":[{"field":"source","positiveMatch":"("}]}]})", "missing )"},
      {"top-level array", "[]", "cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // The log lets ten repeats of one error a second through: each case starts it afresh.
    logger::Get().SetWriter(&log_);
    const std::string path = Write(c.file);
    auto r = ReadConfigFromJSON(path, logger::Get());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want_in_error), std::string::npos) << r.error().Text();
    EXPECT_NE(log_.Text().find("Reading configuration from JSON (" + path + ") failed: "), std::string::npos)
        << log_.Text();
  }
}

// A pattern that would cost a crafted line milliseconds is refused at load
// with the compiler's reason or the size it found; the patterns real rules
// use load. The limit's edge: the largest count of a family that fits, and
// one more.
TEST_F(ConfigTest, PatternsOverTheirLimitsAreRefused) {
  struct Case {
    std::string pattern;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"a[ab]{1000}c", "error compiling pattern: program size 1006 is over the limit of 500: `a[ab]{1000}c`"},
      {".{0,1000}x.{0,1000}y.{0,1000}z",
       "error compiling pattern: program size 27007 is over the limit of 500: `.{0,1000}x.{0,1000}y.{0,1000}z`"},
      {"a[ab]{495}c", "error compiling pattern: program size 501 is over the limit of 500: `a[ab]{495}c`"},
      // The program-size limit's edge, with a search of few states.
      {"(?:abcdefghij){49}xyzwvu", ""},
      {"(?:abcdefghij){49}xyzwvut",
       "error compiling pattern: program size 501 is over the limit of 500: `(?:abcdefghij){49}xyzwvut`"},
      // Small programs whose search needs more DFA states than the cache
      // holds: the largest accepted of each family, and the next one.
      {"a[ab]{494}c", "error compiling pattern: its search needs more than 2000 states: `a[ab]{494}c`"},
      {"a[ab]{14}c", "error compiling pattern: its search needs more than 2000 states: `a[ab]{14}c`"},
      {"a[ab][ab][ab][ab][ab][ab][ab][ab][ab][ab][ab][ab][ab][ab]c",
       "error compiling pattern: its search needs more than 2000 states: "},
      {"a[ab]{10}c", "error compiling pattern: its search needs more than 2000 states: `a[ab]{10}c`"},
      {"a[ab]{9}c", ""},
      {".{0,18}x.{0,18}y.{0,18}z", "error compiling pattern: its search needs more than 2000 states: "},
      {".{0,4}x.{0,4}y.{0,4}z", "error compiling pattern: its search needs more than 2000 states: "},
      {".{0,3}x.{0,3}y.{0,3}z", ""},
      // RE2 keeps the threads of each start apart: here the count of the
      // starts' order, more than the sets of positions alone.
      {R"([ab]{0,4}[^a]{12}\\dc)", "error compiling pattern: its search needs more than 2000 states: "},
      {"(a|b)*a(a|b){12}", "error compiling pattern: its search needs more than 2000 states: `(a|b)*a(a|b){12}`"},
      {"(?i)x[a-z]{3}[0-9]{3}[a-z]{3}y", ""},
      // A boundary before a gap: the search keeps where the last ones were.
      {R"(\\b.{12}x)", "error compiling pattern: its search needs more than 2000 states: "},
      {R"(\\b.{6}x)", ""},
      // A repetition after a flag group repeats the atom before it.
      {R"(b?\\w{9}(?i){3,}x)", "error compiling pattern: its search needs more than 2000 states: "},
      // Few states, each holding every start of a run of `a`s: their size
      // is what outgrows the cache.
      {"a{300}",
       "error compiling pattern: its search needs 303 states of 2 byte classes, about 375 KiB, over the limit of "
       "256 KiB: `a{300}`"},
      {"a{246}", "error compiling pattern: its search needs 249 states of 2 byte classes, about 256 KiB, over the "},
      {"a{245}", ""},
      // Anchored at the start, the search runs once: no states pile up.
      {"^a[ab]{20}c", ""},
      // Its reverse program is past the memory budget already.
      {".{1000}.{1000}.{1000}.{1000}", "error compiling pattern: program size 32004 is over the limit of 500: "},
      // Over RE2's memory budget before any size is known.
      {R"(\\pL{1000})", "error compiling pattern: pattern too large - compile failed: `\\pL{1000}`"},
      // What real rules use (the examples, the package's configuration,
      // the tests' rules), and heavier forms of them.
      {"Failed (password|publickey) for", ""},
      {"Failed password", ""},
      {R"(Failed \\w+)", ""},
      {R"(Failed .* from .* port \\d+)", ""},
      {R"(sshd\\[\\d+\\]: Failed .* for (invalid user )?\\S+ from \\S+ port \\d+ ssh2)", ""},
      {R"(disk\\d+)", ""},
      {"fail(ed)?", ""},
      {"fail(ed)*", ""},
      {R"(fail(ed)?\\s)", ""},
      {"^keep", ""},
      {"^prod-", ""},
      {"secret.key", ""},
      {R"(user \"root\")", ""},
      {"(?i)error|warn(ing)?|crit(ical)?|fatal|panic", ""},
      {R"(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})", ""},
      {R"([\\w.+-]+@[\\w-]+\\.[\\w.]+)", ""},
      {R"(\\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\\b)", ""},
      {R"(\\b\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\b)", ""},
      {"for invalid user", ""},
      {"(No space left on device|is [0-9]+% full)", ""},
      {"I/O error|(?i:failed)", ""},
      {R"(\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b)", ""},
      {"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", ""},
      {"(?i)(sshd|sudo|cron|kernel|systemd|dbus|polkitd|NetworkManager|dhclient|chronyd|rsyslogd|postfix|dovecot|"
       "nginx|apache2|mysqld|postgres|redis|docker|containerd|kubelet|snapd|udisksd|avahi|cups|bluetoothd|"
       R"(wpa_supplicant|ModemManager|colord|gdm)\\[\\d+\\]: (error|failed|denied|refused|timeout|segfault))",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    log_.Clear();
    // A fresh output: more refusals than the repeat limit lets through in
    // a second come from this one call site.
    logger::Get().SetWriter(&log_);
    const std::string path =
        Write(R"({"rules":[{"filters":[{"field":"description","positiveMatch":")" + c.pattern + R"("}]}]})");
    auto r = ReadConfigFromJSON(path, logger::Get());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    EXPECT_NE(log_.Text().find("Reading configuration from JSON (" + path + ") failed: error compiling pattern"),
              std::string::npos)
        << log_.Text();
  }
}

// A file of many rules, each with a positive and a negative expression
// (some anchored at their end, so the reverse program is in play), and
// `changed` rule's positive pattern made different.
std::string ManyRules(int n, int changed = -1) {
  std::string text = R"({"rules":[)";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    const std::string positive = "no line says " + std::to_string(i) + (i == changed ? " again" : "");
    text += R"({"collector":"syslog","eventDetails":{"facility":)" + std::to_string(i % 24) +
            R"(},"filters":[{"field":"description","positiveMatch":")" + positive + R"(","negativeMatch":"^skip )" +
            std::to_string(i % 7) + R"(\\d+$"}]})";
  }
  return text + "]}";
}

std::vector<const re2::RE2*> Expressions(const EventLogPluginConfig& cfg) {
  std::vector<const re2::RE2*> out;
  for (const Rule& r : cfg.Rules) {
    for (const Filter& f : r.Filters) {
      for (const auto* m : {&f.PositiveMatch, &f.NegativeMatch}) out.push_back(*m ? (*m)->Compiled.get() : nullptr);
    }
  }
  return out;
}

// Reading the file that is in force again compiles nothing: every
// expression is the one the first load compiled, whose patterns and
// matching it keeps. A pattern that changed is compiled afresh, and the
// environment is read on every load.
TEST_F(ConfigTest, LoadingTheSameFileAgainSharesItsExpressions) {
  constexpr int kRules = 200;
  const std::string path = Write(ManyRules(kRules));
  auto first = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const auto compiled = Expressions(*first);
  ASSERT_EQ(compiled.size(), 2u * kRules);

  Env("TWK_MAXTIME", "7");
  auto again = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Expressions(*again), compiled);
  EXPECT_EQ(again->MaxTime, 7);
  const Filter& f = again->Rules[3].Filters[0];
  EXPECT_EQ(f.PositiveMatch->Pattern, "no line says 3");
  EXPECT_TRUE(RE2::PartialMatch("x no line says 3 y", *f.PositiveMatch->Compiled));
  EXPECT_TRUE(RE2::PartialMatch("skip 342", *f.NegativeMatch->Compiled));
  EXPECT_FALSE(RE2::PartialMatch("skip 342x", *f.NegativeMatch->Compiled));

  // A rule as the edit commands decode it shares the expressions too.
  auto rule =
      DecodeRuleJSON(R"({"collector":"syslog","filters":[{"field":"description","positiveMatch":"no line says 5"}]})");
  ASSERT_TRUE(rule.ok()) << rule.error().Text();
  EXPECT_EQ(rule->Filters[0].PositiveMatch->Compiled.get(), compiled[10]);

  constexpr int kChanged = 17;
  auto edited = ReadConfigFromJSON(Write(ManyRules(kRules, kChanged)), logger::Get());
  ASSERT_TRUE(edited.ok()) << edited.error().Text();
  const auto now = Expressions(*edited);
  for (size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2 * kChanged) {
      EXPECT_EQ(std::count(compiled.begin(), compiled.end(), now[i]), 0);
      EXPECT_EQ(edited->Rules[kChanged].Filters[0].PositiveMatch->Pattern, "no line says 17 again");
      EXPECT_TRUE(RE2::PartialMatch("no line says 17 again", *now[i]));
    } else {
      EXPECT_EQ(now[i], compiled[i]);
    }
  }
}

// Sharing keeps no expression alive: once no rule holds it, it is gone.
TEST_F(ConfigTest, AnExpressionNoRuleHoldsIsFreed) {
  std::weak_ptr<const re2::RE2> held;
  {
    auto cfg = ReadConfigFromJSON(Write(ManyRules(3)), logger::Get());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    held = cfg->Rules[1].Filters[0].PositiveMatch->Compiled;
    auto again = ReadConfigFromJSON(Write(ManyRules(3)), logger::Get());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

// The lines of a log without their time stamp, for comparing two loads.
std::vector<std::string> Untimed(const testing::LogLines& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    const size_t date_end = line.find(' ');
    const size_t time_end = date_end == std::string::npos ? date_end : line.find(' ', date_end + 1);
    out.push_back(time_end == std::string::npos ? line : line.substr(time_end + 1));
  }
  return out;
}

// A refused pattern is refused the same way on every load, beside patterns
// that loaded before and whose expressions are alive: the same error, the
// same log lines.
TEST_F(ConfigTest, ARefusedPatternIsRefusedAlikeOnEveryLoad) {
  const struct {
    std::string pattern;
    std::string error;
  } cases[] = {
      {"(", "error parsing regexp: missing ): (: `(`"},
      {"a[ab]{1000}c", "error compiling pattern: program size 1006 is over the limit of 500: `a[ab]{1000}c`"},
      {"a[ab]{14}c", "error compiling pattern: its search needs more than 2000 states: `a[ab]{14}c`"},
      {"a{300}",
       "error compiling pattern: its search needs 303 states of 2 byte classes, about 375 KiB, over the limit of "
       "256 KiB: `a{300}`"},
  };
  auto in_force = ReadConfigFromJSON(Write(ManyRules(4)), logger::Get());
  ASSERT_TRUE(in_force.ok()) << in_force.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string text = ManyRules(4);
    text.insert(text.size() - 2, R"(,{"filters":[{"field":"source","positiveMatch":")" + c.pattern + R"("}]})");
    const std::string path = Write(text);
    std::vector<std::string> logged[2];
    for (auto& lines : logged) {
      log_.Clear();
      logger::Get().SetWriter(&log_);
      auto r = ReadConfigFromJSON(path, logger::Get());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      lines = Untimed(log_);
    }
    EXPECT_EQ(logged[0], logged[1]);
    ASSERT_FALSE(logged[0].empty());
    EXPECT_NE(logged[0].back().find("Reading configuration from JSON (" + path + ") failed: " + c.error),
              std::string::npos)
        << logged[0].back();
  }
}

TEST_F(ConfigTest, MissingFileFails) {
  auto r = ReadConfigFromJSON((dir_ / "nope.json").string(), logger::Get());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("No such file"), std::string::npos);
}

// A file past the size limit is refused with its own error, whatever its
// size says: a regular file by its size, /dev/zero and a fifo by what the
// read brought (no std::bad_alloc, nothing held beyond the limit).
TEST_F(ConfigTest, FilesPastTheSizeLimitAreRefused) {
  const std::string big = (dir_ / "big.json").string();
  {
    std::ofstream(big) << "{}";
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxConfigFileBytes) + 1), 0);
  }
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer sends exactly one byte past the limit, so it is never left
  // writing into a fifo the reader has closed.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string chunk(64 << 10, ' ');
    size_t left = kMaxConfigFileBytes + 1;
    while (left > 0) {
      const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  });
  for (const std::string& path : {big, std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    log_.Clear();
    auto r = ReadConfigFromJSON(path, logger::Get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "read " + path + ": larger than 16 MiB, not read");
    EXPECT_NE(log_.Text().find("Reading configuration from JSON (" + path + ") failed: read "), std::string::npos)
        << log_.Text();
  }
  writer.join();

  // Right at the limit the file is read.
  std::string text = "{\"maxTime\": 7}";
  text.resize(kMaxConfigFileBytes, ' ');
  auto r = ReadConfigFromJSON(Write(text), logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->MaxTime, 7);
}

TEST_F(ConfigTest, KeysMatchWithoutCaseLaterDuplicateWinsNullKeepsValue) {
  Env("TWK_AGENTPATH_DATA", "/from-env");
  auto r = ReadConfigFromJSON(Write(R"({
    "MAXTIME": 2, "maxtime": 3,
    "enableSecDescOnNamedPipe": true,
    "AgentPath": {"Data": null},
    "globalFetchTime": "   ",
    "unknownKey": {"deep": [1, 2, {"x": null}]},
    "rules": [{"collector": "syslog", "severity": "ignored here"}],
    "RULES": [{"Collector": "syslog", "EventDetails": {"Severity": [3, 4], "Facility": 1}}]
  })"),
                              logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->MaxTime, 3);
  EXPECT_TRUE(r->EnableSecDescOnNamedPipe);
  EXPECT_EQ(r->AgentPath.Data, "/from-env");
  EXPECT_EQ(r->GlobalFetchTime, "15m");
  ASSERT_EQ(r->Rules.size(), 1u);
  EXPECT_EQ(r->Rules[0].EventDetails.Severity, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(r->Rules[0].EventDetails.Facility, 1);
}

TEST_F(ConfigTest, NullEmptiesListsAndOptionals) {
  auto r =
      ReadConfigFromJSON(Write(R"({"rules": [{"filters": [{"field": "x"}]}], "logLevel": "debug"})"), logger::Get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Rules.size(), 1u);
  EXPECT_EQ(*r->LogLevel, logger::DEBUG);
  r = ReadConfigFromJSON(Write(R"({"rules": [{"filters": [{"field": "x"}]}], "rules": null, "logLevel": "debug",
                                  "logLevel": null})"),
                         logger::Get());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Rules.empty());
  EXPECT_FALSE(r->LogLevel.has_value());
}

TEST_F(ConfigTest, RegexpTakesTheRawTextWithDoubledBackslashesHalved) {
  auto r = ReadConfigFromJSON(Write(R"({"rules":[{"filters":[
      {"field":"description","positiveMatch":"disk\\d+","negativeMatch":null},
      {"field":"source","negativeMatch":"a\"b"}]}]})"),
                              logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& f = r->Rules[0].Filters;
  ASSERT_EQ(f.size(), 2u);
  ASSERT_TRUE(f[0].PositiveMatch.has_value());
  EXPECT_EQ(f[0].PositiveMatch->Pattern, "disk\\d+");
  EXPECT_TRUE(RE2::PartialMatch("disk42", *f[0].PositiveMatch->Compiled));
  EXPECT_FALSE(f[0].NegativeMatch.has_value());
  // Only the backslash pair is decoded: an escaped quote stays escaped.
  EXPECT_EQ(f[1].NegativeMatch->Pattern, "a\\\"b");
}

TEST_F(ConfigTest, LevelTokens) {
  struct Case {
    std::string token;
    logger::LogLevel want;
  };
  const Case cases[] = {{R"("debug")", logger::DEBUG},  {R"("Debug")", logger::DEBUG}, {R"("TRACE")", logger::TRACE},
                        {R"("verbose")", logger::INFO}, {"7", logger::INFO},           {R"(" debug")", logger::INFO},
                        {R"("off")", logger::OFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = ReadConfigFromJSON(Write(R"({"logLevel": )" + c.token + "}"), logger::Get());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->LogLevel.has_value());
    EXPECT_EQ(*r->LogLevel, c.want);
  }
}

// Text that is not valid UTF-8 (a file saved in Latin-1, an escape of half a
// surrogate pair) loads with U+FFFD in place of what cannot be decoded, as the
// agent's side reads such text, instead of stopping the start.
TEST_F(ConfigTest, TextThatIsNotUTF8LoadsWithReplacementCharacters) {
  struct Case {
    const char* name;
    std::string origin_json;  // the originID value as it stands in the file, quotes included
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"latin1_byte", "\"caf\xE9-auth\"", "caf" + fffd + "-auth"},
      {"lone_high_surrogate_escape", R"("a\ud800b")", "a" + fffd + "b"},
      {"lone_low_surrogate_escape", R"("a\udc00")", "a" + fffd},
      {"high_surrogate_before_other_escape", R"("\uD800\u0041")", fffd + "A"},
      {"truncated_sequence", "\"x\xE2\x82\"", "x" + fffd + fffd},
      {"overlong_encoding", "\"\xC0\xAF\"", fffd + fffd},
      {"valid_pair_kept", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"valid_text_kept", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadConfigFromJSON(Write(R"({"rules":[{"collector":"syslog","originID":)" + c.origin_json +
                                      R"(,"eventDetails":{"facility":4}}]})"),
                                logger::Get());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->Rules.size(), 1u);
    EXPECT_EQ(r->Rules[0].OriginID, c.want);
    EXPECT_EQ(r->Rules[0].EventDetails.Facility, 4);
  }
}

TEST_F(ConfigTest, PathIsCleanedBeforeReading) {
  Write(R"({"maxTime": 11})");
  auto r = ReadConfigFromJSON((dir_ / "sub" / ".." / "." / "tarnwick_cfg.json").string(), logger::Get());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->MaxTime, 11);
}

TEST(FacilityNames, TableEdges) {
  EXPECT_EQ(FacilityName(0), "kernel messages");
  EXPECT_EQ(FacilityName(3), "system daemons");
  EXPECT_EQ(FacilityName(16), "Security");
  EXPECT_EQ(FacilityName(20), "local use 4  (local4)");
  EXPECT_EQ(FacilityName(23), "local use 7  (local7)");
  EXPECT_EQ(FacilityName(24), "");
  EXPECT_EQ(FacilityName(124), "");
  EXPECT_EQ(FacilityName(-1), "");
}

TEST(ConfigStoreTest, SnapshotsStayWholeAcrossPublish) {
  ConfigStore store;
  auto before = store.Load();
  const uint64_t g = store.Generation();
  store.Edit([](EventLogPluginConfig& c) {
    c.Rules.emplace_back();
    return 0;
  });
  EXPECT_TRUE(before->Rules.empty());
  EXPECT_EQ(store.Load()->Rules.size(), 1u);
  EXPECT_NE(store.Generation(), g);
}

TEST(ConfigStoreTest, ReplaceIfOnlyWhileTheExpectedRecordIsInForce) {
  ConfigStore store;
  const auto started = store.Load();
  auto defaulted = std::make_shared<const EventLogPluginConfig>(EventLogPluginConfig{.TimeCheck = 1000});
  EXPECT_TRUE(store.ReplaceIf(started, defaulted));
  EXPECT_EQ(store.Load(), defaulted);
  EventLogPluginConfig reloaded;
  reloaded.MaxTime = 9;
  store.Replace(reloaded);
  EXPECT_FALSE(store.ReplaceIf(defaulted, started));
  EXPECT_EQ(store.Load()->MaxTime, 9);
}

TEST(ConfigStoreTest, EditThatFailsPublishesNothing) {
  ConfigStore store;
  const auto before = store.Load();
  const uint64_t g = store.Generation();
  Error e = store.Edit([](EventLogPluginConfig& c) -> Error {
    c.Rules.emplace_back();
    return MakeError("disk full");
  });
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_EQ(store.Load(), before);
  EXPECT_EQ(store.Generation(), g);
  EXPECT_FALSE(store.Edit([](EventLogPluginConfig& c) -> Error {
    c.Rules.emplace_back();
    return {};
  }));
  EXPECT_EQ(store.Load()->Rules.size(), 1u);
  EXPECT_NE(store.Generation(), g);
}

}  // namespace
}  // namespace twk::model
