// Control requests against the plugin binary over its real socket: curl as
// the agent's client for exact reply bytes, raw connections for the empty
// and the overlapping cases, and `tarnwick-agent send` for rule edits whose
// effect is then seen on the next line and in the file on disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "lib/utils/utils.h"
#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kBaseRule =
    R"({"collector":"syslog","originID":"base","eventDetails":{"facility":1,"source":"base-app","severity":[5],"fetchTime":"1h"}})";
constexpr const char* kAddedRule =
    R"({"collector":"syslog","originID":"added","eventDetails":{"facility":1,"source":"new-app","severity":[5],"fetchTime":"1h"}})";

std::string ConfigWithRules(const PluginLayout& l, const std::string& rules) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file + R"(", "logLevel": "debug", "shutdownTimeout": "10s",
 "flushInterval": 1, "rules": [)" +
         rules + "]}";
}

std::string Minified(std::string_view json) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(json).get(e) != simdjson::SUCCESS) return "<invalid JSON>";
  return simdjson::minify(e);
}

// The rules of a configuration file, each minified, in file order.
std::vector<std::string> RulesOnDisk(const std::string& path) {
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  std::vector<std::string> out;
  const std::string text = ReadFile(path);
  if (p.parse(text).get(doc) != simdjson::SUCCESS) return {"<invalid JSON>"};
  simdjson::dom::array rules;
  if (doc["rules"].get_array().get(rules) != simdjson::SUCCESS) return out;
  for (auto r : rules) out.push_back(simdjson::minify(r));
  return out;
}

// A plugin on a followed file that the test writes, with an agent.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, ConfigWithRules(l_, kBaseRule)));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  }

  // Every answer is checked whole: status line and headers too.
  RunResult Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    return CurlPlugin(l_, path, args);
  }
  void AppendLine(const std::string& line) {
    ASSERT_TRUE(AppendFile(l_.syslog_file, line + "\n"));
    ++lines_;
  }
  bool AgentGot(const std::string& needle) {
    for (const auto& r : ReadAgentLines(l_.agent_out)) {
      if (r.body.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Ends the run after every line so far has been matched: once the marker
  // (which no rule selects) is read, all lines before it are on the queue,
  // and the final flush sends what is still waiting.
  void FinishWithInterrupt() {
    AppendLine("end-of-input-marker");
    ASSERT_TRUE(WaitLinesRead(l_, lines_)) << ReadFile(l_.log);
    ASSERT_TRUE(plugin_.Signal(SIGINT));
    Exit e = plugin_.Wait();
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
  }

  TempDir t_;
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
  int64_t lines_ = 0;  // appended to the followed file
};

std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\n" + body;
}
std::string ErrorReply(int status, const std::string& reason, const std::string& error) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nBrackwell-Plugin-Error-Code: " + error +
         "\r\nContent-Type: text/plain\r\nX-Request-Id: \r\n\r\n" + error;
}

struct Step {
  const char* what;
  std::string path;
  std::vector<std::string> curl_args;
  std::string want;  // exact bytes; empty: a 500 whose body is the code header's value
};

