// The whole road with real parts: a private rsyslogd that loads the drop-in
// the plugin writes, `logger -u` as the source, the plugin binary, and the
// reference agent on the agent's pipe.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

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

// The rotation cases' run: the private rsyslogd, the agent, and the plugin
// with `hook` as the logrotate file's postrotate command, once the plugin
// has restarted rsyslogd for its drop-ins (the shim's two calls done).
void StartRotationRun(const PluginLayout& l, PrivateRsyslogd& rs, const std::string& hook, Process& agent,
                      Process& plugin) {
  ASSERT_TRUE(WriteConfig(l.config, RoadConfig(l, 1)));
  ASSERT_TRUE(rs.Start());
  agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  plugin = StartPlugin(l, {"TARNWICK_RSYSLOG_ROTATE=" + hook});
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(l.service_calls + ".done").size() == 2; }));
}

// The logrotate file the plugin installs, run by the real logrotate while
// records keep coming: each rotation renames the output, and its postrotate
// command (pointed at the private rsyslogd) HUPs rsyslogd, which then writes
// a new file by the name. Records that rsyslogd still writes to the renamed
// file before the HUP takes effect are read there; every record arrives once.
TEST(RoadRotation, InstalledLogrotateFileLosesNothing) {
  if (PrivateRsyslogd::Binary().empty() || FindProgram("logger").empty() || FindProgram("logrotate").empty()) {
    GTEST_SKIP() << "rsyslogd, logger or logrotate missing";
  }
  constexpr int kRounds = 3, kPerRound = 12;
  TempDir t;
  PluginLayout l(t);
  PrivateRsyslogd rs(t.Dir("rs"), l.etc);
  WriteServiceShim(l.shim_bin, l.service_calls, ShimAction::kRestart, &rs);
  const std::string hook = WriteRsyslogRotateHook(l.shim_bin, rs);
  Process agent, plugin;
  StartRotationRun(l, rs, hook, agent, plugin);
  if (HasFatalFailure()) return;
  const std::string logrotate = l.etc + "/logrotate.d/agent";
  ASSERT_NE(ReadFile(logrotate).find("\t\t\t\t" + hook + "\n"), std::string::npos) << ReadFile(logrotate);
  // The file rsyslogd writes now, shown by a record no rule selects.
  auto probe = [&] {
    return WaitUntil(
        [&] {
          rs.Log("probe", "user.info", "probe");
          return Exists(l.syslog_file);
        },
        seconds(20), milliseconds(200));
  };
  ASSERT_TRUE(probe());

  auto token = [](int n) { return "rotated-record-" + std::to_string(1000 + n) + "-end"; };
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(rs.Log(kSource, "user.notice", token(sent++)));
    // The round's records are in the file before it is rotated: a record
    // logger handed over but rsyslogd has not written yet may still land in
    // either file, which is the point, but never in no file.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(l.syslog_file).find(token(sent - 1)) != std::string::npos; }));
    auto inode = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t before = inode(l.syslog_file);
    RunResult r = RunCommand({FindProgram("logrotate"), "-f", "-s", t / "logrotate.state", logrotate}, t.Path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(inode(l.syslog_file + ".1"), before) << "the file was copied, not renamed";
    // Right after the rotation, before rsyslogd has necessarily seen the HUP.
    for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(rs.Log(kSource, "user.notice", token(sent++)));
    ASSERT_TRUE(probe()) << "rsyslogd made no new file after the HUP";
  }
  auto all_arrived = [&] {
    std::string bodies;
    for (const auto& req : ReadAgentLines(l.agent_out)) bodies += req.body;
    for (int n = 0; n < sent; ++n) {
      if (CountOccurrences(bodies, token(n)) != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(all_arrived, seconds(60))) << ReadFile(l.agent_out);
  EXPECT_EQ(StatsCounter(l, "truncations"), 0);
  const int64_t replacements = StatsCounter(l, "replacements");
  ASSERT_TRUE(plugin.Signal(SIGTERM));
  EXPECT_EQ(plugin.Wait().code, 0);
  std::string bodies;
  for (const auto& req : ReadAgentLines(l.agent_out)) bodies += req.body;
  for (int n = 0; n < sent; ++n) EXPECT_EQ(CountOccurrences(bodies, token(n)), 1u) << token(n);
  std::printf("rotations %d, records %d, replacements seen by the plugin %lld\n", kRounds, sent,
              static_cast<long long>(replacements));
}

// Debian's /etc/logrotate.conf says `create` for every file: logrotate
// makes a new, empty file by the name right after the rename, before the
// postrotate HUP. rsyslogd writes to the renamed file until the HUP, so a
// follower that turns to the new file at once would miss what comes in
// between. The hook below writes a record, waits until the plugin has turned
// to another file (or three seconds have passed), writes a second record into
// the renamed file and only then HUPs rsyslogd: both records arrive, once.
TEST(RoadRotation, GlobalCreateBeforeTheHupLosesNothing) {
  if (PrivateRsyslogd::Binary().empty() || FindProgram("logger").empty() || FindProgram("logrotate").empty() ||
      FindProgram("curl").empty()) {
    GTEST_SKIP() << "rsyslogd, logger, logrotate or curl missing";
  }
  TempDir t;
  PluginLayout l(t);
  PrivateRsyslogd rs(t.Dir("rs"), l.etc);
  WriteServiceShim(l.shim_bin, l.service_calls, ShimAction::kRestart, &rs);
  const std::string hup = WriteRsyslogRotateHook(l.shim_bin, rs);
  const std::string log_record =
      FindProgram("logger") + " -u '" + rs.Socket() + "' -t " + kSource + " -p user.notice -- ";
  const std::string hook = l.shim_bin + "/slow-rotate";
  const std::string script = "#!/bin/sh\n" + log_record + "before-the-hup-a\n" +
                             "i=0\n"
                             "while [ $i -lt 30 ]; do\n"
                             "  n=$(curl -s --unix-socket '" +
                             l.plugin_pipe +
                             R"(' http://plugin/eventlog/stats | sed -n 's/.*"replacements":\([0-9]*\).*/\1/p'))"
                             "\n"
                             "  [ \"${n:-0}\" -ge 1 ] && break\n"
                             "  sleep 0.1; i=$((i+1))\n"
                             "done\n" +
                             log_record + "before-the-hup-b\n" +
                             "i=0\n"
                             "while ! grep -q before-the-hup-b '" +
                             l.syslog_file +
                             ".1' && [ $i -lt 100 ]; do\n"
                             "  sleep 0.05; i=$((i+1))\n"
                             "done\n"
                             "exec " +
                             hup + "\n";
  ASSERT_TRUE(WriteFile(hook, script, 0755));
  Process agent, plugin;
  StartRotationRun(l, rs, hook, agent, plugin);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rs.Log(kSource, "user.notice", "first-record");
        return ReadFile(l.syslog_file).find("first-record") != std::string::npos;
      },
      seconds(20), milliseconds(200)));
  ASSERT_TRUE(WaitUntil([&] { return StatsCounter(l, "linesRead") >= 1; }));

  // The installed file under a configuration like Debian's: a global `create` first.
  const std::string global = t / "logrotate.conf";
  ASSERT_TRUE(WriteFile(global, "create\ninclude " + l.etc + "/logrotate.d/agent\n"));
  RunResult r = RunCommand({FindProgram("logrotate"), "-f", "-s", t / "logrotate.state", global}, t.Path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rs.Log(kSource, "user.notice", "after-the-hup");
        return Exists(l.syslog_file) && ReadFile(l.syslog_file).find("after-the-hup") != std::string::npos;
      },
      seconds(20), milliseconds(200)));

  auto count = [&](const std::string& token) {
    std::string bodies;
    for (const auto& req : ReadAgentLines(l.agent_out)) bodies += req.body;
    return CountOccurrences(bodies, token);
  };
  EXPECT_TRUE(WaitUntil([&] { return count("after-the-hup") >= 1; }, seconds(30)));
  ASSERT_TRUE(plugin.Signal(SIGTERM));
  EXPECT_EQ(plugin.Wait().code, 0);
  for (const char* token : {"before-the-hup-a", "before-the-hup-b"})
    EXPECT_EQ(count(token), 1u) << token << "\n" << ReadFile(l.agent_out);
}

}  // namespace
}  // namespace twk::harness
