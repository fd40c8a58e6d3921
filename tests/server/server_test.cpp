/*
 * Runs Process on its own thread over a Unix socket and talks to it as a client would, checking
 * raw HTTP answers, log lines, the exit code and the status file. SetUp builds the config,
 * listener and server before it starts the thread; TearDown cancels, joins, and only then restores
 * the exitProcess hook. The thread reports back through two atomics: returned_ is set once Process
 * has returned, and exit_code_ stays -1 until exitProcess is called.
 */
#include "src/handler/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/utils/utils.h"
#include "src/handler/pipes.h"
#include "tests/server/capture_log.h"
#include "tests/server/test_util.h"

namespace twk::handler {
namespace {

// Runs Process on a real listener in a temporary folder; exitProcess is
// recorded instead of ending the test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook and the config path are saved ahead of the first ASSERT, because TearDown runs even
    // when SetUp fails and would otherwise restore empty values.
    saved_exit_ = exitProcess;
    exitProcess = [this](int code) { exit_code_ = code; };
    saved_config_path_ = entity::Settings().ConfigPath;
    entity::Settings().ConfigPath = dir_ / "tarnwick_cfg.json";
    testing::WriteFile(entity::Settings().ConfigPath, "{\"shutdownTimeout\": \"5s\"}");

    auto loaded = model::ReadConfigFromJSON(entity::Settings().ConfigPath);
    ASSERT_TRUE(loaded.ok());
    cfg_ = std::make_shared<const model::EventLogPluginConfig>(*loaded);
    model::InForce().Publish(cfg_);

    socket_ = dir_ / "plugin.sock";
    auto l = namedpipes::CreatePipe(socket_, {});
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(l).value();

    server_.Cfg = cfg_;
    server_.Logger = &cap_.log();
    // Lets a command handled by the server end the same run that TearDown cancels.
    server_.CancelFunc = [this] { ctx_.CancelRun(); };
    server_.GlobalWait = &wg_;
    server_.AgentToPluginPipe = socket_;
    server_.PluginToAgentPipe = dir_ / "agent.sock";
    server_.ReloadEventProcCh = &reload_;
    server_.EventCh = &events_;
    // Started last: Process uses server_, ctx_ and listener_ from here on, so they must not be
    // assigned afterwards.
    thread_ = std::jthread([this] {
      Process(server_, ctx_, listener_);
      returned_ = true;
    });
  }
  void TearDown() override {
    ctx_.CancelRun();
    // Not joinable if an ASSERT ended SetUp before the thread was started.
    if (thread_.joinable()) thread_.join();
    (void)listener_.Close();
    wg_.Wait();
    // Restored only after the thread and the counted tasks are done; an exitProcess call arriving
    // later would end the whole test program.
    exitProcess = saved_exit_;
    entity::Settings().ConfigPath = saved_config_path_;
  }

  std::string Ask(const std::string& request) { return testing::Exchange(socket_, request); }

  testing::TempDir dir_;
  testing::ScopedCapture cap_{true};
  std::shared_ptr<const model::EventLogPluginConfig> cfg_;
  std::string socket_;
  namedpipes::Listener listener_;
  sync::WaitGroup wg_;
  entity::ReloadQueue reload_{entity::kReloadQueueCapacity};
  entity::EventQueue events_{entity::kEventQueueCapacity};
  entity::RunContext ctx_{"run-tx"};
  EventLogServer server_;
  // The thread writes returned_, and the exit hook writes exit_code_. Both are declared later and
  // so destroyed earlier, which makes the join in TearDown necessary; the jthread destructor would
  // join too late.
  std::jthread thread_;
  std::atomic<bool> returned_{false};
  std::atomic<int> exit_code_{-1};
  decltype(exitProcess) saved_exit_;
  std::string saved_config_path_;
};

struct AnswerCase {
  const char* name;
  std::string request;
  std::vector<std::string> want;  // fragments of the answer, in order
  std::vector<std::pair<std::string, std::string>> logs;  // level, message
};

// googletest uses this for the parameter in its messages, giving the case name instead of a dump
// of the whole struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Must stay above kAnswers, which encodes it while being initialised; within one source file that
// happens in order of definition.
const std::string kRuleJSON = R"({"collector":"syslog","eventDetails":{"source":"app"}})";

// On failure the error text appears twice, in the Brackwell-Plugin-Error-Code header and at the
// start of the body. Paths are matched exactly, so a trailing slash gives 404. An empty log list
// means that the log is not checked for that case.
const AnswerCase kAnswers[] = {
    {"UnknownPathIs404",
     testing::PostRequest("/eventlog/nothing"),
     {"HTTP/1.1 404 Not Found\r\n", "Connection: close\r\n",
      "Brackwell-Plugin-Error-Code: ErrInvalidPluginPath\r\n", "Content-Type: text/plain\r\n", "X-Request-Id: \r\n",
      "\r\nErrInvalidPluginPath"},
     {{"ERROR", "ErrInvalidPluginPath error details"}, {"ERROR", " response failure: status 404"}}},
    {"TrailingSlashDoesNotMatch", testing::PostRequest("/eventlog/config/refresh/"), {"HTTP/1.1 404 Not Found"}, {}},
    {"GarbageIs500", "this is not http\r\n\r\n",
     {"HTTP/1.1 500 Internal Server Error\r\n", "Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\n",
      "X-Request-Id: \r\n", "\r\nErrEventLogMsgListener\n\t\t"},
     {{"ERROR", " response failure: status 500"}}},
    {"CommandErrorIs500WithItsText", testing::PostRequest("/eventlog/add_rule"),
     {"HTTP/1.1 500 Internal Server Error\r\n", "Brackwell-Plugin-Error-Code: taskInput is blank\r\n",
      "\r\n\r\ntaskInput is blank"},
     {{"ERROR", "taskInput is blank error details"}}},
    {"ReloadIsAnswered", testing::PostRequest("/eventlog/config/refresh"),
     {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-Type: text/json\r\n", "X-Request-Id: \r\n",
      "\r\nRELOADED"},
     {}},
    {"GetWorksLikePost", "GET /eventlog/config/refresh HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 200 OK", "RELOADED"},
     {}},
    {"AddRuleFromHeader",
     testing::PostRequest("/eventlog/add_rule", "brackwell-plugin-task-input: " + utils::Base64Encode(kRuleJSON) + "\r\n"),
     {"HTTP/1.1 200 OK", "\r\n\r\nRULE ADDED"},
     {}},
};