// One run, steps in order: later steps depend on the rules earlier ones
// left behind.
TEST_F(Control, RepliesByteForByte) {
  const std::string added = utils::Base64Encode(kAddedRule);
  const std::string base = utils::Base64Encode(kBaseRule);
  const std::string hdr = "Brackwell-Plugin-Task-Input: ";
  const std::vector<Step> steps = {
      {"reload", "/eventlog/config/refresh", {}, Reply("RELOADED")},
      {"reload with a body", "/eventlog/config/refresh", {"--data-binary", "ignored"}, Reply("RELOADED")},
      {"add rule in header", "/eventlog/add_rule", {"-H", hdr + added}, Reply("RULE ADDED")},
      {"add same rule",
       "/eventlog/add_rule",
       {"-H", hdr + added},
       ErrorReply(500, "Internal Server Error", "rule already exist")},
      {"delete rule in body", "/eventlog/delete_rule", {"--data-binary", added}, Reply("RULE DELETED")},
      {"delete it again",
       "/eventlog/delete_rule",
       {"--data-binary", added},
       ErrorReply(500, "Internal Server Error", "rule does not exist")},
      {"empty header beats a valid body",
       "/eventlog/add_rule",
       {"-H", "Brackwell-Plugin-Task-Input;", "--data-binary", added},
       ErrorReply(500, "Internal Server Error", "taskInput is blank")},
      {"no input at all",
       "/eventlog/delete_rule",
       {"-X", "POST"},
       ErrorReply(500, "Internal Server Error", "taskInput is blank")},
      {"input not base64", "/eventlog/add_rule", {"-H", hdr + "not*base64!"}, ""},
      {"input not a rule", "/eventlog/add_rule", {"-H", hdr + utils::Base64Encode("{\"eventDetails\": [")}, ""},
      {"add rule with a pattern over the size limit",
       "/eventlog/add_rule",
       {"-H", hdr + utils::Base64Encode(R"({"collector":"syslog","eventDetails":{"facility":1,"severity":[5]},)"
                                        R"("filters":[{"field":"description","positiveMatch":"a[ab]{1000}c"}]})")},
       ErrorReply(500, "Internal Server Error",
                  "error compiling pattern: program size 1006 is over the limit of 500: `a[ab]{1000}c`")},
      {"add rule with a pattern whose search needs too many states",
       "/eventlog/add_rule",
       {"-H", hdr + utils::Base64Encode(R"({"collector":"syslog","eventDetails":{"facility":1,"severity":[5]},)"
                                        R"("filters":[{"field":"description","positiveMatch":"a[ab]{14}c"}]})")},
       ErrorReply(500, "Internal Server Error",
                  "error compiling pattern: its search needs more than 2000 states: `a[ab]{14}c`")},
      {"unknown path", "/eventlog/nothing", {}, ErrorReply(404, "Not Found", "ErrInvalidPluginPath")},
      {"a query does not hide the route", "/eventlog/config/refresh?x=1", {}, Reply("RELOADED")},
      {"base rule still deletable by body", "/eventlog/delete_rule", {"--data-binary", base}, Reply("RULE DELETED")},
      {"and added back by header", "/eventlog/add_rule", {"-H", hdr + base}, Reply("RULE ADDED")},
  };
  for (const Step& s : steps) {
    RunResult r = Curl(s.path, s.curl_args);
    ASSERT_EQ(r.code, 0) << s.what << ": " << r.err;
    if (!s.want.empty()) {
      EXPECT_EQ(r.out, s.want) << s.what;
      continue;
    }
    // Decoder errors: their texts are the decoders' own.
    const std::string head = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nBrackwell-Plugin-Error-Code: ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << s.what << ": " << r.out;
    const size_t eol = r.out.find("\r\n", head.size());
    const std::string code = r.out.substr(head.size(), eol - head.size());
    EXPECT_FALSE(code.empty()) << s.what;
    EXPECT_EQ(r.out.substr(eol), "\r\nContent-Type: text/plain\r\nX-Request-Id: \r\n\r\n" + code) << s.what;
  }
  // The edits were written back: the file holds the base rule alone.
  EXPECT_EQ(RulesOnDisk(l_.config), (std::vector<std::string>{Minified(kBaseRule)}));
  EXPECT_TRUE(plugin_.Running());
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
// Reads until the server closes the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

TEST_F(Control, EmptyConnectionGetsNothingAndConnectionsAreServedInTurn) {
  int empty = DialUnix(l_.plugin_pipe);
  ASSERT_GE(empty, 0);
  ::shutdown(empty, SHUT_WR);
  EXPECT_EQ(ReadToEnd(empty), "");

  // The first connection holds the server while its request is incomplete;
  // the second, already complete, is answered after it.
  int first = DialUnix(l_.plugin_pipe);
  int second = DialUnix(l_.plugin_pipe);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  WriteAll(first, "GET /eventlog/config/refresh HTTP/1.1\r\n");
  WriteAll(second, "GET /eventlog/nothing HTTP/1.1\r\n\r\n");
  WriteAll(first, "\r\n");
  EXPECT_EQ(ReadToEnd(first), Reply("RELOADED"));
  EXPECT_EQ(ReadToEnd(second), ErrorReply(404, "Not Found", "ErrInvalidPluginPath"));

  // Bytes that are no HTTP request: 500 with the listener's code.
  int junk = DialUnix(l_.plugin_pipe);
  WriteAll(junk, "\x01\x02 not http\r\n\r\n");
  ::shutdown(junk, SHUT_WR);
  const std::string r = ReadToEnd(junk);
  EXPECT_EQ(r.rfind("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                    "Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\n",
                    0),
            0u)
      << r;
  // The empty connection left no log record behind.
  EXPECT_EQ(CountOccurrences(ReadFile(l_.log), "error details"), 2u);
  EXPECT_TRUE(plugin_.Running());
}

TEST_F(Control, InvalidReloadKeepsTheRulesInForce) {
  ASSERT_TRUE(WriteFile(l_.config, "{\"rules\": [ {\"collector\": "));
  RunResult r = AgentSend(l_, "reload");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("500"), std::string::npos) << r.out;

  AppendLine(Rfc5424Line(1, 5, "base-app", "still selected after a failed reload"));
  EXPECT_TRUE(WaitUntil([&] { return AgentGot("still selected after a failed reload"); }));

  // A good file reloads: from the next line on only its rule selects.
  ASSERT_TRUE(WriteConfig(l_.config, ConfigWithRules(l_, kAddedRule)));
  r = AgentSend(l_, "reload");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("RELOADED"), std::string::npos) << r.out;
  AppendLine(Rfc5424Line(1, 5, "base-app", "old rule gone"));
  AppendLine(Rfc5424Line(1, 5, "new-app", "new rule selects"));
  FinishWithInterrupt();
  EXPECT_TRUE(AgentGot("new rule selects"));
  EXPECT_FALSE(AgentGot("old rule gone"));
}

