/*
 * Exercises the plugin's side of its talk with the agent: dialling the agent's pipe, one request
 * and answer over it, and opening the plugin's own pipe. Sockets are real and live in a temporary
 * directory, while exits and pauses are only recorded. A test first sets paths, hooks or time-outs
 * on run_, then calls the handler functions and compares what was recorded. The agent is played by
 * in-process threads, one kind that answers and one that stays silent. They listen once
 * constructed, so they are created before anything dials.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "lib/plugin/protocol/http/http.h"
#include "lib/runtime/logger/logger.h"
#include "src/entity/run.h"
#include "src/handler/pipes.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_parts.h"

namespace twk::handler {
namespace {

using testing::TempDir;

// A run of its own whose exits and pauses between dials are recorded
// instead of taken.
class AgentPipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real hook would end the process. This one returns, so the code after an exit still runs
    // and its result can be checked.
    run_.exitProcess = [this](int code) { exits_.push_back(code); };
    // Returns at once, so a case with several failed dials costs no waiting time. The requested
    // lengths are kept in order.
    run_.Agent.pauseBetweenDials = [this](std::chrono::milliseconds d, entity::RunContext&) { pauses_.push_back(d); };
  }

  std::vector<int> exits_;
  std::vector<std::chrono::milliseconds> pauses_;
  TempDir dir_;
  entity::RunContext ctx_{"run-tx"};
  model::ConfigStore store_;
  testing::RunParts parts_;
  // Stays below ctx_, store_ and parts_: members are initialised in the order of their
  // declaration, and this initialiser uses all three.
  entity::Run run_{
      .Ctx = ctx_, .Log = logger::Get(), .Config = store_, .Stats = parts_.Stats, .Channels = parts_.Channels()};
};

struct DialCase {
  const char* name;
  // From kDialAttempts upwards the agent is never reached.
  int failures;  // dials that fail before the agent answers
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class DialAgentPipeTest : public AgentPipesTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialAgentPipeTest, ThreeAttemptsThreeSecondsApartThenExitZero) {
  const int failures = GetParam().failures;
  const std::string sock = dir_ / "agent.sock";
  // Nobody accepts on this listener. A connection to a listening socket completes while it waits
  // in the queue, so a successful dial needs no agent thread.
  auto agent = namedpipes::CreatePipe(sock, {});
  ASSERT_TRUE(agent.ok());
  int dials = 0;
  std::vector<std::chrono::milliseconds> timeouts;
  run_.Agent.dialPipe = [&](const std::string& path, std::chrono::milliseconds timeout) -> Result<namedpipes::Conn> {
    timeouts.push_back(timeout);
    // The count is compared before it is raised: with failures = 2, dials 0 and 1 go to a path
    // where nothing listens and the third goes to the real one. The error is therefore a genuine
    // one that names nobody.sock, which the end of the test looks for in the log.
    if (dials++ < failures) return namedpipes::DialPipe(dir_ / "nobody.sock", timeout);
    return namedpipes::DialPipe(path, timeout);
  };
  testing::LogCapture log{logger::Get()};
  namedpipes::Conn c = dialAgentPipe(run_, sock);

  // With failures = 1, one dial fails, two are made and one pause is taken. With failures = 3, all
  // three fail, no fourth is made, and only two pauses are taken because none follows the last
  // attempt.
  const int failed = std::min(failures, kDialAttempts);
  EXPECT_EQ(dials, std::min(failures + 1, kDialAttempts));
  EXPECT_EQ(log.Count("ERROR", "error dialing pipe"), static_cast<size_t>(failed)) << log.Text();
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(std::min(failed, kDialAttempts - 1), kDialPause));
  for (auto t : timeouts) EXPECT_EQ(t, std::chrono::seconds(60));
  if (failures >= kDialAttempts) {
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_FALSE(c.IsOpen());
  } else {
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(c.IsOpen());
  }
  // Every failure record carries the run's transaction id and the dial error.
  if (failed > 0) {
    EXPECT_NE(log.Text().find("run-tx"), std::string::npos);
    EXPECT_NE(log.Text().find("nobody.sock"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DialAgentPipeTest,
                         ::testing::Values(DialCase{"FirstTry", 0}, DialCase{"SecondTry", 1}, DialCase{"ThirdTry", 2},
                                           DialCase{"NeverListening", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent: reads one request per connection and answers 200 with "ok".
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& path) {
    // The listener exists before the thread starts, so a dial right after construction finds it.
    // ASSERT cannot be used in a constructor, hence EXPECT plus the check before the value is
    // taken.
    auto l = namedpipes::CreatePipe(path, {});
    EXPECT_TRUE(l.ok());
    if (l.ok()) listener_ = std::move(l).value();
    thread_ = std::jthread([this] {
      for (;;) {
        // Waits for a connection or for the canceller, whichever comes first. A failed accept is
        // the loop's one way out.
        auto conn = listener_.Accept(cancel_.Fd());
        if (!conn.ok()) return;
        auto srv = protocol::http::GetServer(*conn);
        auto req = srv.ReceiveRequest();
        // The body is read before the request is recorded, so Requests() shows complete requests.
        // A failed read drops this connection and the loop accepts the next.
        if (!req.ok() || !req->ReadBody().ok()) continue;
        {
          // Recorded before the answer is sent: a client that has its answer can count on finding
          // its request in Requests(). The tests that check exact counts rely on this order.
          std::lock_guard lk(mu_);
          requests_.push_back(*req);
        }
        protocol::Response r = protocol::NewResponse();
        r.Body = "ok";
        (void)srv.SendResponse(r);
      }
    });
  }
  ~FakeAgent() {
    // Must come before the join, which would otherwise wait forever for a thread blocked in
    // Accept. The loop does not watch the jthread's stop token.
    cancel_.Cancel();
    thread_.join();
  }
  std::vector<protocol::Request> Requests() {
    // Hands out a copy made under the lock, so callers can examine it while the thread goes on
    // recording.
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  namedpipes::Listener listener_;
  sync::Canceller cancel_;
  std::mutex mu_;
  std::vector<protocol::Request> requests_;
  std::jthread thread_;
};

TEST_F(AgentPipesTest, ExchangeSendsThePluginHeaders) {
  const std::string sock = dir_ / "agent.sock";
  FakeAgent agent(sock);
  // The empty list checks that no event id header is sent at all, the other that each key gets its
  // own value in the given order.
  const std::vector<std::vector<std::string>> key_lists = {{}, {"k1", "k2"}};
  for (const auto& keys : key_lists) {
    auto conn = namedpipes::DialPipe(sock, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    // The caller's step between request and answer runs once, with the
    // whole request already readable by the agent.
    const size_t before = agent.Requests().size();
    int sent = 0;
    bool agent_had_it = false;
    auto resp = exchangeWithAgent("/eventlog/data", "[{}]", keys, *conn, "/eventLog", [&] {
      ++sent;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The agent records a request after reading its whole body, so seeing the count rise here
      // proves that the request was sent before this step ran. If it were sent afterwards, the
      // loop would give up after ten seconds and leave agent_had_it false.
      while (!(agent_had_it = agent.Requests().size() > before) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(agent_had_it);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "ok");
    EXPECT_FALSE(conn->Close());
  }
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& h = reqs[i].Headers;
    EXPECT_EQ(reqs[i].Path, "/eventlog/data");
    EXPECT_EQ(reqs[i].Body, "[{}]");
    // Comparing the whole list also fails if the header is sent twice.
    EXPECT_EQ(h.GetKeyValues("User-Agent"), std::vector<std::string>{"longRunningPlugin"});
    EXPECT_EQ(h.GetKeyValues("Brackwell-Plugin-Broker-Path"), std::vector<std::string>{"/eventLog"});
    EXPECT_EQ(h.GetKeyValues("Brackwell-Plugin-Persist-Data"), std::vector<std::string>{"true"});
    EXPECT_EQ(h.GetKeyValues("Brackwell-Plugin-Event-Id"), key_lists[i]);
    EXPECT_EQ(h.GetKeyValue("X-Request-Id").size(), 36u);
  }
  // The id belongs to the single exchange, not to the run.
  EXPECT_NE(reqs[0].Headers.GetKeyValue("X-Request-Id"), reqs[1].Headers.GetKeyValue("X-Request-Id"));
}

// An agent that accepts connections and then neither reads nor answers.
class SilentAgent {
 public:
  explicit SilentAgent(const std::string& path) {
    auto l = namedpipes::CreatePipe(path, {});
    EXPECT_TRUE(l.ok());
    if (l.ok()) listener_ = std::move(l).value();
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_.Accept(cancel_.Fd());
        if (!conn.ok()) return;
        std::lock_guard lk(mu_);
        // Held until the agent is destroyed, so that the client runs into its own time limit and
        // not into a closed connection.
        held_.push_back(std::move(conn).value());
      }
    });
  }
  ~SilentAgent() {
    cancel_.Cancel();
    thread_.join();
  }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  namedpipes::Listener listener_;
  sync::Canceller cancel_;
  std::mutex mu_;
  std::vector<namedpipes::Conn> held_;
  std::jthread thread_;
};

// The tests shorten the agent's time-outs of their run.
class AgentTimeoutTest : public AgentPipesTest {
 protected:
  // Dials anew for each call. exchangeWithAgent is not given the run, so the run's time-outs and
  // cancellation reach it through the connection; a test has to set the time-outs before calling
  // this.
  Result<protocol::Response> Send(const std::string& body = "[{}]") {
    namedpipes::Conn conn = dialAgentPipe(run_, sock_);
    EXPECT_TRUE(conn.IsOpen());
    return exchangeWithAgent("/eventlog/data", body, {}, conn, "/eventLog");
  }
  static double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::string sock_ = dir_ / "agent.sock";
};

// An agent that takes the request and never answers fails the exchange
// after the idle time, for a short body (the read waits) and for one larger
// than the socket buffers (the write waits).
TEST_F(AgentTimeoutTest, SilentAgentFailsTheExchangeAfterTheIdleTime) {
  run_.Agent.Timeouts.Idle = std::chrono::milliseconds(300);
  SilentAgent agent(sock_);
  for (size_t size : {size_t{4}, size_t{8} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    auto start = std::chrono::steady_clock::now();
    auto resp = Send(std::string(size, 'x'));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(namedpipes::IsTimedOut(resp.error())) << resp.error().Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, run_.Agent.Timeouts.Idle);
  }
}

// The run's cancellation ends an exchange in flight (after the short grace
// that lets a live agent finish), and once the agent has used up that grace
// a later exchange of the wind-down fails at once instead of waiting again.
TEST_F(AgentTimeoutTest, CancellationEndsTheExchangeWithASilentAgent) {
  // Far above the 30 second bound checked below, so an exchange that ends within it was not ended
  // by the idle time.
  run_.Agent.Timeouts.Idle = std::chrono::milliseconds(60'000);
  run_.Agent.Timeouts.AfterCancel = std::chrono::milliseconds(200);
  SilentAgent agent(sock_);
  // Taken here because the canceller thread has to watch this thread, not itself.
  const pid_t sender = ::gettid();
  std::jthread canceller([&] {
    // The exchange is under way: the agent holds the connection, and the
    // sending thread sleeps waiting for the answer.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          // Both conditions are needed: the connection may be accepted while the request is still
          // being written, and a sleeping thread alone could be waiting elsewhere.
          return agent.Accepted() > 0 &&
                 testing::ProcState("/proc/self/task/" + std::to_string(sender) + "/stat") == 'S';
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)));
    // Runs even if the wait above failed, otherwise the exchange would last for the whole idle
    // time.
    ctx_.CancelRun();
  });
  auto start = std::chrono::steady_clock::now();
  auto first = Send();
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(namedpipes::IsCancelled(first.error())) << first.error().Text();
  EXPECT_LT(took, 30.0);

  start = std::chrono::steady_clock::now();
  auto second = Send();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(namedpipes::IsCancelled(second.error())) << second.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, run_.Agent.Timeouts.AfterCancel);
}

// The final flush runs after the cancellation: an agent that answers still
// gets every request and its answers are read.
TEST_F(AgentTimeoutTest, LiveAgentIsStillServedAfterCancellation) {
  run_.Agent.Timeouts.AfterCancel = std::chrono::milliseconds(2'000);
  FakeAgent agent(sock_);
  // Cancelled before the first dial, so all twenty exchanges, dials included, take place in a
  // cancelled run.
  ctx_.CancelRun();
  for (int i = 0; i < 20; ++i) {
    auto resp = Send();
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
  }
  EXPECT_EQ(agent.Requests().size(), 20u);
}

TEST_F(AgentPipesTest, ExchangeReturnsTheWriteErrorAndReadsNothing) {
  // Never opened, so the write fails without any agent.
  namedpipes::Conn closed;
  int sent = 0;
  auto resp = exchangeWithAgent("/eventlog/data", "x", {}, closed, "/eventLog", [&] { ++sent; });
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(sent, 1);  // the caller's step (its log line) still comes before the failure
  // Building the request accepts a path without a leading slash; it is refused when the request is
  // serialized.
  auto invalid = NewAgentRequest("no slash", "x", {}, "/eventLog");
  EXPECT_FALSE(protocol::http::SerializeRequest(invalid).ok());
}

TEST_F(AgentPipesTest, PluginPipeFailureIsReportedToTheAgentThenExitTwo) {
  // The directory does not exist, so creating the pipe fails with the system error expected below.
  run_.Paths.AgentToPluginPipe = dir_ / "missing-dir/plugin.sock";
  run_.Paths.PluginToAgentPipe = dir_ / "agent.sock";
  model::EventLogPluginConfig cfg;
  cfg.AgentPath.Data = "/eventlog/data";
  FakeAgent agent(run_.Paths.PluginToAgentPipe);
  testing::LogCapture log{logger::Get()};
  ::testing::internal::CaptureStderr();
  namedpipes::Listener l = connectAgentToPluginPipe(run_, cfg);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(l.IsOpen());
  EXPECT_EQ(exits_, std::vector<int>{2});
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/eventlog/data");
  // The report goes to the configured data path, and this header is what sets it apart from event
  // data.
  EXPECT_EQ(reqs[0].Headers.GetKeyValue("Brackwell-Plugin-Broker-Path"), "/errors");
  EXPECT_FALSE(reqs[0].Headers.Has("Brackwell-Plugin-Event-Id"));
  ASSERT_TRUE(reqs[0].Body);
  EXPECT_NE(reqs[0].Body->find("No such file or directory"), std::string::npos) << *reqs[0].Body;
  EXPECT_EQ(err, *reqs[0].Body + "\n");
  EXPECT_EQ(log.Count("ERROR", "Error while creating pipe"), 1u) << log.Text();
  EXPECT_NE(log.Text().find("sent error to agent: "), std::string::npos) << log.Text();
}

TEST_F(AgentPipesTest, PluginPipeFailureWithoutAgentStillExitsTwo) {
  run_.Paths.AgentToPluginPipe = dir_ / "missing-dir/plugin.sock";
  run_.Paths.PluginToAgentPipe = dir_ / "nobody.sock";
  testing::LogCapture log{logger::Get()};
  int dials = 0;
  // Counts and passes the dial on, so the failure comes from the real dialler.
  run_.Agent.dialPipe = [&](const std::string& p, std::chrono::milliseconds t) {
    ++dials;
    return namedpipes::DialPipe(p, t);
  };
  ::testing::internal::CaptureStderr();
  (void)connectAgentToPluginPipe(run_, model::EventLogPluginConfig{});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exits_, std::vector<int>{2});
  EXPECT_EQ(dials, 1) << "the report is tried once, never retried";
  EXPECT_NE(err.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(log.Text().find("sent error to agent"), std::string::npos);
}

TEST_F(AgentPipesTest, PluginPipeOpensWithTheConfiguredProtection) {
  for (bool secure : {false, true}) {
    run_.Paths.AgentToPluginPipe = dir_ / "plugin.sock";
    // An ordinary file occupies the path, and the temporary stream closes it within this
    // statement. Binding a socket to an existing path fails, so the S_ISSOCK check below shows
    // that the file was replaced.
    std::ofstream(run_.Paths.AgentToPluginPipe) << "stale";
    model::EventLogPluginConfig cfg;
    cfg.EnableSecDescOnNamedPipe = secure;
    namedpipes::Listener l = connectAgentToPluginPipe(run_, cfg);
    ASSERT_TRUE(l.IsOpen());
    EXPECT_TRUE(exits_.empty());
    struct stat st {};
    ASSERT_EQ(::stat(run_.Paths.AgentToPluginPipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (secure) {
      // The mask leaves the permission bits: reading and writing for the owner alone. Without the
      // option the mode is left unchecked.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(l.Close());
  }
}

}  // namespace
}  // namespace twk::handler
