// A report the agent did not answer is sent again, through the real plugin
// binary: an agent that reads a report and hangs up, or answers 503 or 429,
// gets the same report again on a new connection after the 3 s pause; an
// answer of 500 is final; after three failed attempts the plugin ends with
// exit status 0; and SIGINT during the pause ends the run at once, without
// another attempt.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector": "syslog", "originID": "retry", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": "1h"}})";
// With no fetch time a fresh start selects only lines newer than itself: a
// line written before a restart is sent again only by a start that resumes
// from the read position. Its lines are stamped a minute ahead, so that the
// first start, which takes its time once its socket already listens,
// selects them whenever they are written.
constexpr const char* kRuleFromTheStart =
    R"({"collector": "syslog", "originID": "retry", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": ""}})";

// What the agent does with one request: hang up after reading it, or
// answer with a status.
constexpr int kHangUp = 0;

// An agent on a unix socket that reads each request whole and then does
// what its script says for that connection, in turn, and answers 200 once
// the script is used up.
class ScriptedAgent {
 public:
  struct Request {
    std::string request_id;
    std::string body;
    int answer = 0;  // kHangUp or the status sent
  };

  ScriptedAgent(const std::string& path, std::vector<int> script) : path_(path), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Serve(c, st);
        ::close(c);
      }
    });
  }
  ~ScriptedAgent() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Requests that hold `text` in their body.
  size_t With(const std::string& text) const {
    size_t n = 0;
    for (const Request& r : Requests()) n += r.body.find(text) != std::string::npos;
    return n;
  }

 private:
  void Serve(int c, const std::stop_token& st) {
    std::string got;
    size_t head_end = std::string::npos, need = 0;
    while (!st.stop_requested()) {
      if (head_end != std::string::npos && got.size() >= head_end + 4 + need) break;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        need = static_cast<size_t>(std::atoll(Header(got.substr(0, head_end), "Content-Length").c_str()));
      }
    }
    if (head_end == std::string::npos) return;
    Request r;
    r.request_id = Header(got.substr(0, head_end), "X-Request-Id");
    r.body = got.substr(head_end + 4, need);
    {
      std::lock_guard lk(mu_);
      r.answer = next_ < script_.size() ? script_[next_++] : 200;
      requests_.push_back(r);
    }
    if (r.answer == kHangUp) return;
    const std::string answer =
        "HTTP/1.1 " + std::to_string(r.answer) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  static std::string Header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<int> script_;
  size_t next_ = 0;
  std::vector<Request> requests_;
  std::jthread thread_;
};

class AgentRetry : public ::testing::Test {
 protected:
  void Start(std::vector<int> script, const char* rule = kRule) {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, R"({"rSyslogFilePath": ")" + l_.syslog_file +
                                           R"(", "shutdownTimeout": "10s", "rules": [)" + rule + "]}"));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_.emplace(l_.agent_pipe, std::move(script));
    ASSERT_TRUE(agent_->Ok());
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  }
  void Append(const std::string& message, const std::string& timestamp = Rfc3339Now()) {
    ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "app", message, timestamp) + "\n"));
  }

  TempDir t_;
  PluginLayout l_{t_};
  std::optional<ScriptedAgent> agent_;
  Process plugin_;
};