// SIGHUP reloads the file as the reload request does: a file that cannot
// be read keeps the rules in force, a good one applies from the next line.
TEST_F(Control, HangupReloadsTheConfigurationLikeTheReloadRequest) {
  const int64_t generation = StatsCounter(l_, "configGeneration");
  ASSERT_GE(generation, 1);
  ASSERT_TRUE(WriteFile(l_.config, "{\"rules\": [ {\"collector\": "));
  ASSERT_TRUE(plugin_.Signal(SIGHUP));
  ASSERT_TRUE(WaitCounter(l_, "reloadsRefused", 1)) << ReadFile(l_.log);
  EXPECT_EQ(StatsCounter(l_, "configGeneration"), generation);
  AppendLine(Rfc5424Line(1, 5, "base-app", "still selected after a failed reload"));
  EXPECT_TRUE(WaitUntil([&] { return AgentGot("still selected after a failed reload"); }));

  ASSERT_TRUE(WriteConfig(l_.config, ConfigWithRules(l_, kAddedRule)));
  ASSERT_TRUE(plugin_.Signal(SIGHUP));
  ASSERT_TRUE(WaitCounter(l_, "configGeneration", generation + 1)) << ReadFile(l_.log);
  EXPECT_EQ(StatsCounter(l_, "reloadsAccepted"), 1);
  AppendLine(Rfc5424Line(1, 5, "base-app", "old rule gone"));
  AppendLine(Rfc5424Line(1, 5, "new-app", "new rule selects"));
  FinishWithInterrupt();
  EXPECT_TRUE(AgentGot("new rule selects"));
  EXPECT_FALSE(AgentGot("old rule gone"));
  const std::string log = ReadFile(l_.log);
  EXPECT_EQ(CountOccurrences(log, "SIGHUP: reloading the configuration"), 2u) << log;
  EXPECT_EQ(CountOccurrences(log, "configuration reloaded from " + l_.config), 1u) << log;
}

