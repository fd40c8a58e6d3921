#include "src/handler/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/utils.h"
#include "src/handler/control_loop.h"
#include "src/handler/pipes.h"
#include "tests/handler/test_util.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_parts.h"

namespace twk::handler {
namespace {

// Runs Process on a real listener in a temporary folder; the run's
// exitProcess is recorded instead of ending the test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.ControlRequestTimeout = deadline_;
    run_.exitProcess = [this](int code) { exit_code_ = code; };
    run_.Paths.ConfigPath = dir_ / "tarnwick_cfg.json";
    testing::WriteFile(run_.Paths.ConfigPath, "{\"shutdownTimeout\": \"5s\"}");

    auto loaded = model::ReadConfigFromJSON(run_.Paths.ConfigPath, logger::Get());
    ASSERT_TRUE(loaded.ok());
    cfg_ = std::make_shared<const model::EventLogPluginConfig>(*loaded);
    store_.Publish(cfg_);

    socket_ = dir_ / "plugin.sock";
    auto l = namedpipes::CreatePipe(socket_, {});
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(l).value();

    server_.Cfg = cfg_;
    run_.Paths.AgentToPluginPipe = socket_;
    run_.Paths.PluginToAgentPipe = dir_ / "agent.sock";
    thread_ = std::jthread([this] {
      Process(server_, run_, listener_);
      returned_ = true;
    });
  }
  void TearDown() override {
    ctx_.CancelRun();
    if (thread_.joinable()) thread_.join();
    (void)listener_.Close();
    parts_.GlobalWait.Wait();
  }

  std::string Ask(const std::string& request) { return testing::Exchange(socket_, request); }