struct RetryCase {
  const char* name;
  std::vector<int> script;  // the agent's first answers
  size_t sent;              // times the report reaches the agent
  int64_t delivered, refused;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class SentAgain : public AgentRetry, public ::testing::WithParamInterface<RetryCase> {};

// The report is sent until an answer other than 503 or 429 comes, each
// time with a new request id and the same body; a later report follows it,
// so no attempt can be still to come when the counts are read.
TEST_P(SentAgain, UntilTheAgentAnswers) {
  const RetryCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.script));
  Append("the report");
  ASSERT_TRUE(WaitUntil([&] { return agent_->With("the report") == c.sent; }, seconds(60))) << ReadFile(l_.log);
  Append("the next report");
  ASSERT_TRUE(WaitUntil([&] { return agent_->With("the next report") == 1; }, seconds(60))) << ReadFile(l_.log);

  const auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), c.sent + 1);
  for (size_t i = 0; i < c.sent; ++i) {
    EXPECT_EQ(reqs[i].body, reqs[0].body);
    EXPECT_FALSE(reqs[i].request_id.empty());
    for (size_t j = 0; j < i; ++j) EXPECT_NE(reqs[i].request_id, reqs[j].request_id);
  }
  EXPECT_EQ(StatsCounter(l_, "reportsSentAgain"), static_cast<int64_t>(c.sent - 1));
  EXPECT_EQ(StatsCounter(l_, "requestsSent"), static_cast<int64_t>(c.sent + 1));
  ASSERT_TRUE(WaitCounter(l_, "recordsDelivered", c.delivered + 1));
  EXPECT_EQ(StatsCounter(l_, "recordsDroppedRefused"), c.refused);
  EXPECT_EQ(StatsCounter(l_, "recordsDroppedNoAnswer"), 0);
  const std::string log = ReadFile(l_.log);
  for (size_t attempt = 2; attempt <= c.sent; ++attempt) {
    EXPECT_NE(log.find("sending the report again (attempt " + std::to_string(attempt) + " of 3)"), std::string::npos)
        << log;
  }
  EXPECT_TRUE(plugin_.Running());

  ASSERT_TRUE(plugin_.Signal(SIGINT));
  Exit e = plugin_.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, SentAgain,
                         ::testing::Values(RetryCase{"HangsUpOnce", {kHangUp}, 2, 1, 0},
                                           RetryCase{"Answers503Twice", {503, 503}, 3, 1, 0},
                                           RetryCase{"Answers429Once", {429}, 2, 1, 0},
                                           RetryCase{"HangsUpThenAnswers500", {kHangUp, 500}, 2, 0, 1},
                                           RetryCase{"Answers500", {500}, 1, 0, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// Three attempts without an answer end the plugin as three failed dials
// do: exit status 0, for the agent to start it again, and it says why.
TEST_F(AgentRetry, ThirdFailedAttemptEndsThePluginWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(Start({kHangUp, 503, kHangUp}));
  Append("never answered");
  const auto began = Clock::now();
  Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited) << ReadFile(l_.log);
  EXPECT_EQ(e.code, 0);
  std::printf("three attempts without an answer: the plugin ended after %.3f s\n",
              std::chrono::duration<double>(Clock::now() - began).count());
  EXPECT_EQ(agent_->With("never answered"), 3u);
  const std::string log = ReadFile(l_.log);
  EXPECT_NE(log.find("the agent did not answer the report in 3 attempts: the plugin ends (exit status 0) for the "
                     "agent to start it again"),
            std::string::npos)
      << log;
}

// SIGINT while the plugin waits to send a report again ends the run at
// once: no further attempt, exit status 0.
TEST_F(AgentRetry, InterruptDuringThePauseEndsTheRunWithoutAnotherAttempt) {
  ASSERT_NO_FATAL_FAILURE(Start({kHangUp}));
  Append("hung up on");
  ASSERT_TRUE(WaitCounter(l_, "exchangeFailures", 1)) << ReadFile(l_.log);
  const auto signalled = Clock::now();
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  Exit e = plugin_.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  std::printf("SIGINT during the pause before a report is sent again: ended after %.3f s\n",
              std::chrono::duration<double>(Clock::now() - signalled).count());
  EXPECT_EQ(agent_->With("hung up on"), 1u);
  const std::string log = ReadFile(l_.log);
  EXPECT_NE(log.find("the run is ending: the report is not sent again"), std::string::npos) << log;
}

struct NextStartCase {
  const char* name;
  std::vector<int> script;
  bool interrupt;  // SIGINT after the first failed attempt, else the third ends the plugin
};

void PrintTo(const NextStartCase& c, std::ostream* os) { *os << c.name; }

constexpr std::chrono::seconds kAhead{60};

class NextStart : public AgentRetry, public ::testing::WithParamInterface<NextStartCase> {};

// A report left unanswered, by the exit after the third attempt or by an
// interrupt during the pause, holds the read position back: the next start
// resumes before its line and sends it, once.
TEST_P(NextStart, SendsTheReportLeftUnanswered) {
  const NextStartCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.script, kRuleFromTheStart));
  Append("left unanswered", Rfc3339Now(-kAhead));
  if (c.interrupt) {
    ASSERT_TRUE(WaitCounter(l_, "exchangeFailures", 1)) << ReadFile(l_.log);
    ASSERT_TRUE(plugin_.Signal(SIGINT));
  }
  Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited) << ReadFile(l_.log);
  EXPECT_EQ(e.code, 0);
  const size_t before = agent_->With("left unanswered");
  EXPECT_EQ(before, c.script.size());

  plugin_ = StartPlugin(l_);
  ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  EXPECT_EQ(StatsCounter(l_, "positionResumed"), 1);
  ASSERT_TRUE(WaitUntil([&] { return agent_->With("left unanswered") == before + 1; }, seconds(60)))
      << ReadFile(l_.log);
  Append("after the restart", Rfc3339Now(-kAhead));
  ASSERT_TRUE(WaitUntil([&] { return agent_->With("after the restart") == 1; }, seconds(60))) << ReadFile(l_.log);
  EXPECT_EQ(agent_->With("left unanswered"), before + 1);
  EXPECT_EQ(agent_->Requests().back().answer, 200);
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  e = plugin_.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, NextStart,
                         ::testing::Values(NextStartCase{"AfterTheThirdAttempt", {kHangUp, kHangUp, kHangUp}, false},
                                           NextStartCase{"AfterAnInterruptDuringThePause", {kHangUp}, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace twk::harness
