// How the plugin process ends: interrupt, shutdown request, an agent that
// does not listen, and a plugin pipe that cannot be created.
#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector": "syslog", "originID": "exit", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": "1h"}})";

std::string Config(const PluginLayout& l) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file +
         R"(", "logLevel": "debug", "shutdownTimeout": "10s", "rules": [)" + kRule + "]}";
}

struct EndCase {
  const char* name;
  bool by_request;  // shutdown request, else the signal
  int signal = 0;
};

class Ends : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ends, WithStatusZero) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, Config(l)));
  // One lone record waiting in the folding table at the end.
  ASSERT_TRUE(WriteFile(l.syslog_file, Rfc5424Line(1, 5, "app", "waiting at the end") + "\n"));
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  // The record has reached the folding table (delivery runs, the line is
  // read), so the end, however early it comes, finds it there.
  ASSERT_TRUE(WaitCounter(l, "foldingEntries", 1)) << ReadFile(l.log);

  if (GetParam().by_request) {
    RunResult r = RunCommand({"curl", "-s", "-S", "-i", "--max-time", "30", "--unix-socket", l.plugin_pipe,
                              "http://localhost/eventlog/shutdown"},
                             t.Path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nSTOP NOW");
  } else {
    ASSERT_TRUE(plugin.Signal(GetParam().signal));
  }
  Exit e = plugin.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  // Either way the waiting record went out in the final flush.
  auto reqs = ReadAgentLines(l.agent_out);
  ASSERT_EQ(SumRecords(reqs), 1) << ReadFile(l.agent_out);
  EXPECT_NE(reqs[0].body.find("waiting at the end"), std::string::npos);
  if (GetParam().by_request) {
    // The shutdown write happens even when no delivery ran before it.
    const std::string st = ReadFile(l.status);
    EXPECT_EQ(st.rfind("{\n   \"lastSuccessEvent\": \"", 0), 0u) << st;
    EXPECT_NE(st.find("\"lastEvtRecordID\": null\n}\n"), std::string::npos) << st;
  } else {
    EXPECT_FALSE(Exists(l.plugin_pipe));
    // The agent's 200 for the final flush is in the status file.
    const std::string st = ReadFile(l.status);
    EXPECT_EQ(st.rfind("{\n   \"lastSuccessEvent\": \"", 0), 0u) << st;
  }
}

// SIGTERM (what a service manager sends) ends the run exactly as SIGINT does.
INSTANTIATE_TEST_SUITE_P(Exit, Ends,
                         ::testing::Values(EndCase{"Interrupt", false, SIGINT}, EndCase{"Terminate", false, SIGTERM},
                                           EndCase{"ShutdownRequest", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seconds since the epoch of a log line's leading UTC time
// ("2024/05/01 10:00:00.123456 ..."), or -1.
double LineTime(const std::string& line) {
  struct tm tm {};
  const char* rest = ::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  if (rest == nullptr) return -1;
  double frac = 0;
  if (*rest == '.') frac = std::strtod(rest, nullptr);
  return static_cast<double>(::timegm(&tm)) + frac;
}

// Real time: three dial attempts 3 s apart, about 7 s in all.
TEST(AgentAbsent, ThreeDialsThenExitZero) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, Config(l)));
  ASSERT_TRUE(WriteFile(l.syslog_file, Rfc5424Line(1, 5, "app", "nobody to take it") + "\n"));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  Exit e = plugin.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);

  std::vector<double> times;
  for (const auto& line : ReadLines(l.log)) {
    if (line.find("error dialing pipe") != std::string::npos) times.push_back(LineTime(line));
  }
  const std::string log = ReadFile(l.log);
  ASSERT_EQ(times.size(), 3u) << log;
  for (size_t i = 1; i < times.size(); ++i) {
    ASSERT_GE(times[i - 1], 0) << log;
    EXPECT_GE(times[i] - times[i - 1], 2.9) << log;
  }
  // The exit is immediate: after the third attempt only the line that says
  // why the plugin ends.
  const std::vector<std::string> lines = ReadLines(l.log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("error dialing pipe"), std::string::npos) << log;
  EXPECT_NE(lines.back().find("could not be reached in 3 attempts: the plugin ends (exit status 0)"), std::string::npos)
      << log;
}

struct PipeCase {
  const char* name;
  std::function<std::string(const TempDir&)> make_path;
};

class PipeUnavailable : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeUnavailable, ReportsToTheAgentAndExitsTwo) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, Config(l)));
  l.plugin_pipe = GetParam().make_path(t);
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  Exit e = plugin.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 2);

  ASSERT_TRUE(WaitUntil([&] { return !ReadAgentLines(l.agent_out).empty(); }, seconds(60)));
  auto reqs = ReadAgentLines(l.agent_out);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/eventlog/data");
  EXPECT_EQ(reqs[0].Values("Brackwell-Plugin-Broker-Path"), (std::vector<std::string>{"/errors"}));
  EXPECT_TRUE(reqs[0].Values("Brackwell-Plugin-Event-Id").empty());
  EXPECT_FALSE(reqs[0].body.empty());
  const std::string err = ReadFile(l.plugin_stderr);
  EXPECT_NE(err.find(reqs[0].body), std::string::npos) << "stderr: " << err << "\nbody: " << reqs[0].body;
  EXPECT_NE(ReadFile(l.log).find("Error while creating pipe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Exit, PipeUnavailable,
    ::testing::Values(PipeCase{"InMissingDirectory", [](const TempDir& t) { return t / "missing/p.sock"; }},
                      PipeCase{"IsANonEmptyDirectory",
                               [](const TempDir& t) {
                                 std::string d = t.Dir("busy.sock");
                                 WriteFile(d + "/keep", "x");
                                 return d;
                               }},
                      PipeCase{"PathTooLong", [](const TempDir& t) { return t / (std::string(120, 'p') + ".sock"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::harness