TEST_F(Control, RuleEditsTakeEffectOnTheNextLineAndPersist) {
  AppendLine(Rfc5424Line(1, 5, "new-app", "before the rule exists"));
  AppendLine(Rfc5424Line(1, 5, "base-app", "lines so far are matched"));
  ASSERT_TRUE(WaitUntil([&] { return AgentGot("lines so far are matched"); }));
  RunResult r = AgentSend(l_, "add-rule", kAddedRule);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("RULE ADDED"), std::string::npos) << r.out;
  EXPECT_EQ(RulesOnDisk(l_.config), (std::vector<std::string>{Minified(kBaseRule), Minified(kAddedRule)}));

  AppendLine(Rfc5424Line(1, 5, "new-app", "selected by the added rule"));
  ASSERT_TRUE(WaitUntil([&] { return AgentGot("selected by the added rule"); }));
  EXPECT_NE(ReadFile(l_.log).find("Reload event processor"), std::string::npos);

  r = AgentSend(l_, "delete-rule", kAddedRule);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("RULE DELETED"), std::string::npos) << r.out;
  EXPECT_EQ(RulesOnDisk(l_.config), (std::vector<std::string>{Minified(kBaseRule)}));
  AppendLine(Rfc5424Line(1, 5, "new-app", "not selected after delete"));
  AppendLine(Rfc5424Line(1, 5, "base-app", "base rule still selects"));
  FinishWithInterrupt();
  EXPECT_TRUE(AgentGot("base rule still selects"));
  EXPECT_FALSE(AgentGot("not selected after delete"));
  EXPECT_FALSE(AgentGot("before the rule exists"));

  // The written file starts the plugin again, with the same rules.
  const std::string before = ReadFile(l_.config);
  plugin_ = StartPlugin(l_);
  ASSERT_TRUE(plugin_.Running()) << ReadFile(l_.plugin_stdout) << ReadFile(l_.plugin_stderr);
  r = AgentSend(l_, "reload");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(l_.config), before);
}

// The delivery defaults (timeCheck, maxTime, maxMessageLength) are in the
// record in force before the plugin's socket serves its first request, so a
// rule edit at any moment writes them into the file. The edit here waits on
// the socket while start-up is held in the rsyslog restart, and is served
// the moment serving begins.
TEST(StartupEdit, FirstRequestsRuleEditWritesTheDeliveryDefaults) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    TempDir t;
    PluginLayout l(t);
    // The restart goes on only once the test has put its request on the
    // socket (bounded: 30 s).
    const std::string release = t / "release";
    ASSERT_TRUE(WriteFile(l.shim_bin + "/service",
                          "#!/bin/sh\necho \"$*\" >>'" + l.service_calls + "'\ni=0\nuntil [ -e '" + release +
                              "' ]; do i=$((i+1)); [ $i -gt 3000 ] && exit 1; sleep 0.01; done\nexit 0\n",
                          0755));
    ASSERT_TRUE(WriteConfig(l.config, R"({"rSyslogFilePath": ")" + l.syslog_file +
                                          R"(", "shutdownTimeout": "10s", "rules": [)" + kBaseRule + "]}"));
    ASSERT_TRUE(WriteFile(l.syslog_file, ""));
    Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
    // The plugin runs on one CPU (it inherits the affinity of the thread
    // that spawns it): the request that waits is then served before a
    // thread started just then has run, wherever the order of the two
    // depends on the threads' timing.
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    Process plugin = StartPlugin(l);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ReadLines(l.service_calls).empty() || !plugin.Running(); })) << ReadFile(l.log);
    ASSERT_TRUE(Listening(l.plugin_pipe)) << ReadFile(l.plugin_stderr);

    const int fd = DialUnix(l.plugin_pipe);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /eventlog/add_rule HTTP/1.1\r\nHost: localhost\r\nBrackwell-Plugin-Task-Input: " +
                            utils::Base64Encode(kAddedRule) + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(WriteFile(release, ""));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ASSERT_NE(answer.find("RULE ADDED"), std::string::npos) << answer;

    simdjson::dom::parser p;
    simdjson::dom::element doc;
    const std::string text = ReadFile(l.config);
    ASSERT_EQ(p.parse(text).get(doc), simdjson::SUCCESS) << text;
    int64_t time_check = 0, max_time = 0, max_length = 0;
    EXPECT_EQ(doc["timeCheck"].get_int64().get(time_check), simdjson::SUCCESS);
    EXPECT_EQ(doc["maxTime"].get_int64().get(max_time), simdjson::SUCCESS);
    EXPECT_EQ(doc["maxMessageLength"].get_int64().get(max_length), simdjson::SUCCESS);
    EXPECT_EQ(time_check, 1000) << text;
    EXPECT_EQ(max_time, 5) << text;
    EXPECT_EQ(max_length, 10000) << text;
    EXPECT_EQ(RulesOnDisk(l.config), (std::vector<std::string>{Minified(kBaseRule), Minified(kAddedRule)}));
    ASSERT_TRUE(plugin.Signal(SIGINT));
    EXPECT_EQ(plugin.Wait().code, 0);
  }
}

}  // namespace
}  // namespace twk::harness
