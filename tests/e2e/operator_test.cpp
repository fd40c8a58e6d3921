// What an operator reads first: the log lines at start, reload, rule edit,
// the last failed dial and a missing rsyslog drop-in directory; the answers
// of GET /eventlog/health; and which lines count as too old for their
// window. Each through the real plugin binary, waiting on its counters (or
// its exit) before the log is read.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// RFC 3339 UTC time `seconds_back` seconds before now.
std::string Ago(int64_t seconds_back) {
  const auto t = std::chrono::system_clock::now() - std::chrono::seconds(seconds_back);
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

// The log's lines that hold every one of `parts`.
std::vector<std::string> LogLines(const PluginLayout& l, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(l.log));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
    // Shown, so that a reader of the test's output sees the lines as written.
    if (all) std::printf("log: %s\n", line.c_str());
  }
  return out;
}

struct HealthAnswer {
  int status = -1;
  std::string body;
};

HealthAnswer GetHealth(const PluginLayout& l) {
  const RunResult r = CurlPlugin(l, "/eventlog/health", {"-i"});
  HealthAnswer h;
  if (r.code != 0 || r.out.rfind("HTTP/1.1 ", 0) != 0) return h;
  h.status = std::atoi(r.out.c_str() + 9);
  const size_t body = r.out.find("\r\n\r\n");
  if (body != std::string::npos) h.body = r.out.substr(body + 4);
  return h;
}

bool WaitHealth(const PluginLayout& l, int status) {
  return WaitUntil([&] { return GetHealth(l).status == status; }, seconds(60), milliseconds(50));
}

class Operator : public ::testing::Test {
 protected:
  void Start(const std::string& rules, const std::string& extra = {}, bool agent = true, int agent_status = 200) {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, R"({"rSyslogFilePath": ")" + l_.syslog_file + R"(", "shutdownTimeout": "10s")" +
                                           extra + R"(, "rules": [)" + rules + "]}"));
    if (agent) {
      agent_ = StartAgent(l_.agent_pipe, agent_status, 0, l_.agent_out);
      ASSERT_TRUE(IsSocket(l_.agent_pipe));
    }
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  }

  TempDir t_;
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
};

constexpr const char* kAlpha =
    R"({"collector":"syslog","originID":"alpha","eventDetails":{"facility":1,"severity":[5],"fetchTime":"1h"}})";
constexpr const char* kBeta =
    R"({"collector":"syslog","originID":"beta","eventDetails":{"facility":3,"severity":[3],"fetchTime":"1h"}})";
constexpr const char* kGamma =
    R"({"collector":"syslog","ruleID":7,"originID":"gamma","eventDetails":{"facility":4,"severity":[0],"fetchTime":"1h"}})";

TEST_F(Operator, StartReloadAndRuleEditsAreLoggedAtInfo) {
  ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
  ASSERT_NO_FATAL_FAILURE(Start(std::string(kAlpha) + "," + kBeta));
  simdjson::dom::parser parser;
  const std::optional<std::string> stats = PluginGet(l_.plugin_pipe, "/eventlog/stats");
  ASSERT_TRUE(stats);
  std::string_view version;
  ASSERT_EQ(parser.parse(*stats)["version"].get_string().get(version), simdjson::SUCCESS);
  EXPECT_EQ(LogLines(l_, {" INFO ", "tarnwick " + std::string(version) + " started: configuration " + l_.config +
                                        ", following " + l_.syslog_file + ", agent socket " + l_.agent_pipe +
                                        ", control socket " + l_.plugin_pipe})
                .size(),
            1u)
      << ReadFile(l_.log);

  struct Step {
    const char* command;
    const char* rule;
    std::string logged;
  };
  const Step steps[] = {
      {"reload", "",
       "configuration reloaded from " + l_.config + ": 2 rules before, 2 after; configuration generation 2"},
      {"add-rule", kGamma, "rule 7 (origin \"gamma\") added: 2 rules before, 3 after; configuration generation 3"},
      {"delete-rule", kGamma, "rule 7 (origin \"gamma\") deleted: 3 rules before, 2 after; configuration generation 4"},
  };
  int64_t generation = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_EQ(AgentSend(l_, s.command, s.rule).code, 0);
    ASSERT_TRUE(WaitCounter(l_, "configGeneration", ++generation));
    EXPECT_EQ(LogLines(l_, {" INFO ", s.logged}).size(), 1u) << ReadFile(l_.log);
  }
  // A refused edit changes nothing and says nothing of a change.
  ASSERT_EQ(AgentSend(l_, "delete-rule", kGamma).code, 1);
  ASSERT_TRUE(WaitCounter(l_, "ruleEditsRefused", 1));
  EXPECT_EQ(LogLines(l_, {"rules before"}).size(), 3u);
}