  testing::TempDir dir_;
  testing::LogCapture cap_{testing::ProcessLog::kCapture};
  std::shared_ptr<const model::EventLogPluginConfig> cfg_;
  std::string socket_;
  namedpipes::Listener listener_;
  testing::RunParts parts_;
  entity::RunContext ctx_{"run-tx"};
  model::ConfigStore store_;
  entity::Run run_{
      .Ctx = ctx_, .Log = cap_.Log(), .Config = store_, .Stats = parts_.Stats, .Channels = parts_.Channels()};
  EventLogServer server_;
  std::jthread thread_;
  std::atomic<bool> returned_{false};
  std::atomic<int> exit_code_{-1};
  // How long a control connection may take for its whole request; set before the server starts.
  std::chrono::milliseconds deadline_{10'000};
};

struct AnswerCase {
  const char* name;
  std::string request;
  std::vector<std::string> want;                          // fragments of the answer, in order
  std::vector<std::pair<std::string, std::string>> logs;  // level, message
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const std::string kRuleJSON = R"({"collector":"syslog","eventDetails":{"source":"app"}})";

const AnswerCase kAnswers[] = {
    {"UnknownPathIs404",
     testing::PostRequest("/eventlog/nothing"),
     {"HTTP/1.1 404 Not Found\r\n", "Connection: close\r\n", "Brackwell-Plugin-Error-Code: ErrInvalidPluginPath\r\n",
      "Content-Type: text/plain\r\n", "X-Request-Id: \r\n", "\r\nErrInvalidPluginPath"},
     {{"ERROR", "ErrInvalidPluginPath error details"}, {"ERROR", " response failure: status 404"}}},
    {"TrailingSlashDoesNotMatch", testing::PostRequest("/eventlog/config/refresh/"), {"HTTP/1.1 404 Not Found"}, {}},
    {"GarbageIs500",
     "this is not http\r\n\r\n",
     {"HTTP/1.1 500 Internal Server Error\r\n", "Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\n",
      "X-Request-Id: \r\n", "\r\nErrEventLogMsgListener\n\t\t"},
     {{"ERROR", " response failure: status 500"}}},
    {"CommandErrorIs500WithItsText",
     testing::PostRequest("/eventlog/add_rule"),
     {"HTTP/1.1 500 Internal Server Error\r\n", "Brackwell-Plugin-Error-Code: taskInput is blank\r\n",
      "\r\n\r\ntaskInput is blank"},
     {{"ERROR", "taskInput is blank error details"}}},
    {"ReloadIsAnswered",
     testing::PostRequest("/eventlog/config/refresh"),
     {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-Type: text/json\r\n", "X-Request-Id: \r\n",
      "\r\nRELOADED"},
     {}},
    {"GetWorksLikePost",
     "GET /eventlog/config/refresh HTTP/1.1\r\nHost: x\r\n\r\n",
     {"HTTP/1.1 200 OK", "RELOADED"},
     {}},
    {"AddRuleFromHeader",
     testing::PostRequest("/eventlog/add_rule",
                          "brackwell-plugin-task-input: " + utils::Base64Encode(kRuleJSON) + "\r\n"),
     {"HTTP/1.1 200 OK", "\r\n\r\nRULE ADDED"},
     {}},
    // A body the command does not need may be cut short or badly framed.
    {"ReloadWithCutBody",
     "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc",
     {"HTTP/1.1 200 OK\r\n", "\r\nRELOADED"},
     {}},
    {"ReloadWithBadChunk",
     "POST /eventlog/config/refresh HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {"HTTP/1.1 200 OK\r\n", "\r\nRELOADED"},
     {}},
    {"AddRuleFromHeaderWithCutBody",
     "POST /eventlog/add_rule HTTP/1.1\r\nBrackwell-Plugin-Task-Input: " + utils::Base64Encode(kRuleJSON) +
         "\r\nContent-Length: 50\r\n\r\nabc",
     {"HTTP/1.1 200 OK", "\r\n\r\nRULE ADDED"},
     {}},
    // Without the header the body is the input: when it cannot be read the
    // command fails with the read error.
    {"AddRuleWithUnreadableBody",
     "POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc",
     {"HTTP/1.1 500 Internal Server Error\r\n", "Brackwell-Plugin-Error-Code: unexpected EOF\r\n",
      "\r\n\r\nunexpected EOF"},
     {{"ERROR", "unexpected EOF error reading task input"}, {"ERROR", "unexpected EOF Response error"}}},
    {"DeleteRuleWithBadChunk",
     "POST /eventlog/delete_rule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {"HTTP/1.1 500 Internal Server Error\r\n", "malformed HTTP message"},
     {{"ERROR", "error reading task input"}}},
    // A target in absolute form routes by its path.
    {"AbsoluteFormTarget",
     "GET http://x/eventlog/config/refresh HTTP/1.1\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n", "\r\nRELOADED"},
     {}},
};

class Answers : public ServerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, Answer) {
  const AnswerCase& c = GetParam();
  const std::string answer = Ask(c.request);
  size_t at = 0;
  for (const auto& w : c.want) {
    size_t found = answer.find(w, at);
    ASSERT_NE(found, std::string::npos) << "missing " << ::testing::PrintToString(w) << " in "
                                        << ::testing::PrintToString(answer);
    at = found + w.size();
  }
  for (const auto& [level, message] : c.logs) {
    EXPECT_TRUE(cap_.Has(level, message)) << message << " in " << ::testing::PrintToString(cap_.Lines());
  }
  (void)parts_.Reload.TryPop();
  EXPECT_EQ(exit_code_, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(kAnswers),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ServerTest, EmptyConnectionGetsNothingAndLogsNothing) {
  EXPECT_EQ(Ask(""), "");
  // A second request proves the first connection was finished with.
  EXPECT_NE(Ask(testing::PostRequest("/x")).find("404"), std::string::npos);
  EXPECT_EQ(cap_.Count("ERROR", "ErrInvalidPluginPath error details"), 1u);
  size_t errors = 0;
  for (const auto& l : cap_.Lines()) errors += l.find(" ERROR ") != std::string::npos;
  EXPECT_EQ(errors, 2u) << ::testing::PrintToString(cap_.Lines());
}

TEST_F(ServerTest, ConnectionsAreServedOneAfterTheOther) {
  int a = testing::ConnectUnix(socket_);
  int b = testing::ConnectUnix(socket_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The second is written first; it is answered once the first is done.
  testing::SendAll(b, testing::PostRequest("/second"));
  testing::SendAll(a, testing::PostRequest("/first"));
  std::string ra = testing::ReadToClose(a), rb = testing::ReadToClose(b);
  ::close(a);
  ::close(b);
  EXPECT_NE(ra.find("404 Not Found"), std::string::npos) << ra;
  EXPECT_NE(rb.find("404 Not Found"), std::string::npos) << rb;
}

TEST_F(ServerTest, ShutdownAnswersThenWritesStatusAndExits) {
  const std::string answer = Ask(testing::PostRequest("/eventlog/shutdown"));
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nSTOP NOW"), std::string::npos) << answer;
  ASSERT_TRUE(testing::WaitUntil([&] { return exit_code_ == 0; }));
  const std::string status = testing::ReadFile(dir_ / "tarnwick_status.json");
  EXPECT_NE(status.find("\"lastSuccessEvent\""), std::string::npos) << status;
  // The delivery task had ended before the answer: the shutdown waited for it.
  EXPECT_TRUE(cap_.Has("DEBUG", "Finish start client"));
  ASSERT_TRUE(testing::WaitUntil([&] { return returned_.load(); }));
}

TEST_F(ServerTest, ShutdownWithQueryCancelsButDoesNotExitHere) {
  const std::string answer = Ask(testing::PostRequest("/eventlog/shutdown?now=1"));
  EXPECT_NE(answer.find("STOP NOW"), std::string::npos) << answer;
  ASSERT_TRUE(testing::WaitUntil([&] { return returned_.load(); }));
  EXPECT_EQ(exit_code_, -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tarnwick_status.json"));
  EXPECT_TRUE(cap_.Has("INFO", "server listener has been closed"));
}

TEST_F(ServerTest, CancellationEndsTheWaitForAConnection) {
  ASSERT_TRUE(testing::WaitUntil([&] { return cap_.Has("DEBUG", "Start send events"); }));
  ctx_.CancelRun();
  ASSERT_TRUE(testing::WaitUntil([&] { return returned_.load(); }));
  EXPECT_TRUE(cap_.Has("INFO", "server listener has been closed"));
  EXPECT_FALSE(cap_.Has("ERROR", "error while accepting pipe"));
  EXPECT_EQ(parts_.GlobalWait.Count(), 0);
}

// A shutdown needs no body: one cut short or badly framed does not stop it.
class ShutdownWithBrokenBody : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutdownWithBrokenBody, IsAnsweredAndExits) {
  const std::string answer = Ask(std::string("POST /eventlog/shutdown HTTP/1.1\r\n") + GetParam());
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nSTOP NOW"), std::string::npos) << answer;
  ASSERT_TRUE(testing::WaitUntil([&] { return exit_code_ == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Bodies, ShutdownWithBrokenBody,
                         ::testing::Values("Content-Length: 50\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
                                           "Transfer-Encoding: chunked\r\n\r\nnot-a-size\r\n"));

// A declared length over the bound is answered from the headers alone: the
// client has not sent (and will not send) the body, nor closed its side.
class OversizedLength : public ServerTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(OversizedLength, IsAnsweredAtOnce) {
  int fd = testing::ConnectUnix(socket_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(
      fd, "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: " + std::to_string(GetParam()) + "\r\n\r\n"));
  const std::string answer = testing::ReadToClose(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("http: message body too large"), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(Lengths, OversizedLength,
                         ::testing::Values(uint64_t{1024 * 1024 + 1}, uint64_t{2} * 1024 * 1024,
                                           uint64_t{20} * 1024 * 1024));

class ShortDeadlineServerTest : public ServerTest {
 protected:
  ShortDeadlineServerTest() { deadline_ = std::chrono::milliseconds(500); }
};

// A peer that connects and then sends nothing, or half a request, is closed
// after the idle time; the request behind it is served.
TEST_F(ShortDeadlineServerTest, SilentPeerDoesNotHoldUpTheNext) {
  for (const std::string& sent : {std::string(), std::string("POST /eventlog/config/re")}) {
    SCOPED_TRACE(sent);
    int silent = testing::ConnectUnix(socket_);
    ASSERT_GE(silent, 0);
    if (!sent.empty()) {
      ASSERT_TRUE(testing::SendAll(silent, sent));
    }
    const std::string answer = Ask(testing::PostRequest("/eventlog/config/refresh"));
    EXPECT_NE(answer.find("RELOADED"), std::string::npos) << answer;
    (void)parts_.Reload.TryPop();
    // The silent peer was closed without an answer.
    EXPECT_EQ(testing::ReadToClose(silent, std::chrono::seconds(5)), "");
    ::close(silent);
  }
  EXPECT_EQ(cap_.Count("ERROR", "closed a control connection that sent no request in time"), 2u)
      << ::testing::PrintToString(cap_.Lines());
  EXPECT_EQ(cap_.Count("ERROR", "response failure"), 0u);
}

// Cancelling the run ends the read of a connection that sends nothing: the
// server returns without waiting for the idle time.
TEST_F(ServerTest, CancellationEndsASilentConnection) {
  int silent = testing::ConnectUnix(socket_);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(testing::SendAll(silent, "POST /eventlog/shutdown HTTP/1.1\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return cap_.Has("DEBUG", "Start send events"); }));
  ctx_.CancelRun();
  EXPECT_TRUE(testing::WaitUntil([&] { return returned_.load(); }, std::chrono::seconds(5)));
  ::close(silent);  // lets the loop go on if it was still reading
}

// Once the loop ends the listener is closed and its socket file gone, so a
// late peer is refused instead of being accepted and dropped.
TEST_F(ServerTest, LoopEndClosesTheListener) {
  ASSERT_TRUE(testing::WaitUntil([&] { return cap_.Has("DEBUG", "Start send events"); }));
  ctx_.CancelRun();
  ASSERT_TRUE(testing::WaitUntil([&] { return returned_.load(); }));
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(listener_.IsOpen());
}

// A peer that keeps sending, a byte at a time, is closed at its deadline all
// the same: the deadline is for the whole request, not for each byte. A
// reload sent meanwhile is answered at once.
TEST_F(ShortDeadlineServerTest, DripperIsClosedAtItsDeadline) {
  int dripper = testing::ConnectUnix(socket_);
  ASSERT_GE(dripper, 0);
  const auto connected = std::chrono::steady_clock::now();
  // Far more bytes than the deadline lets through at one every 50 ms.
  const std::string drip = "POST /eventlog/config/refresh HTTP/1.1\r\nX-Pad: " + std::string(400, 'a');
  std::atomic<size_t> sent{0};
  std::atomic<bool> closed{false};
  std::string got;
  std::chrono::steady_clock::duration closed_after{};
  std::jthread dripping([&] {
    for (char c : drip) {
      if (!testing::SendAll(dripper, std::string(1, c))) break;
      ++sent;
      pollfd p{dripper, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        got = testing::ReadToClose(dripper, std::chrono::seconds(5));
        break;
      }
    }
    closed_after = std::chrono::steady_clock::now() - connected;
    closed = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return sent.load() >= 3; }));
  const std::string answer = Ask(testing::PostRequest("/eventlog/config/refresh"));
  EXPECT_NE(answer.find("RELOADED"), std::string::npos) << answer;
  (void)parts_.Reload.TryPop();
  dripping.join();
  ::close(dripper);
  EXPECT_LT(sent.load(), drip.size()) << "the dripper outlived its deadline";
  EXPECT_EQ(got, "");
  EXPECT_GE(closed_after, deadline_);
  EXPECT_EQ(cap_.Count("ERROR", "closed a control connection that sent no request in time"), 1u);
  EXPECT_EQ(parts_.Stats.Control.ConnectionsTimedOut.Get(), 1u);
  EXPECT_EQ(parts_.Stats.Control.ConnectionsEvicted.Get(), 0u);
}

// Past the bound the connection open longest without a request is closed,
// unanswered, to make room; the newer ones stay and are served.
TEST_F(ServerTest, OldestIdleMakesRoomPastTheBound) {
  std::vector<int> fds;
  for (size_t i = 0; i < ControlLoopSettings{}.MaxConnections; ++i) {
    fds.push_back(testing::ConnectUnix(socket_));
    ASSERT_GE(fds.back(), 0);
  }
  // The start of a request each: none is whole. They are accepted in the
  // order they connected, the reload after them all.
  for (int fd : fds) ASSERT_TRUE(testing::SendAll(fd, "G"));
  const std::string answer = Ask(testing::PostRequest("/eventlog/config/refresh"));
  EXPECT_NE(answer.find("RELOADED"), std::string::npos) << answer;
  (void)parts_.Reload.TryPop();
  // The first is closed, unanswered.
  EXPECT_EQ(testing::ReadToClose(fds[0], std::chrono::seconds(5)), "");
  EXPECT_EQ(parts_.Stats.Control.ConnectionsEvicted.Get(), 1u);
  EXPECT_TRUE(cap_.Has("ERROR", "control connections to make room"));
  // The second is still open: its request, finished now, is answered.
  ASSERT_TRUE(testing::SendAll(fds[1], "ET /eventlog/config/refresh HTTP/1.1\r\n\r\n"));
  const std::string second = testing::ReadToClose(fds[1]);
  EXPECT_NE(second.find("RELOADED"), std::string::npos) << second;
  (void)parts_.Reload.TryPop();
  for (int fd : fds) ::close(fd);
}

// Requests are read side by side and run in the order they came whole: the
// one begun first but finished last is answered last.
TEST_F(ServerTest, RequestsRunInTheOrderTheyCameWhole) {
  int first = testing::ConnectUnix(socket_);
  int second = testing::ConnectUnix(socket_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::string add = testing::PostRequest(
      "/eventlog/add_rule", "Brackwell-Plugin-Task-Input: " + utils::Base64Encode(kRuleJSON) + "\r\n");
  const std::string del = testing::PostRequest(
      "/eventlog/delete_rule", "Brackwell-Plugin-Task-Input: " + utils::Base64Encode(kRuleJSON) + "\r\n");
  // The delete begins first; the add comes whole first. Run in the order
  // begun, the delete would find no rule.
  ASSERT_TRUE(testing::SendAll(first, del.substr(0, 10)));
  ASSERT_TRUE(testing::SendAll(second, add));
  const std::string added = testing::ReadToClose(second);
  EXPECT_NE(added.find("RULE ADDED"), std::string::npos) << added;
  (void)parts_.Reload.TryPop();
  ASSERT_TRUE(testing::SendAll(first, del.substr(10)));
  const std::string deleted = testing::ReadToClose(first);
  EXPECT_NE(deleted.find("RULE DELETED"), std::string::npos) << deleted;
  (void)parts_.Reload.TryPop();
  ::close(first);
  ::close(second);
}

// A request whose head has come but whose body has not is run at its
// deadline with the body's failure: a command that needs no body answers,
// one that needs it fails with the read error.
TEST_F(ShortDeadlineServerTest, StalledBodyRunsAtTheDeadline) {
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", "\r\n\r\nRELOADED"},
      {"POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = testing::ConnectUnix(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, c.request));
    const std::string answer = testing::ReadToClose(fd);
    ::close(fd);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
    (void)parts_.Reload.TryPop();
  }
  EXPECT_EQ(parts_.Stats.Control.ConnectionsTimedOut.Get(), 0u);
}

}  // namespace
}  // namespace twk::handler
