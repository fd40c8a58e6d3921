// The whole road with real parts: a private rsyslogd that loads the drop-in
// the plugin writes, `logger -u` as the source, the plugin binary, and the
// reference agent on the agent's pipe.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kSource = "e2e-app";

std::string Md5Hex(const std::string& text, const std::string& scratch) {
  RunResult r = RunCommand({"/bin/sh", "-c", "printf %s \"$0\" | md5sum", text}, scratch);
  return r.out.substr(0, 32);
}

std::string RoadConfig(const PluginLayout& l, int flush_interval) {
  return R"({
  "rSyslogFilePath": ")" +
         l.syslog_file + R"(",
  "logLevel": "debug",
  "shutdownTimeout": "10s",
  "flushInterval": )" +
         std::to_string(flush_interval) + R"(,
  "rules": [
    {"collector": "syslog", "originID": "e2e-origin",
     "eventDetails": {"facility": 1, "severity": [5], "source": ")" +
         kSource + R"(", "fetchTime": "1h"}}
  ]
})";
}

struct RoadCase {
  const char* name;
  int agent_status;
  bool status_file_written;
};

class Road : public ::testing::TestWithParam<RoadCase> {};

TEST_P(Road, MatchingRecordReachesTheAgentAsOnePost) {
  if (PrivateRsyslogd::Binary().empty() || FindProgram("logger").empty()) GTEST_SKIP() << "rsyslogd or logger missing";
  TempDir t;
  PluginLayout l(t);
  PrivateRsyslogd rs(t.Dir("rs"), l.etc);
  WriteServiceShim(l.shim_bin, l.service_calls, ShimAction::kRestart, &rs);
  ASSERT_TRUE(WriteConfig(l.config, RoadConfig(l, 0)));
  ASSERT_TRUE(rs.Start());

  Process agent = StartAgent(l.agent_pipe, GetParam().agent_status, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);

  // Both drop-ins are new: two restarts, after which the daemon writes
  // the plugin's output file. A probe that no rule selects shows it.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(l.service_calls + ".done").size() == 2; }));
  EXPECT_EQ(ReadLines(l.service_calls), (std::vector<std::string>{"rsyslog restart", "rsyslog restart"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        rs.Log("probe", "user.info", "probe");
        return ReadFile(l.syslog_file).find(" probe ") != std::string::npos;
      },
      seconds(20), milliseconds(200)));

  ASSERT_TRUE(rs.Log(kSource, "user.notice", "disk <var> & more is 91% full"));
  ASSERT_TRUE(WaitUntil([&] { return !ReadAgentLines(l.agent_out).empty(); }));
  // A lone record leaves at the second tick; nothing else must follow it.
  auto reqs = ReadAgentLines(l.agent_out);
  ASSERT_EQ(reqs.size(), 1u);
  const AgentRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/eventlog/data");
  EXPECT_EQ(r.Values("Brackwell-Plugin-Broker-Path"), (std::vector<std::string>{"/eventLog"}));
  EXPECT_EQ(r.Header("User-Agent"), "longRunningPlugin");
  EXPECT_EQ(r.Header("Brackwell-Plugin-Persist-Data"), "true");
  EXPECT_EQ(r.Header("X-Request-Id").size(), 36u);
  const std::string sum = Md5Hex(kSource, t.Path());
  auto ids = r.Values("Brackwell-Plugin-Event-Id");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"eventlog_event0", "eventlog_event0_fac1", "eventlog_event0_sev5",
                                   "eventlog_event0_sev5_fac1", "eventlog_event0_sev5_fac1_source" + sum}));
  EXPECT_EQ(ids.size(), 5u);

  // One JSON object (not an array) in the record's key order, HTML-safe.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.front(), '{');
  EXPECT_EQ(r.body.find("recordID"), std::string::npos);
  EXPECT_NE(r.body.find(R"("message":"disk \u003cvar\u003e \u0026 more is 91% full")"), std::string::npos) << r.body;
  simdjson::dom::parser parser;
  simdjson::dom::object ev;
  ASSERT_EQ(parser.parse(r.body).get_object().get(ev), simdjson::SUCCESS) << r.body;
  std::vector<std::string> keys;
  for (auto f : ev) keys.emplace_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "source", "legacySourceName", "channel", "facility", "severity",
                                            "logLevel", "eventID", "message", "xmlView", "createdAt", "duplications",
                                            "originID"}));
  EXPECT_EQ(std::string_view(ev["source"].get_string().value()), kSource);
  EXPECT_EQ(std::string_view(ev["channel"].get_string().value()), "user-level messages");
  EXPECT_EQ(int64_t(ev["facility"].get_int64().value()), 1);
  EXPECT_EQ(int64_t(ev["severity"].get_int64().value()), 5);
  EXPECT_EQ(int64_t(ev["duplications"].get_int64().value()), 0);
  EXPECT_EQ(std::string_view(ev["originID"].get_string().value()), "e2e-origin");
  EXPECT_EQ(r.records, 1);

  if (GetParam().status_file_written) {
    ASSERT_TRUE(WaitUntil([&] { return Exists(l.status); }));
    const std::string st = ReadFile(l.status);
    EXPECT_EQ(CountLines(st), 4u) << st;
    EXPECT_EQ(st.rfind("{\n   \"lastSuccessEvent\": \"", 0), 0u) << st;
    EXPECT_NE(st.find("\n   \"lastEvtRecordID\": null\n}\n"), std::string::npos) << st;
  } else {
    // The refused delivery was answered and logged before anything else
    // could write the file.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(l.log).find("agent Core response: 500") != std::string::npos; }));
    EXPECT_FALSE(Exists(l.status));
  }

  ASSERT_TRUE(plugin.Signal(SIGINT));
  Exit e = plugin.Wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  // Nothing was waiting, so the final flush sent nothing more.
  EXPECT_EQ(ReadAgentLines(l.agent_out).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AgentStatus, Road,
                         ::testing::Values(RoadCase{"Ok", 200, true}, RoadCase{"Refused", 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::harness
