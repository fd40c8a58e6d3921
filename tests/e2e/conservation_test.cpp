// Conservation: every matching line of a file the plugin follows from its
// start is accounted for at the agent (sum of duplications + 1), in folding
// mode and in flush mode, when the run ends with SIGINT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// The follower hands lines over in order and the matcher puts each
// selected record on the queue before taking the next line, so once this
// last line (which no rule selects) is read, every record before it is in
// the plugin.
constexpr const char* kEndMarker = "end-of-input-marker";

// The status file's "lastSuccessEvent" as seconds since the epoch, or -1.
double StatusSeconds(const std::string& status) {
  const std::string key = "\"lastSuccessEvent\": \"";
  size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  const std::string when = status.substr(at + key.size());
  struct tm tm {};
  const char* rest = ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return -1;
  double secs = static_cast<double>(::timegm(&tm));
  if (*rest == '.') secs += std::strtod(rest, const_cast<char**>(&rest));
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    std::sscanf(rest + 1, "%d:%d", &hh, &mm);
    secs -= (*rest == '-' ? -1 : 1) * (hh * 3600.0 + mm * 60.0);
  }
  return secs;
}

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
  "rSyslogFilePath": ")" + l.syslog_file +
                                        R"(",
  "shutdownTimeout": "20s",
  "flushInterval": )" + std::to_string(c.flush_interval) +
                                        R"(,
  "rules": [
    {"collector": "syslog", "originID": "cons",
     "eventDetails": {"facility": 1, "severity": [5, 3, 2], "fetchTime": "24h"}},
    {"collector": "syslog", "originID": "cons-cron",
     "eventDetails": {"facility": 9, "severity": [0, 1, 4], "source": "cron", "fetchTime": "24h"}},
    {"collector": "syslog", "originID": "cons-filtered",
     "eventDetails": {"facility": 4, "severity": [6], "fetchTime": "24h"},
     "filters": [{"field": "description", "positiveMatch": "^keep", "negativeMatch": null}]}
  ]
})"));

  // A generated stream with many hosts, sources and severities (so records
  // fold by their identity into many entries), messages that repeat, and
  // lines no rule selects (other facility or severity, filtered text,
  // foreign lines) between them.
  const char* const kSources[] = {"sshd", "kernel", "cron", "postfix", "nginx", "sudo", "dbus", "app-with-dashes"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint32_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>((state >> 16) % n);
  };
  std::string text;
  int matching = 0;
  std::map<std::string, int64_t> expected_per_identity;
  auto line = [&](int facility, int severity, const std::string& source, const std::string& msg,
                  const std::string& host, bool selected) {
    text += Rfc5424Line(facility, severity, source, msg, Rfc3339Now(), host) + "\n";
    if (!selected) return;
    ++matching;
    ++expected_per_identity[host + "|" + source + "|" + std::to_string(facility) + "|" + std::to_string(severity)];
  };
  for (int i = 0; i < c.lines; ++i) {
    const std::string host = "host-" + std::to_string(next(25));
    const std::string source = kSources[next(8)];
    const int severity = static_cast<int>(next(8));
    const std::string msg = next(3) == 0 ? "repeat " + std::to_string(next(5)) : "message " + std::to_string(i);
    switch (next(10)) {
      case 0:
        line(4, 6, source, "drop " + msg, host, false);
        break;
      case 1:
        line(4, 6, source, "keep " + msg, host, true);
        break;
      case 2:
        text += "not a syslog line " + msg + "\n";
        break;
      case 3:
        line(9, severity, "cron", msg, host, severity == 0 || severity == 1 || severity == 4);
        break;
      case 4:
        line(3, severity, source, msg, host, false);
        break;
      default:
        line(1, severity, source, msg, host, severity == 5 || severity == 3 || severity == 2);
        break;
    }
  }
  text += std::string(kEndMarker) + "\n";
  ASSERT_TRUE(WriteFile(l.syslog_file, text));

  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  ASSERT_TRUE(WaitLinesRead(l, static_cast<int64_t>(CountLines(text)), seconds(60))) << ReadFile(l.log);

  ASSERT_TRUE(plugin.Signal(SIGINT));
  Exit e = plugin.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << ReadFile(l.plugin_stderr) << ReadFile(l.log).substr(0, 4000);
  EXPECT_FALSE(Exists(l.plugin_pipe));

  // The agent writes its line before it answers, so all is there by now.
  auto reqs = ReadAgentLines(l.agent_out);
  EXPECT_EQ(SumRecords(reqs), matching) << reqs.size() << " requests";
  // Many identities: many requests, and no record names a host, source or
  // severity it was not sent with (checked by the sums per identity).
  std::map<std::string, int64_t> per_identity;
  for (const auto& r : reqs) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(r.body);
    auto one = [&](simdjson::dom::element e) {
      std::string key = std::string(std::string_view(e["hostname"])) + "|" +
                        std::string(std::string_view(e["source"])) + "|" + std::to_string(int64_t(e["facility"])) +
                        "|" + std::to_string(int64_t(e["severity"]));
      per_identity[key] += int64_t(e["duplications"]) + 1;
    };
    if (doc.is_array()) {
      for (auto e : doc.get_array()) one(e);
    } else {
      one(doc);
    }
  }
  EXPECT_EQ(per_identity, expected_per_identity);
  // The status file was written for the last delivery before the process
  // ended (the agent writes its line before it answers).
  ASSERT_TRUE(Exists(l.status));
  struct stat agent_st {};
  ASSERT_EQ(::stat(l.agent_out.c_str(), &agent_st), 0);
  const double last_request = agent_st.st_mtim.tv_sec + agent_st.st_mtim.tv_nsec / 1e9;
  EXPECT_GE(StatusSeconds(ReadFile(l.status)), last_request - 0.001) << ReadFile(l.status);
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