// rsyslog is only recommended: without its drop-in directory the plugin
// says so once, counts it, and its health names the cause, instead of
// waiting for a file nobody will write.
TEST_F(Operator, MissingRsyslogDirectoryIsNamedCountedAndUnhealthy) {
  std::filesystem::remove_all(l_.etc + "/rsyslog.d");
  ASSERT_NO_FATAL_FAILURE(Start(kAlpha));
  ASSERT_TRUE(WaitCounter(l_, "dropInDirectoriesMissing", 1));
  EXPECT_EQ(LogLines(l_, {" ERROR ", "missing directory " + l_.etc + "/rsyslog.d:", "no rsyslog drop-in installed",
                          "nothing writes " + l_.syslog_file})
                .size(),
            1u)
      << ReadFile(l_.log);
  EXPECT_TRUE(LogLines(l_, {"error creating configs"}).empty()) << ReadFile(l_.log);
  EXPECT_FALSE(Exists(l_.etc + "/logrotate.d/agent"));
  const HealthAnswer h = GetHealth(l_);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "unhealthy: waiting for " + l_.syslog_file +
                        " to appear (a drop-in directory is missing: is rsyslog installed?)\n");
}

// The two answers of the health path, and the way between them: no file
// yet, the file, a report the agent refuses (500: final, not sent again),
// one it accepts.
TEST_F(Operator, HealthAnswers200Or503WithTheReason) {
  ASSERT_NO_FATAL_FAILURE(Start(kAlpha, R"(, "flushInterval": 1)", true, 500));
  HealthAnswer h = GetHealth(l_);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "unhealthy: waiting for " + l_.syslog_file + " to appear\n");

  ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
  ASSERT_TRUE(WaitHealth(l_, 200));
  h = GetHealth(l_);
  EXPECT_EQ(h.body, "ok: following " + l_.syslog_file + "; nothing sent to the agent yet\n");

  ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "app", "refused one") + "\n"));
  ASSERT_TRUE(WaitCounter(l_, "answersOther", 1));
  h = GetHealth(l_);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "unhealthy: the agent refused the last report (status 500)\n");

  agent_.Signal(SIGINT);
  ASSERT_TRUE(agent_.Wait().exited);
  agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
  ASSERT_TRUE(IsSocket(l_.agent_pipe));
  ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "app", "accepted one") + "\n"));
  ASSERT_TRUE(WaitCounter(l_, "answers200", 1));
  h = GetHealth(l_);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body.rfind("ok: following " + l_.syslog_file + "; the agent accepted the last report at ", 0), 0u)
      << h.body;
}

// A rule with a short window for facility 1 comes first; lines of other
// facilities or severities, which no rule would select at any age, are
// not "too old" for it: only the lines a rule would otherwise select and
// turned down for its window are.
TEST_F(Operator, OutsideFetchWindowCountsOnlyLinesARuleWouldOtherwiseSelect) {
  constexpr const char* kRules =
      R"({"collector":"syslog","originID":"recent","eventDetails":{"facility":1,"severity":[5],"fetchTime":"1m"}},
         {"collector":"syslog","originID":"day","eventDetails":{"facility":1,"severity":[5],"fetchTime":"24h"}},
         {"collector":"syslog","originID":"kern","eventDetails":{"facility":0,"severity":[0],"fetchTime":""}})";
  const std::vector<std::string> lines = {
      Rfc5424Line(1, 5, "app", "ten minutes old: day selects it", Ago(600)),
      Rfc5424Line(3, 3, "app", "ten minutes old, a facility no rule takes", Ago(600)),
      Rfc5424Line(1, 5, "app", "two days old: too old for day", Ago(2 * 86400)),
      Rfc5424Line(1, 6, "app", "two days old, a severity no rule takes", Ago(2 * 86400)),
      Rfc5424Line(0, 0, "kernel", "ten minutes old: before the start, kern's window", Ago(600)),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  ASSERT_TRUE(WriteFile(l_.syslog_file, text));
  ASSERT_NO_FATAL_FAILURE(Start(kRules));
  ASSERT_TRUE(WaitLinesRead(l_, static_cast<int64_t>(lines.size())));
  ASSERT_TRUE(WaitCounter(l_, "recordsSelected", 1));
  EXPECT_EQ(StatsCounter(l_, "outsideFetchWindow"), 2);
  EXPECT_EQ(StatsCounter(l_, "recordsDroppedNoRule"), 2);
}

// The agent is gone for good: after the last failed dial the log says why
// the plugin ends, and it ends with status 0.
TEST_F(Operator, LastFailedDialSaysWhyTheProcessEnds) {
  ASSERT_TRUE(WriteFile(l_.syslog_file, Rfc5424Line(1, 5, "app", "for nobody") + "\n"));
  ASSERT_NO_FATAL_FAILURE(Start(kAlpha, R"(, "flushInterval": 1)", false));
  const Exit e = plugin_.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(LogLines(l_, {" ERROR ", "error dialing pipe"}).size(), 3u) << ReadFile(l_.log);
  EXPECT_EQ(LogLines(l_, {" ERROR ", "the agent's socket " + l_.agent_pipe +
                                         " could not be reached in 3 attempts: the plugin ends (exit status 0)"})
                .size(),
            1u)
      << ReadFile(l_.log);
}

}  // namespace
}  // namespace twk::harness