class Answers : public ServerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, Answer) {
  const AnswerCase& c = GetParam();
  const std::string answer = Ask(c.request);
  // Each search starts where the previous match ended, which enforces the order. After
  // "X-Request-Id: \r\n" is consumed, the "\r\n" that opens the next fragment has to be a further
  // line break, such as the blank line before the body.
  size_t at = 0;
  for (const auto& w : c.want) {
    size_t found = answer.find(w, at);
    ASSERT_NE(found, std::string::npos) << "missing " << ::testing::PrintToString(w) << " in "
                                        << ::testing::PrintToString(answer);
    at = found + w.size();
  }
  for (const auto& [level, message] : c.logs) {
    EXPECT_TRUE(cap_.out().Has(level, message)) << message << " in " << ::testing::PrintToString(cap_.out().Lines());
  }
  (void)reload_.TryPop();
  // None of these requests may end the process, the failing ones included.
  EXPECT_EQ(exit_code_, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(kAnswers),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ServerTest, EmptyConnectionGetsNothingAndLogsNothing) {
  EXPECT_EQ(Ask(""), "");
  // A second request proves the first connection was finished with.
  EXPECT_NE(Ask(testing::PostRequest("/x")).find("404"), std::string::npos);
  EXPECT_EQ(cap_.out().Count("ERROR", "ErrInvalidPluginPath error details"), 1u);
  size_t errors = 0;
  for (const auto& l : cap_.out().Lines()) errors += l.find(" ERROR ") != std::string::npos;
  // Both belong to the 404 request, which logs its error details and its response failure; the
  // empty connection adds none.
  EXPECT_EQ(errors, 2u) << ::testing::PrintToString(cap_.out().Lines());
}

TEST_F(ServerTest, ConnectionsAreServedOneAfterTheOther) {
  int a = testing::ConnectUnix(socket_);
  int b = testing::ConnectUnix(socket_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The second is written first; it is answered once the first is done.
  testing::SendAll(b, testing::PostRequest("/second"));
  // The connection `a` was made first, so it is served first, although the request on `b` is
  // already waiting in its socket. Reading `a` to its close before `b` follows that order and
  // cannot block on a connection whose turn has not come.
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
  // The exit comes after the answer, so it has to be waited for. Once the code is 0 the status
  // file must already be there, and it is read without further waiting.
  ASSERT_TRUE(testing::WaitFor([&] { return exit_code_ == 0; }));
  const std::string status = testing::ReadFile(dir_ / "tarnwick_status.json");
  EXPECT_NE(status.find("\"lastSuccessEvent\""), std::string::npos) << status;
  // The delivery task had ended before the answer: the shutdown waited for it.
  EXPECT_TRUE(cap_.out().Has("DEBUG", "Finish start client"));
  ASSERT_TRUE(testing::WaitFor([&] { return returned_.load(); }));
}

// With a query string the command still answers STOP NOW and cancels the run, but Process simply
// returns: exitProcess is not called and no status file is written.
TEST_F(ServerTest, ShutdownWithQueryCancelsButDoesNotExitHere) {
  const std::string answer = Ask(testing::PostRequest("/eventlog/shutdown?now=1"));
  EXPECT_NE(answer.find("STOP NOW"), std::string::npos) << answer;
  ASSERT_TRUE(testing::WaitFor([&] { return returned_.load(); }));
  EXPECT_EQ(exit_code_, -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tarnwick_status.json"));
  EXPECT_TRUE(cap_.out().Has("INFO", "server listener has been closed"));
}

TEST_F(ServerTest, CancellationEndsTheWaitForAConnection) {
  // Waits until delivery has started, so that the cancellation meets a running server with no
  // client connected.
  ASSERT_TRUE(testing::WaitFor([&] { return cap_.out().Has("DEBUG", "Start send events"); }));
  ctx_.CancelRun();
  ASSERT_TRUE(testing::WaitFor([&] { return returned_.load(); }));
  EXPECT_TRUE(cap_.out().Has("INFO", "server listener has been closed"));
  // A wait ended by cancellation is a normal close and must not be logged as a failed accept.
  EXPECT_FALSE(cap_.out().Has("ERROR", "error while accepting pipe"));
  // Process has returned, so the tasks it counted must have ended as well.
  EXPECT_EQ(wg_.Count(), 0);
}

}  // namespace
}  // namespace twk::handler
