// Conservation: every matching line of a file the plugin follows from its
// start is accounted for at the agent (sum of duplications + 1), in folding
// mode and in flush mode, when the run ends with SIGINT.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// The follower hands lines over in order and the matcher puts each
// selected record on the queue before taking the next line, so once this
// unparseable last line is logged, every record before it is in the plugin.
constexpr const char* kEndMarker = "end-of-input-marker";

struct ConservationCase {
  const char* name;
  int flush_interval;
  int lines;
};

class Conservation : public ::testing::TestWithParam<ConservationCase> {};

TEST_P(Conservation, EveryMatchingLineIsAccountedFor) {
  const ConservationCase& c = GetParam();
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, R"({
  "rSyslogFilePath": ")" + l.syslog_file + R"(",
  "shutdownTimeout": "20s",
  "flushInterval": )" + std::to_string(c.flush_interval) + R"(,
  "rules": [
    {"collector": "syslog", "originID": "cons",
     "eventDetails": {"facility": 1, "severity": [5, 3], "source": "cons-app", "fetchTime": "24h"}},
    {"collector": "syslog", "originID": "cons-filtered",
     "eventDetails": {"facility": 4, "severity": [6], "fetchTime": "24h"},
     "filters": [{"field": "description", "positiveMatch": "^keep", "negativeMatch": null}]}
  ]
})"));

  // Matching lines, some repeating an earlier message, between lines no
  // rule selects (other source, severity, facility, filtered text, foreign).
  std::string text;
  int matching = 0;
  for (int i = 0; i < c.lines; ++i) {
    const std::string msg = i % 7 == 3 ? "repeat of message " + std::to_string(i / 2) : "message " + std::to_string(i);
    switch (i % 10) {
      case 1: text += Rfc5424Line(1, 5, "other-app", msg); break;
      case 2: text += Rfc5424Line(1, 6, "cons-app", msg); break;
      case 4: text += Rfc5424Line(4, 6, "auth", "drop " + msg); break;
      case 6: text += Rfc5424Line(4, 6, "auth", "keep " + msg); ++matching; break;
      case 8: text += "not a syslog line " + msg; break;
      default: text += Rfc5424Line(1, i % 3 == 0 ? 3 : 5, "cons-app", msg); ++matching; break;
    }
    text += '\n';
  }
  text += std::string(kEndMarker) + "\n";
  ASSERT_TRUE(WriteFile(l.syslog_file, text));

  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(l.log).find(std::string("error parsing line: ") + kEndMarker) != std::string::npos; },
                        seconds(60)));

  ASSERT_TRUE(plugin.Signal(SIGINT));
  Exit e = plugin.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_FALSE(Exists(l.plugin_pipe));

  // The agent writes its line before it answers, so all is there by now.
  auto reqs = ReadAgentLines(l.agent_out);
  EXPECT_EQ(SumRecords(reqs), matching) << reqs.size() << " requests";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Brackwell-Plugin-Broker-Path"), "/eventLog");
    EXPECT_EQ(r.body.front(), c.flush_interval == 0 ? '{' : '[');
  }
  EXPECT_EQ(ReadFile(l.log).find("failed to get server response"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, Conservation,
                         ::testing::Values(ConservationCase{"Folding", 0, 5000}, ConservationCase{"Flush", 1, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::harness
