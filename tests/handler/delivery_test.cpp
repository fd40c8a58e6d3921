#include "src/handler/delivery.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <simdjson.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "lib/runtime/sync/cancel.h"
#include "lib/utils/utils.h"
#include "src/handler/pipes.h"
#include "src/model/position.h"
#include "tests/handler/test_util.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_parts.h"

namespace twk::handler {
namespace {

using eventlog::EventLogMessage;

EventLogMessage Record(std::string msg, int64_t ms = 0, int32_t facility = 1, int32_t severity = 5,
                       std::string source = "app") {
  EventLogMessage m;
  m.Hostname = "host";
  m.Source = std::move(source);
  m.Channel = "user-level messages";
  m.Facility = facility;
  m.Severity = severity;
  m.Message = std::move(msg);
  m.RecordID = 42;  // never reaches the agent
  m.CreatedAt = utils::Time{1709625600, 0, 3600}.AddNanos(ms * 1'000'000);
  return m;
}

// What the agent was sent, one entry per exchange.
struct Exchanged {
  std::string path, body, broker;
  std::vector<std::string> keys;
};

// A scripted answer that is none: the exchange fails.
constexpr int kNoAnswer = -1;

// Stands in for the agent on a run's agent link: dials succeed on a socket
// pair, exchanges are recorded and answered with the scripted answers in
// turn, then with `status` (or fail with `fail`).
class FakeAgent {
 public:
  void Wire(entity::AgentLink& link) {
    link.dialPipe = [this](const std::string&, std::chrono::milliseconds) -> Result<namedpipes::Conn> {
      {
        std::lock_guard lk(mu_);
        ++dials_;
      }
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return MakeError("socketpair failed");
      ::close(sv[1]);
      return namedpipes::Conn(sync::UniqueFd(sv[0]));
    };
    link.exchangeWithAgent = [this](const std::string& path, const std::string& body,
                                    const std::vector<std::string>& keys, namedpipes::Conn& conn,
                                    const std::string& broker) -> Result<protocol::Response> {
      EXPECT_TRUE(conn.IsOpen());
      std::unique_lock lk(mu_);
      ++started_;
      released_.wait(lk, [this] { return !held_; });
      sent_.push_back({path, body, broker, keys});
      last_answer_ = utils::Now();
      int status = status_;
      if (!script_.empty()) {
        status = script_.front();
        script_.erase(script_.begin());
        if (status == kNoAnswer) return MakeError("connection reset by peer");
      } else if (!fail_.empty()) {
        return MakeError(fail_);
      }
      protocol::Response r = protocol::NewResponse();
      r.Status = status;
      return r;
    };
  }
  void Answer(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  // The answers of the next exchanges, in turn: a status, or kNoAnswer.
  void Script(std::vector<int> answers) {
    std::lock_guard lk(mu_);
    script_ = std::move(answers);
  }
  // While held, every exchange waits before it is answered, as with an
  // agent that is slow to answer.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Exchanges begun, answered or not.
  size_t Started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  void Fail(std::string err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  std::vector<Exchanged> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  size_t Dials() const {
    std::lock_guard lk(mu_);
    return dials_;
  }
  // When the latest exchange was answered.
  utils::Time LastAnswer() const {
    std::lock_guard lk(mu_);
    return last_answer_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  size_t started_ = 0;
  std::vector<Exchanged> sent_;
  size_t dials_ = 0;
  utils::Time last_answer_;
  int status_ = 200;
  std::vector<int> script_;
  std::string fail_;
};

// Sum of duplications + 1 over the events of a report body.
int64_t RecordsIn(const std::string& body) {
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(body);
  int64_t n = 0;
  auto one = [&](simdjson::dom::element e) { n += int64_t(e["duplications"]) + 1; };
  if (doc.is_array()) {
    for (auto e : doc.get_array()) one(e);
  } else {
    one(doc);
  }
  return n;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Paths.ConfigPath = dir_ / "tarnwick_cfg.json";
    agent_.Wire(run_.Agent);
    // A report that gets no answer is sent again after the pause between
    // dials, and after its last attempt the process ends: both recorded.
    run_.Agent.pauseBetweenDials = [this](std::chrono::milliseconds d, entity::RunContext&) {
      std::function<void()> hook;
      {
        std::lock_guard lk(hooks_mu_);
        pauses_.push_back(d);
        hook = on_pause_;
      }
      if (hook) hook();
    };
    run_.exitProcess = [this](int code) {
      std::lock_guard lk(hooks_mu_);
      exits_.push_back(code);
    };
    model::EventLogPluginConfig cfg;
    cfg.AgentPath.Data = "/eventlog/data";
    server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
    run_.Paths.PluginToAgentPipe = dir_ / "agent.sock";
  }

  std::string StatusFile() const { return dir_ / "tarnwick_status.json"; }
  std::vector<std::chrono::milliseconds> Pauses() const {
    std::lock_guard lk(hooks_mu_);
    return pauses_;
  }
  std::vector<int> Exits() const {
    std::lock_guard lk(hooks_mu_);
    return exits_;
  }

  mutable std::mutex hooks_mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<int> exits_;
  std::function<void()> on_pause_;  // runs in each pause, set before the send

  testing::TempDir dir_;
  testing::LogCapture cap_;
  FakeAgent agent_;
  testing::RunParts parts_;
  EventLogServer server_;
  entity::RunContext ctx_{"run-tx"};
  model::ConfigStore store_;
  entity::Run run_{
      .Ctx = ctx_, .Log = cap_.Log(), .Config = store_, .Stats = parts_.Stats, .Channels = parts_.Channels()};
};

TEST(ExtractEventHeaders, FiveKeysPerRecordEachTextOnce) {
  const std::string app = utils::GetChecksum("app");
  auto keys = extractEventHeaders(std::vector<EventLogMessage>{Record("a")});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"eventlog_event0", "eventlog_event0_fac1", "eventlog_event0_sev5",
                                            "eventlog_event0_sev5_fac1", "eventlog_event0_sev5_fac1_source" + app}));
  // Same record twice: nothing new. Another severity: three new texts.
  EXPECT_EQ(extractEventHeaders(std::vector<EventLogMessage>{Record("a"), Record("b")}).size(), 5u);
  EXPECT_EQ(extractEventHeaders(std::vector<EventLogMessage>{Record("a"), Record("b", 0, 1, 3)}).size(), 8u);
}

struct DefaultsCase {
  const char* name;
  int32_t time_check, max_time, max_len, flush;
  int32_t want_time_check, want_max_time, want_max_len, want_flush;
  bool logged;
};

const DefaultsCase kDefaults[] = {
    {"ZerosTakeDefaults", 0, 0, 0, 0, 1000, 5, 10000, 0, false},
    {"GivenValuesStay", 2500, 7, 300, 10, 2500, 7, 300, 10, false},
    {"NegativeTimeCheckTakesDefault", -5, 1, 1, 0, 1000, 1, 1, 0, true},
    {"NegativeFlushIntervalSelectsFolding", 1000, 5, 10000, -3, 1000, 5, 10000, 0, true},
};

class DeliveryDefaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(DeliveryDefaults, Apply) {
  const auto& c = GetParam();
  testing::LogCapture cap;
  model::EventLogPluginConfig cfg;
  cfg.TimeCheck = c.time_check;
  cfg.MaxTime = c.max_time;
  cfg.MaxMessageLength = c.max_len;
  cfg.FlushInterval = c.flush;
  auto out = applyDeliveryDefaults(cfg, cap.Log(), "tx");
  EXPECT_EQ(out.TimeCheck, c.want_time_check);
  EXPECT_EQ(out.MaxTime, c.want_max_time);
  EXPECT_EQ(out.MaxMessageLength, c.want_max_len);
  EXPECT_EQ(out.FlushInterval, c.want_flush);
  EXPECT_EQ(!cap.Lines().empty(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryDefaults, ::testing::ValuesIn(kDefaults),
                         [](const auto& i) { return std::string(i.param.name); });

struct SendCase {
  const char* name;
  bool single;
  int records;
  int status;        // agent's answer
  const char* fail;  // exchange error instead of an answer
  bool bad_time;     // a time that cannot be encoded
  size_t exchanges;
  bool status_written;
  const char* log_level;
  const char* log_message;
  SendOutcome outcome;
};

const SendCase kSends[] = {
    {"SingleIsOneObject", true, 1, 200, "", false, 1, true, "INFO", "agent Core response: 200", SendOutcome::kAnswered},
    {"BatchIsAnArray", false, 2, 200, "", false, 1, true, "INFO", "agent Core response: 200", SendOutcome::kAnswered},
    {"RefusedLeavesStatusFile", true, 1, 500, "", false, 1, false, "INFO", "agent Core response: 500",
     SendOutcome::kAnswered},
    // Sent three times in all (see SendAgain below).
    {"ExchangeErrorIsLogged", true, 1, 200, "broken pipe", false, 3, false, "ERROR",
     "broken pipe failed to get server response", SendOutcome::kUnanswered},
    {"UnencodableIsNotSent", true, 1, 200, "", true, 0, false, "ERROR",
     "Time.MarshalJSON: year outside of range [0,9999] error while marshaling json", SendOutcome::kDropped},
};

class SendRequest : public DeliveryTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendRequest, SendsAndRecords) {
  const SendCase& c = GetParam();
  agent_.Answer(c.status);
  if (*c.fail) agent_.Fail(c.fail);
  std::vector<EventLogMessage> records;
  for (int i = 0; i < c.records; ++i) records.push_back(Record("m" + std::to_string(i)));
  if (c.bad_time) records[0].CreatedAt.sec = 253402300800LL;  // 10000-01-01

  EXPECT_EQ(sendRequestToAgent(server_, run_, records, c.single), c.outcome);

  auto sent = agent_.Sent();
  ASSERT_EQ(sent.size(), c.exchanges);
  EXPECT_TRUE(cap_.Has(c.log_level, c.log_message)) << ::testing::PrintToString(cap_.Lines());
  EXPECT_EQ(std::filesystem::exists(StatusFile()), c.status_written);
  if (c.exchanges == 0) return;
  const Exchanged& x = sent[0];
  EXPECT_EQ(x.path, "/eventlog/data");
  EXPECT_EQ(x.broker, "/eventLog");
  EXPECT_EQ(x.keys.size(), 5u);
  EXPECT_EQ(x.body.front(), c.single ? '{' : '[');
  EXPECT_EQ(x.body.find("recordID"), std::string::npos);
  EXPECT_TRUE(cap_.Has("INFO", "send request with events: " + x.body));
}

INSTANTIATE_TEST_SUITE_P(Cases, SendRequest, ::testing::ValuesIn(kSends),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DeliveryTest, StatusFileHoldsTheDeliveryTime) {
  EXPECT_EQ(sendRequestToAgent(server_, run_, {Record("a")}, true), SendOutcome::kAnswered);
  const std::string status = testing::ReadFile(StatusFile());
  EXPECT_NE(status.find("\"lastSuccessEvent\": \""), std::string::npos) << status;
  EXPECT_NE(status.find("\"lastEvtRecordID\": null"), std::string::npos) << status;
  EXPECT_EQ(status.back(), '\n');
}

struct SendAgainCase {
  const char* name;
  std::vector<int> answers;  // the agent's, in turn; kNoAnswer: the exchange fails
  SendOutcome outcome;
  size_t exchanges;
  bool ends_process;  // exit status 0 after the last attempt
  // Records (two in the report, one of them with a duplicate: three) by
  // their end.
  uint64_t delivered, refused, no_answer;
};

const SendAgainCase kSendAgain[] = {
    {"NoAnswerThen200", {kNoAnswer, 200}, SendOutcome::kAnswered, 2, false, 3, 0, 0},
    {"Status503Then200", {503, 200}, SendOutcome::kAnswered, 2, false, 3, 0, 0},
    {"Status429Then200", {429, 200}, SendOutcome::kAnswered, 2, false, 3, 0, 0},
    {"TwiceNoAnswerThen200", {kNoAnswer, 503, 200}, SendOutcome::kAnswered, 3, false, 3, 0, 0},
    {"Status500IsFinal", {500}, SendOutcome::kAnswered, 1, false, 0, 3, 0},
    {"Status404IsFinal", {404}, SendOutcome::kAnswered, 1, false, 0, 3, 0},
    {"NoAnswerThen500", {kNoAnswer, 500}, SendOutcome::kAnswered, 2, false, 0, 3, 0},
    {"ThreeFailuresEndTheProcess", {kNoAnswer, kNoAnswer, kNoAnswer}, SendOutcome::kUnanswered, 3, true, 0, 0, 3},
    {"ThreeRefusalsEndTheProcess", {503, 429, 503}, SendOutcome::kUnanswered, 3, true, 0, 0, 3},
};

void PrintTo(const SendAgainCase& c, std::ostream* os) { *os << c.name; }

class SendAgain : public DeliveryTest, public ::testing::WithParamInterface<SendAgainCase> {};

// A report without an answer (or with a 503 or 429) is sent again, the
// same body and keys on a new connection after the pause between dials,
// until an answer comes; after the third attempt the process ends as after
// the third failed dial. An answer is never followed by another attempt.
TEST_P(SendAgain, UntilAnAnswerOrTheThirdAttempt) {
  const SendAgainCase& c = GetParam();
  model::Counters& stats = parts_.Stats;
  agent_.Script(c.answers);
  EventLogMessage folded = Record("b");
  folded.Duplications = 1;

  EXPECT_EQ(sendRequestToAgent(server_, run_, {Record("a"), folded}, false), c.outcome);

  const auto sent = agent_.Sent();
  ASSERT_EQ(sent.size(), c.exchanges);
  EXPECT_EQ(agent_.Dials(), c.exchanges);  // each attempt on a connection of its own
  for (const Exchanged& x : sent) {
    EXPECT_EQ(x.body, sent[0].body);
    EXPECT_EQ(x.keys, sent[0].keys);
    EXPECT_EQ(x.path, "/eventlog/data");
    EXPECT_EQ(x.broker, "/eventLog");
  }
  EXPECT_EQ(Pauses(), std::vector<std::chrono::milliseconds>(c.exchanges - 1, kDialPause));
  EXPECT_EQ(Exits(), c.ends_process ? std::vector<int>{0} : std::vector<int>{});

  const size_t failures = std::count(c.answers.begin(), c.answers.end(), kNoAnswer);
  EXPECT_EQ(cap_.Count("ERROR", "connection reset by peer failed to get server response"), failures);
  for (size_t attempt = 2; attempt <= c.exchanges; ++attempt) {
    EXPECT_EQ(cap_.Count("INFO", "sending the report again (attempt " + std::to_string(attempt) + " of 3)"), 1u)
        << attempt;
  }
  EXPECT_EQ(cap_.Count("INFO", "send request with events: " + sent[0].body), 1u);
  EXPECT_EQ(cap_.Has("ERROR",
                     "the agent did not answer the report in 3 attempts: the plugin ends (exit status 0) for the "
                     "agent to start it again"),
            c.ends_process)
      << cap_.Text();
  EXPECT_EQ(std::filesystem::exists(StatusFile()), c.delivered > 0);

  const model::CountersSnapshot got = stats.Take(0, 0, 100);
  EXPECT_EQ(got.RequestsSent, c.exchanges);
  EXPECT_EQ(got.RequestsSent, got.Answers200 + got.AnswersOther + got.ExchangeFailures);
  EXPECT_EQ(got.ExchangeFailures, failures);
  EXPECT_EQ(got.ReportsSentAgain, c.exchanges - 1);
  EXPECT_EQ(got.RecordsDelivered, c.delivered);
  EXPECT_EQ(got.RecordsDroppedRefused, c.refused);
  EXPECT_EQ(got.RecordsDroppedNoAnswer, c.no_answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendAgain, ::testing::ValuesIn(kSendAgain),
                         [](const auto& i) { return std::string(i.param.name); });

struct CancelledSendCase {
  const char* name;
  int answer;             // the first attempt's
  bool cancelled_before;  // the run is cancelled before the send
  size_t pauses;          // begun
};

void PrintTo(const CancelledSendCase& c, std::ostream* os) { *os << c.name; }

class CancelledSend : public DeliveryTest, public ::testing::WithParamInterface<CancelledSendCase> {};

// Once the run is cancelled a report without an answer is not sent again,
// whether the cancellation came before the exchange or cut the pause
// short: it stays unanswered and the process goes on to its wind-down.
TEST_P(CancelledSend, IsNotSentAgain) {
  const CancelledSendCase& c = GetParam();
  model::Counters& stats = parts_.Stats;
  agent_.Script({c.answer, 200});
  if (c.cancelled_before) ctx_.CancelRun();
  on_pause_ = [this] { ctx_.CancelRun(); };

  EXPECT_EQ(sendRequestToAgent(server_, run_, {Record("a")}, true), SendOutcome::kUnanswered);

  EXPECT_EQ(agent_.Count(), 1u);
  EXPECT_EQ(Pauses().size(), c.pauses);
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(cap_.Has("INFO", "the run is ending: the report is not sent again")) << cap_.Text();
  EXPECT_FALSE(std::filesystem::exists(StatusFile()));
  const model::CountersSnapshot got = stats.Take(0, 0, 100);
  EXPECT_EQ(got.ReportsSentAgain, 0u);
  EXPECT_EQ(got.RecordsDroppedNoAnswer, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledSend,
                         ::testing::Values(CancelledSendCase{"NoAnswerDuringThePause", kNoAnswer, false, 1},
                                           CancelledSendCase{"Status503DuringThePause", 503, false, 1},
                                           CancelledSendCase{"NoAnswerAfterCancellation", kNoAnswer, true, 0},
                                           CancelledSendCase{"Status429AfterCancellation", 429, true, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

// A ticker factory whose tickers the test fires by hand, found by period.
class ManualTickers {
 public:
  class Manual final : public Ticker {
   public:
    bool Wait(const std::stop_token& token) override { return ticks_.Pop(token).has_value(); }
    void Tick() { ticks_.Put(1); }

   private:
    sync::BoundedQueue<int> ticks_{16};
  };

  explicit ManualTickers(entity::Clock& clock) {
    clock.NewTicker = [this](std::chrono::milliseconds period) -> std::unique_ptr<Ticker> {
      auto t = std::make_unique<Manual>();
      std::lock_guard lk(mu_);
      made_[period.count()] = t.get();
      return t;
    };
  }
  Manual* Get(int64_t period_ms) {
    Manual* t = nullptr;
    testing::WaitUntil([&] {
      std::lock_guard lk(mu_);
      auto it = made_.find(period_ms);
      t = it == made_.end() ? nullptr : it->second;
      return t != nullptr;
    });
    return t;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, Manual*> made_;
};

TEST_F(DeliveryTest, DefaultsArePublishedIntoTheRecordInForce) {
  store_.Publish(server_.Cfg);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  ASSERT_TRUE(testing::WaitUntil([&] { return store_.Load()->TimeCheck != 0; }));
  auto in_force = store_.Load();
  EXPECT_EQ(in_force->TimeCheck, 1000);
  EXPECT_EQ(in_force->MaxTime, 5);
  EXPECT_EQ(in_force->MaxMessageLength, 10000);
  EXPECT_EQ(server_.Cfg->TimeCheck, 0);  // the caller's record is never changed
  ctx_.CancelRun();
  task.join();
  parts_.GlobalWait.Wait();
  EXPECT_TRUE(cap_.Has("DEBUG", "Start client"));
  EXPECT_TRUE(cap_.Has("DEBUG", "Finish start client"));
}

TEST_F(DeliveryTest, AReloadedRecordIsNotOverwrittenByDefaults) {
  auto reloaded = std::make_shared<const model::EventLogPluginConfig>();
  store_.Publish(reloaded);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  ASSERT_TRUE(testing::WaitUntil([&] { return cap_.Has("DEBUG", "Start send events"); }));
  EXPECT_EQ(store_.Load(), reloaded);
  ctx_.CancelRun();
}

// The whole folding path on the real clock: one record goes out on its own
// within two ticks of one second.
TEST_F(DeliveryTest, FoldingModeSendsALoneRecordOnTheTimer) {
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  ASSERT_TRUE(parts_.Events.Put(Record("lonely")));
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 1; }));
  const std::string body = agent_.Sent()[0].body;
  EXPECT_NE(body.find("\"message\":\"lonely\""), std::string::npos) << body;
  EXPECT_NE(body.find("+01:00"), std::string::npos) << "sent unchanged, not folded: " << body;
  ctx_.CancelRun();
  task.join();
  parts_.GlobalWait.Wait();
  EXPECT_EQ(agent_.Count(), 1u);
}

struct ModeCase {
  const char* name;
  int32_t flush_interval;
};

class CancelledDelivery : public DeliveryTest, public ::testing::WithParamInterface<ModeCase> {};

// Every record that reached the queue before cancellation is accounted for
// at the agent: folded ones by their duplications.
TEST_P(CancelledDelivery, ConservesQueuedRecords) {
  ManualTickers tickers(run_.Clock);
  model::EventLogPluginConfig cfg = *server_.Cfg;
  cfg.FlushInterval = GetParam().flush_interval;
  server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(parts_.Events.Put(Record("m" + std::to_string(i % 7), i)));
  ctx_.CancelRun();
  parts_.GlobalWait.Add(1);
  startClient(server_, run_);
  parts_.GlobalWait.Wait();
  int64_t total = 0;
  for (const auto& x : agent_.Sent()) total += RecordsIn(x.body);
  EXPECT_EQ(total, kRecords);
}

INSTANTIATE_TEST_SUITE_P(Modes, CancelledDelivery, ::testing::Values(ModeCase{"Folding", 0}, ModeCase{"Flush", 10}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DeliveryTest, FlushModeJoinsByEventIdAndSendsAtTheTick) {
  ManualTickers tickers(run_.Clock);
  model::EventLogPluginConfig cfg = *server_.Cfg;
  cfg.FlushInterval = 10;
  server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  for (const char* m : {"A", "B", "A; B", "C"}) ASSERT_TRUE(parts_.Events.Put(Record(m)));
  ASSERT_TRUE(testing::WaitUntil([&] { return parts_.Events.Size() == 0; }));
  ManualTickers::Manual* flush = tickers.Get(10000);
  ASSERT_NE(flush, nullptr);
  flush->Tick();
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 1; }));
  const std::string body = agent_.Sent()[0].body;
  simdjson::dom::parser p;
  simdjson::dom::array arr = p.parse(body).get_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(std::string_view(arr.at(0)["message"]), "A; B; C");
  EXPECT_EQ(int64_t(arr.at(0)["duplications"]), 3);
  // An empty batch sends nothing at the next tick.
  flush->Tick();
  ctx_.CancelRun();
  task.join();
  EXPECT_EQ(agent_.Count(), 1u);
}

// ---------------------------------------------------------------- item tests

// Cancels the run when the test body is left, before the task's thread is
// joined (declare it after the thread).
struct CancelOnExit {
  entity::RunContext& ctx;
  ~CancelOnExit() { ctx.CancelRun(); }
};

// A delivery server with the given settings, for the tests below.
void Configure(EventLogServer& server, int32_t flush_interval, int32_t max_message_length = 0) {
  model::EventLogPluginConfig cfg = *server.Cfg;
  cfg.FlushInterval = flush_interval;
  cfg.MaxMessageLength = max_message_length;
  server.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
}

// The events of a report body, object or array, as parsed JSON texts.
struct Event {
  std::string hostname, source, message, origin, created_at;
  int64_t severity = 0, duplications = 0;
};

std::vector<Event> EventsIn(const std::string& body) {
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(body);
  std::vector<Event> out;
  auto one = [&](simdjson::dom::element e) {
    Event ev;
    ev.hostname = std::string(std::string_view(e["hostname"]));
    ev.source = std::string(std::string_view(e["source"]));
    ev.message = std::string(std::string_view(e["message"]));
    ev.created_at = std::string(std::string_view(e["createdAt"]));
    std::string_view origin;
    if (e["originID"].get(origin) == simdjson::SUCCESS) ev.origin = std::string(origin);
    ev.severity = int64_t(e["severity"]);
    ev.duplications = int64_t(e["duplications"]);
    out.push_back(std::move(ev));
  };
  if (doc.is_array()) {
    for (auto e : doc.get_array()) one(e);
  } else {
    one(doc);
  }
  return out;
}

// The reproduction through the whole delivery task: an sshd record
// and a kernel record 0.2 s apart reach the agent as two records, each with
// its own host, source, severity and origin.
TEST_F(DeliveryTest, TwoSourcesAFifthOfASecondApartReachTheAgentApart) {
  EventLogMessage sshd = Record("Accepted password for bob", 0, 4, 5, "sshd");
  sshd.Hostname = "web-1";
  sshd.OriginID = "auth";
  EventLogMessage kernel = Record("Out of memory: Killed process 4242", 200, 0, 2, "kernel");
  kernel.Hostname = "db-7";
  kernel.OriginID = "kern";
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};  // a failed assertion must not leave the task running
  ASSERT_TRUE(parts_.Events.Put(sshd));
  ASSERT_TRUE(parts_.Events.Put(kernel));
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 2; }));
  ctx_.CancelRun();
  task.join();
  ASSERT_EQ(agent_.Count(), 2u);
  std::vector<Event> got;
  for (const auto& x : agent_.Sent()) {
    for (Event& e : EventsIn(x.body)) got.push_back(std::move(e));
  }
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.source > b.source; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hostname, "web-1");
  EXPECT_EQ(got[0].source, "sshd");
  EXPECT_EQ(got[0].severity, 5);
  EXPECT_EQ(got[0].origin, "auth");
  EXPECT_EQ(got[0].message, "Accepted password for bob");
  EXPECT_EQ(got[1].hostname, "db-7");
  EXPECT_EQ(got[1].source, "kernel");
  EXPECT_EQ(got[1].severity, 2);
  EXPECT_EQ(got[1].origin, "kern");
  EXPECT_EQ(got[1].message, "Out of memory: Killed process 4242");
}

// 9999-12-31T23:30:00-01:00: a valid line's time that falls in year 10000
// once in UTC, so it has no JSON form.
utils::Time YearTenThousandInUTC() {
  return utils::Time{utils::DaysFromCivil(9999, 12, 31) * 86400 + 23 * 3600 + 30 * 60 + 3600, 0, -3600};
}

TEST_F(DeliveryTest, UnencodableRecordOpensNoConnection) {
  EventLogMessage bad = Record("m");
  bad.CreatedAt = YearTenThousandInUTC().UTC();
  EXPECT_EQ(sendRequestToAgent(server_, run_, {bad}, true), SendOutcome::kDropped);
  EXPECT_EQ(agent_.Dials(), 0u);
  EXPECT_EQ(agent_.Count(), 0u);
  EXPECT_TRUE(cap_.Has("ERROR", "Time.MarshalJSON: year outside of range [0,9999] error while marshaling json"));
}

TEST_F(DeliveryTest, UnencodableRecordInABatchIsDroppedAlone) {
  EventLogMessage bad = Record("bad");
  bad.CreatedAt = YearTenThousandInUTC().UTC();
  EXPECT_EQ(sendRequestToAgent(server_, run_, {Record("a"), bad, Record("b")}, false), SendOutcome::kAnswered);
  ASSERT_EQ(agent_.Count(), 1u);
  EXPECT_EQ(agent_.Dials(), 1u);
  std::vector<Event> got = EventsIn(agent_.Sent()[0].body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "a");
  EXPECT_EQ(got[1].message, "b");
  EXPECT_EQ(agent_.Sent()[0].keys.size(), 5u);
  EXPECT_TRUE(cap_.Has("ERROR", "Time.MarshalJSON: year outside of range [0,9999] error while marshaling json"));
}

struct BadRecordCase {
  const char* name;
  int32_t flush_interval;
  bool bad_first;
};

class BadRecord : public DeliveryTest, public ::testing::WithParamInterface<BadRecordCase> {};

// A record whose time cannot be encoded is logged and dropped alone: the
// records folded or batched with it still reach the agent, and no
// connection is opened without a body.
TEST_P(BadRecord, IsDroppedAloneAndTakesNothingWithIt) {
  const BadRecordCase& c = GetParam();
  ManualTickers tickers(run_.Clock);
  Configure(server_, c.flush_interval);
  EventLogMessage bad = Record("A", 300);
  bad.CreatedAt = YearTenThousandInUTC();
  std::vector<EventLogMessage> queued = {Record("A", 0), Record("A", 200)};
  queued.insert(c.bad_first ? queued.begin() : queued.end(), bad);
  EventLogMessage other = Record("B", 400);
  other.Hostname = "other-host";
  queued.push_back(other);
  for (const auto& r : queued) ASSERT_TRUE(parts_.Events.Put(r));
  ctx_.CancelRun();
  parts_.GlobalWait.Add(1);
  startClient(server_, run_);
  parts_.GlobalWait.Wait();

  int64_t total = 0;
  for (const auto& x : agent_.Sent()) {
    total += RecordsIn(x.body);
    EXPECT_EQ(x.body.find("9999-"), std::string::npos) << x.body;
  }
  EXPECT_EQ(total, 3);
  EXPECT_EQ(agent_.Dials(), agent_.Count());
  EXPECT_EQ(cap_.Count("ERROR", "Time.MarshalJSON: year outside of range [0,9999] error while marshaling json"), 1u)
      << ::testing::PrintToString(cap_.Lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadRecord,
                         ::testing::Values(BadRecordCase{"FoldingAfterRepeats", 0, false},
                                           BadRecordCase{"FoldingFirst", 0, true},
                                           BadRecordCase{"FlushAfterRepeats", 10, false},
                                           BadRecordCase{"FlushFirst", 10, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Flush mode: an element's joined text obeys MaxMessageLength; the next
// message of the same identity starts a new element.
TEST_F(DeliveryTest, FlushElementObeysMaxMessageLength) {
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10, 100);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};  // a failed assertion must not leave the task running
  std::vector<std::string> msgs;
  for (char c : std::string("uvwxyz")) msgs.push_back(std::string(30, c));  // 30 bytes each
  for (const auto& m : msgs) ASSERT_TRUE(parts_.Events.Put(Record(m)));
  ASSERT_TRUE(testing::WaitUntil([&] { return parts_.Events.Size() == 0; }));
  ManualTickers::Manual* flush = tickers.Get(10000);
  ASSERT_NE(flush, nullptr);
  flush->Tick();
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 1; }));
  ctx_.CancelRun();
  task.join();
  std::vector<Event> got = EventsIn(agent_.Sent().at(0).body);
  // 30 + 2 + 30 + 2 + 30 = 94 bytes; a fourth message would make 126.
  ASSERT_EQ(got.size(), 2u) << agent_.Sent()[0].body;
  EXPECT_EQ(got[0].message, msgs[0] + "; " + msgs[1] + "; " + msgs[2]);
  EXPECT_EQ(got[0].duplications, 2);
  EXPECT_EQ(got[1].message, msgs[3] + "; " + msgs[4] + "; " + msgs[5]);
  EXPECT_EQ(got[1].duplications, 2);
  for (const Event& e : got) EXPECT_LT(e.message.size(), 100u);
}

struct BatchBoundCase {
  const char* name;
  int records;
  size_t message_bytes;
  size_t want_first_elements;  // 0: any, checked by size instead
};

class FlushBatchBound : public DeliveryTest, public ::testing::WithParamInterface<BatchBoundCase> {};

// Flush mode: a batch leaves before its tick once it holds 1,000 elements
// or kMaxBatchJSONBytes of JSON; nothing is lost.
TEST_P(FlushBatchBound, SendsEarly) {
  const BatchBoundCase& c = GetParam();
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};  // a failed assertion must not leave the task running
  for (int i = 0; i < c.records; ++i) {
    std::string msg = std::to_string(i) + ":" + std::string(c.message_bytes, 'x');
    EventLogMessage r = Record(msg, i);
    r.Hostname = "host-" + std::to_string(i);
    ASSERT_TRUE(parts_.Events.Put(r));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() >= 1; }));  // no tick was given
  ASSERT_TRUE(testing::WaitUntil([&] { return parts_.Events.Size() == 0; }));
  ctx_.CancelRun();
  task.join();
  auto sent = agent_.Sent();
  ASSERT_GE(sent.size(), 2u);
  const std::string& first = sent[0].body;
  if (c.want_first_elements) {
    EXPECT_EQ(EventsIn(first).size(), c.want_first_elements);
  } else {
    EXPECT_GE(first.size(), kMaxBatchJSONBytes);
    EXPECT_LT(first.size(), kMaxBatchJSONBytes + c.message_bytes + 1000);
    EXPECT_LT(EventsIn(first).size(), 1000u);
  }
  int64_t total = 0;
  for (const auto& x : sent) {
    total += RecordsIn(x.body);
    EXPECT_LE(EventsIn(x.body).size(), 1000u);
  }
  EXPECT_EQ(total, c.records);
}

INSTANTIATE_TEST_SUITE_P(Bounds, FlushBatchBound,
                         ::testing::Values(BatchBoundCase{"ThousandElements", 1001, 10, 1000},
                                           BatchBoundCase{"JSONSizeBound", 500, 9000, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

// A report on its way to an agent that is slow to answer does not stop the
// delivery task from taking records: the event queue keeps draining, so the
// reading task is not held back by one exchange. Nothing is lost once the
// agent answers.
TEST_F(DeliveryTest, RecordsAreTakenWhileAReportAwaitsItsAnswer) {
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10);
  agent_.Hold();
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};
  auto distinct = [](int i) {
    EventLogMessage r = Record("m" + std::to_string(i), i);
    r.Hostname = "host-" + std::to_string(i);
    return r;
  };
  // A thousand identities fill a batch, which leaves at once and waits for
  // its answer.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(parts_.Events.Put(distinct(i)));
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Started() == 1; }));
  // More than the queue holds: only a delivery task that goes on taking
  // records lets every put through.
  std::atomic<int> put{0};
  std::jthread producer([&] {
    for (int i = 1000; i < 1250; ++i) {
      if (!parts_.Events.Put(distinct(i), ctx_.Token())) return;
      ++put;
    }
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return put == 250 && parts_.Events.Size() == 0; }))
      << put << " put, " << parts_.Events.Size() << " still queued";
  EXPECT_EQ(agent_.Count(), 0u);  // the first report is still unanswered
  agent_.Release();
  ctx_.CancelRun();
  producer.join();
  task.join();
  parts_.GlobalWait.Wait();
  int64_t total = 0;
  for (const auto& x : agent_.Sent()) total += RecordsIn(x.body);
  EXPECT_EQ(total, 1250);
}

// Records that come one at a time while the flush loop naps between takes,
// with ticks in between: every record reaches the agent once, in one
// batch or another, and the records of one message stay in the order they
// came (joined texts are never reordered).
TEST_F(DeliveryTest, FlushModeTrickleWithTicksLosesNothing) {
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10);
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};
  ManualTickers::Manual* flush = tickers.Get(10000);
  ASSERT_NE(flush, nullptr);
  constexpr int kRecords = 500;
  for (int i = 0; i < kRecords; ++i) {
    EventLogMessage r = Record("m" + std::to_string(i));
    r.Hostname = "host-" + std::to_string(i % 3);
    ASSERT_TRUE(parts_.Events.Put(r, ctx_.Token()));
    if (i % 100 == 99) flush->Tick();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return parts_.Events.Size() == 0; }));
  ctx_.CancelRun();
  task.join();
  parts_.GlobalWait.Wait();
  int64_t total = 0;
  std::map<std::string, int> last_seen;  // host -> the last message number seen
  for (const auto& x : agent_.Sent()) {
    total += RecordsIn(x.body);
    for (const Event& e : EventsIn(x.body)) {
      size_t at = 0;
      while (at < e.message.size()) {
        size_t end = e.message.find("; ", at);
        if (end == std::string::npos) end = e.message.size();
        const int n = std::stoi(e.message.substr(at + 1, end - at - 1));
        auto [it, fresh] = last_seen.try_emplace(e.hostname, n);
        if (!fresh) {
          EXPECT_GT(n, it->second) << e.hostname;
          it->second = n;
        }
        at = end + 2;
      }
    }
  }
  EXPECT_EQ(total, kRecords);
}

// How many times a thread of this process has slept and been woken (its
// voluntary context switches).
int64_t ThreadSleeps(pid_t tid) {
  const std::string v =
      testing::ProcStatusField("/proc/self/task/" + std::to_string(tid) + "/status", "voluntary_ctxt_switches");
  return v.empty() ? -1 : std::stoll(v);
}

// Flush mode's records only have to join the batch before the tick: the
// reading task's published batches leave the delivery thread asleep (it
// used to wake, or end a nap, for each), and the tick takes them all.
TEST_F(DeliveryTest, FlushModeSleepsThroughPublishedBatchesUntilTheTick) {
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10);
  std::atomic<pid_t> tid{0};
  parts_.GlobalWait.Add(1);
  std::jthread task([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    startClient(server_, run_);
  });
  CancelOnExit cancel_first{ctx_};
  ManualTickers::Manual* flush = tickers.Get(10000);
  ASSERT_NE(flush, nullptr);
  auto asleep = [&] { return testing::ProcState("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S'; };
  ASSERT_TRUE(testing::WaitUntil(asleep));
  const int64_t before = ThreadSleeps(tid);
  constexpr int kBatches = 40;  // fewer records than wake a sleeping consumer (three quarters of the queue)
  for (int i = 0; i < kBatches; ++i) {
    EventLogMessage r = Record("m" + std::to_string(i));
    ASSERT_TRUE(parts_.Events.PutBatchedFrom(r, ctx_.Token()));
    parts_.Events.Publish();
    ASSERT_TRUE(testing::WaitUntil(asleep));
  }
  EXPECT_LE(ThreadSleeps(tid) - before, 2);
  EXPECT_EQ(agent_.Count(), 0u);
  flush->Tick();
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 1; }));
  EXPECT_EQ(RecordsIn(agent_.Sent()[0].body), kBatches);
}

// A batch near its size bound is sent by the record that reaches it, also
// while published batches wake nobody: the loop asks to be woken about when
// that record is queued, not once three quarters of a queue are.
TEST_F(DeliveryTest, FlushModeBatchNearItsBoundIsSentByTheRecordThatReachesIt) {
  ManualTickers tickers(run_.Clock);
  Configure(server_, 10, 1 << 30);  // one element, its joined text never cut
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};
  // About 2 KB of JSON a record: the bound comes after about 128 records.
  const std::string text(2000, 'x');
  int put = 0;
  auto put_one = [&] {
    EventLogMessage r = Record(text + std::to_string(put++));
    ASSERT_TRUE(parts_.Events.PutBatchedFrom(r, ctx_.Token()));
    parts_.Events.Publish();
  };
  // Three quarters of a queue wake the loop, which takes them and learns
  // what a record brings.
  for (int i = 0; i < 75; ++i) put_one();
  ASSERT_TRUE(testing::WaitUntil([&] { return parts_.Events.Size() == 0; }));
  ASSERT_EQ(agent_.Count(), 0u);
  // Fewer than another three quarters reach the bound.
  for (int i = 0; i < 70; ++i) put_one();
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == 1; }));
  EXPECT_GT(agent_.Sent()[0].body.size(), kMaxBatchJSONBytes - 4096);
  EXPECT_LT(RecordsIn(agent_.Sent()[0].body), put);
}

// The name of the calling thread.
std::string ThisThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// One identity, each record two seconds after the one before: none is
// recent, so each sends the one before it at once, in the order they came.
std::vector<EventLogMessage> EachSendsTheOneBefore(int n) {
  std::vector<EventLogMessage> out;
  for (int i = 0; i < n; ++i) out.push_back(Record("m" + std::to_string(i), int64_t{i} * 2000));
  return out;
}

// On a quiet stream a folded record goes out on the thread that folded it,
// without a hand-over to the sending thread: nothing is queued before it.
TEST_F(DeliveryTest, FoldedRecordOfAQuietStreamIsSentWhereItWasFolded) {
  ManualTickers tickers(run_.Clock);
  std::mutex mu;
  std::vector<std::string> threads;
  auto exchange = run_.Agent.exchangeWithAgent;
  run_.Agent.exchangeWithAgent = [&](const std::string& path, const std::string& body,
                                     const std::vector<std::string>& keys, namedpipes::Conn& conn,
                                     const std::string& broker) {
    {
      std::lock_guard lk(mu);
      threads.push_back(ThisThreadName());
    }
    return exchange(path, body, keys, conn, broker);
  };
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};
  for (EventLogMessage& r : EachSendsTheOneBefore(3)) {
    const size_t before = agent_.Count();
    ASSERT_TRUE(parts_.Events.Put(r));
    if (r.Message != "m0") {
      ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == before + 1; }));
    }
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(threads.size(), 2u);
  for (const std::string& t : threads) EXPECT_NE(t, "twk-send");
}

// Reports leave in the order they were made whichever thread sends them: a
// backlog goes through the sending thread while the agent is slow, and the
// reports made once the queue has drained, which the folding thread may
// send itself, never overtake the ones still queued.
TEST_F(DeliveryTest, ReportsKeepTheirOrderAcrossABacklog) {
  ManualTickers tickers(run_.Clock);
  agent_.Hold();
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};
  const std::vector<EventLogMessage> records = EachSendsTheOneBefore(80);
  std::jthread producer([&] {
    for (const EventLogMessage& r : records) {
      if (!parts_.Events.Put(r, ctx_.Token())) return;
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Started() >= 1; }));
  agent_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() == records.size() - 1; })) << agent_.Count();
  producer.join();
  const std::vector<Exchanged> sent = agent_.Sent();
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::vector<Event> events = EventsIn(sent[i].body);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "m" + std::to_string(i)) << "report " << i;
  }
}

// Counts the writes that replace the status file in a folder: a close after
// writing it in place, or a rename onto its name. Opens are watched only so
// that the kernel does not merge repeated closes into one event.
class StatusWriteCounter {
 public:
  explicit StatusWriteCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_TO);
  }
  ~StatusWriteCounter() { ::close(fd_); }
  size_t Count() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev->len &&
            std::string_view(ev->name) == "tarnwick_status.json") {
          ++count_;
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  size_t count_ = 0;
};

// Reads the status file's "lastSuccessEvent" back as an instant.
utils::Time StatusTime(const std::string& path) {
  const std::string text = testing::ReadFile(path);
  const std::string key = "\"lastSuccessEvent\": \"";
  size_t at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  const std::string when = text.substr(at, text.find('"', at) - at);
  std::tm tm{};
  const char* rest = ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return {};
  utils::Time t{utils::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
                    tm.tm_min * 60 + tm.tm_sec,
                0, 0};
  if (*rest == '.') {
    int64_t ns = 0;
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) ns = ns * 10 + (*rest - '0');
    for (; digits < 9; ++digits) ns *= 10;
    t.nsec = static_cast<int32_t>(ns);
  }
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    std::sscanf(rest + 1, "%d:%d", &hh, &mm);
    const int64_t off = (hh * 3600 + mm * 60) * (*rest == '-' ? -1 : 1);
    t.sec -= off;
  }
  return t;
}

// Each delivery the agent accepts used to rewrite the status file. Writes
// are now made at most once per 250 ms, with the newest time, and once more
// when the task ends with a newer success still unwritten.
TEST_F(DeliveryTest, StatusWritesAreCoalesced) {
  StatusWriteCounter writes(dir_.Path());
  constexpr int kSends = 200;
  const auto started = std::chrono::steady_clock::now();
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel_first{ctx_};  // a failed assertion must not leave the task running
  // Two seconds apart: each record sends the one before it at once.
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(parts_.Events.Put(Record("m" + std::to_string(i), i * 2000)));
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Count() >= kSends - 1; }));
  ctx_.CancelRun();
  task.join();
  parts_.GlobalWait.Wait();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(agent_.Count(), static_cast<size_t>(kSends));
  const size_t n = writes.Count();
  EXPECT_GE(n, 1u);
  // One write per started 250 ms, and the last one on the way out.
  EXPECT_LE(n, static_cast<size_t>(elapsed.count() / 250 + 2)) << n << " writes in " << elapsed.count() << " ms";
  // The newest success is in the file.
  const utils::Time written = StatusTime(StatusFile());
  EXPECT_FALSE(written < agent_.LastAnswer()) << testing::ReadFile(StatusFile());
}

// The scheduling of status writes on its own.
class RecordedWrites {
 public:
  void operator()(const utils::Time& t) {
    std::lock_guard lk(mu_);
    times_.push_back(t);
  }
  std::vector<utils::Time> Times() const {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<utils::Time> times_;
};

utils::Time Second(int64_t s) { return utils::Time{1709625600 + s, 0, 0}; }

TEST(StatusWrites, FirstAtOnceThenNewestOncePerInterval) {
  RecordedWrites rec;
  const auto started = std::chrono::steady_clock::now();
  {
    StatusWrites w(std::chrono::milliseconds(250), std::ref(rec));
    w.Succeeded(Second(1));
    ASSERT_TRUE(testing::WaitUntil([&] { return rec.Times().size() == 1; }));
    for (int i = 2; i <= 100; ++i) w.Succeeded(Second(i));
    // Written without waiting for more successes or for the end.
    ASSERT_TRUE(testing::WaitUntil([&] { return !rec.Times().empty() && rec.Times().back() == Second(100); }));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto times = rec.Times();
  EXPECT_EQ(times.front(), Second(1));
  EXPECT_EQ(times.back(), Second(100));
  EXPECT_LE(times.size(), static_cast<size_t>(elapsed.count() / 250 + 2));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST(StatusWrites, PendingTimeIsWrittenBeforeTheEnd) {
  RecordedWrites rec;
  {
    StatusWrites w(std::chrono::hours(1), std::ref(rec));
    w.Succeeded(Second(1));
    ASSERT_TRUE(testing::WaitUntil([&] { return rec.Times().size() == 1; }));
    w.Succeeded(Second(2));
    w.Succeeded(Second(3));
  }
  EXPECT_EQ(rec.Times(), (std::vector<utils::Time>{Second(1), Second(3)}));
}

TEST(StatusWrites, AnOlderSuccessNeverReplacesANewerOne) {
  RecordedWrites rec;
  {
    StatusWrites w(std::chrono::hours(1), std::ref(rec));
    w.Succeeded(Second(5));
    ASSERT_TRUE(testing::WaitUntil([&] { return rec.Times().size() == 1; }));
    w.Succeeded(Second(3));
  }
  EXPECT_EQ(rec.Times(), (std::vector<utils::Time>{Second(5)}));
}

// A steady stream of successes (here: the next one as soon as the writer
// has gone to sleep) costs one wake-up per write: the successes that come
// while the writer waits out its interval wake nobody, and a writer that has
// just written for a stream sleeps out the next interval instead of waiting
// to be woken by the next success. A quiet writer is woken by a success and
// writes at once, without a timer's wake-up after it.
TEST(StatusWrites, OneWakeUpPerWrite) {
  struct Case {
    const char* name;
    bool stream;  // the next success as soon as the writer sleeps; else once it has written and sleeps
  };
  for (const Case c : {Case{"a steady stream", true}, Case{"lone successes", false}}) {
    RecordedWrites rec;
    constexpr size_t kWrites = 24;
    uint64_t sleeps = 0;
    size_t writes = 0;
    {
      StatusWrites w(std::chrono::milliseconds(40), std::ref(rec));
      int64_t s = 0;
      while (rec.Times().size() < kWrites) {
        const size_t before = rec.Times().size();
        w.Succeeded(Second(++s));
        if (!c.stream) {
          ASSERT_TRUE(testing::WaitUntil([&] { return rec.Times().size() > before && w.Asleep(); })) << c.name;
        }
        // Lone successes come once a whole interval has passed since the
        // write, so that none of them has to wait for the interval.
        const auto written = std::chrono::steady_clock::now();
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
              return w.Asleep() &&
                     (c.stream || std::chrono::steady_clock::now() - written > std::chrono::milliseconds(50));
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1)))
            << c.name;
      }
      sleeps = w.Sleeps();
      writes = rec.Times().size();
    }
    // One sleep per write, and a few more: the wait for the first success,
    // the interval a stream starts with, the sleep after the last, and a
    // spare two for a test thread that did not get a core for a whole
    // interval (the old writer slept twice per write).
    EXPECT_LE(sleeps, writes + 5) << c.name << ": " << sleeps << " sleeps for " << writes << " writes";
  }
}

TEST(StatusWrites, NothingPendingWritesNothing) {
  RecordedWrites rec;
  { StatusWrites w(std::chrono::milliseconds(250), std::ref(rec)); }
  EXPECT_TRUE(rec.Times().empty());
}

// ------------------------------------------------ holds on the read position

struct HoldCase {
  const char* name;
  int32_t flush_interval;
  int status;
};

class DeliveryHolds : public DeliveryTest, public ::testing::WithParamInterface<HoldCase> {};

// Through the whole delivery task: a record folded into an entry or joined
// to a batch element lets go of its hold at once, a record that cannot be
// encoded too; the entry's or element's own hold goes only once the agent
// has answered the report carrying it, whatever the answer.
TEST_P(DeliveryHolds, AreLetGoOfWhenFoldedInDroppedOrAnswered) {
  const HoldCase& c = GetParam();
  ManualTickers tickers(run_.Clock);
  Configure(server_, c.flush_interval);
  model::PositionTracker::Options o;
  o.FilePath = dir_ / "tarnwick_position.json";
  o.FollowedPath = "/var/log/f.log";
  o.Every = std::chrono::hours(1);
  model::FilePosition first;
  first.Generation = 1;
  first.Device = 1;
  first.Inode = 2;
  model::PositionTracker positions(o, first, parts_.Stats);
  server_.Positions = &positions;
  agent_.Answer(c.status);
  agent_.Hold();
  // The record of the i-th line, ten bytes from offset 10 i.
  auto line = [&](int i, EventLogMessage m) {
    model::FilePosition start = first, end = first;
    start.Offset = 10 * static_cast<uint64_t>(i);
    end.Offset = start.Offset + 10;
    m.Hold = positions.Take(start, end);
    return m;
  };
  EventLogMessage unencodable = Record("far future", 300);
  unencodable.CreatedAt = utils::Time{253402300800, 0, 0};  // year 10000
  const EventLogMessage records[] = {
      line(0, Record("A", 0)),       // starts an entry (an element)
      line(1, Record("A", 200)),     // counted into it
      line(2, Record("B", 400)),     // joined to it
      line(3, unencodable),          // dropped
      line(4, Record("K", 500, 2)),  // another identity: an entry of its own
  };
  parts_.GlobalWait.Add(1);
  std::jthread task([&] { startClient(server_, run_); });
  CancelOnExit cancel{ctx_};
  // A failed check leaves the test with the agent answering again, or the
  // final flush would wait for it.
  struct AnswerOnExit {
    FakeAgent& agent;
    ~AnswerOnExit() { agent.Release(); }
  } answer{agent_};
  for (const EventLogMessage& m : records) ASSERT_TRUE(parts_.Events.Put(m));
  ASSERT_TRUE(testing::WaitUntil([&] { return positions.Holding() == 2; })) << positions.Holding();
  EXPECT_EQ(positions.Current().Offset, 0u);
  if (c.flush_interval != 0) {
    ManualTickers::Manual* flush = tickers.Get(int64_t{c.flush_interval} * 1000);
    ASSERT_NE(flush, nullptr);
    flush->Tick();
  } else {
    ctx_.CancelRun();  // the final flush sends both entries
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return agent_.Started() >= 1; }));
  EXPECT_EQ(positions.Holding(), 2u) << "a hold let go of before its answer";
  EXPECT_EQ(positions.Current().Offset, 0u);
  agent_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return positions.Holding() == 0; })) << positions.Holding();
  EXPECT_EQ(positions.Current().Offset, 50u);
  int64_t total = 0;
  for (const auto& x : agent_.Sent()) total += RecordsIn(x.body);
  EXPECT_EQ(total, 4);
  ctx_.CancelRun();
  task.join();
  parts_.GlobalWait.Wait();
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryHolds,
                         ::testing::Values(HoldCase{"Folding200", 0, 200}, HoldCase{"Folding500", 0, 500},
                                           HoldCase{"Flush200", 10, 200}, HoldCase{"Flush500", 10, 500}),
                         [](const auto& i) { return std::string(i.param.name); });

// An agent on a real socket that keeps the bytes of each request as they
// came and answers 200.
class WireAgent {
 public:
  explicit WireAgent(const std::string& path) {
    auto l = namedpipes::CreatePipe(path, {});
    EXPECT_TRUE(l.ok());
    if (l.ok()) listener_ = std::move(l).value();
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_.Accept(cancel_.Fd());
        if (!conn.ok()) return;
        // Kept before the answer, so that a sender that has its answer
        // finds its request here.
        {
          std::lock_guard lk(mu_);
          requests_.push_back(readRequest(*conn));
        }
        (void)conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
  }
  ~WireAgent() {
    cancel_.Cancel();
    thread_.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // The head, and as many body bytes as its Content-Length says.
  static std::string readRequest(namedpipes::Conn& conn) {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t want = at < head_end ? std::stoul(in.substr(at + 16)) : 0;
        if (in.size() >= head_end + 4 + want) return in;
      }
      auto n = conn.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return in;
      in.append(buf, *n);
    }
  }

  namedpipes::Listener listener_;
  sync::Canceller cancel_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// What a report puts on the wire and in the log, byte for byte, for records
// whose texts need every kind of escape and for a folded record with a
// message at the length limit: the request line, the headers in their
// order, the JSON body, and the info line that carries the same body.
TEST_F(DeliveryTest, ReportBytesOnTheWireAndInTheLog) {
  run_.Agent = entity::AgentLink{};  // the real dial and exchange
  WireAgent agent(run_.Paths.PluginToAgentPipe);

  static constexpr char kAwkward[] = "say \"hi\" \\ tab\t nul\0 bell\x07 caf\xc3\xa9 bad\xff del\x7f <a&b>";
  EventLogMessage awkward = Record(std::string(kAwkward, sizeof kAwkward - 1), 0, 1, 5, "app\xc3\xa9");
  awkward.Hostname = "host \"q\"";
  awkward.Duplications = 2;
  std::string joined;
  while (joined.size() < 9800) {
    if (!joined.empty()) joined += "; ";
    joined += "steady w=1797307200123456789 seq=" + std::to_string(joined.size()) +
              " session opened for user service from queue handler";
  }
  EventLogMessage folded = Record(joined, 250);
  folded.Duplications = 68;
  folded.CreatedAt = folded.CreatedAt.UTC();

  const struct Case {
    const char* name;
    EventLogMessage record;
    std::string body;        // as the agent gets it
    std::string source_sum;  // the checksum in the last event key
  } cases[] = {
      {"awkward-texts", awkward,
       "{\"hostname\":\"host \\\"q\\\"\",\"source\":\"app\xc3\xa9\",\"legacySourceName\":\"\","
       "\"channel\":\"user-level messages\",\"facility\":1,\"severity\":5,\"logLevel\":\"\",\"eventID\":0,"
       "\"message\":\"say \\\"hi\\\" \\\\ tab\\t nul\\u0000 bell\\u0007 caf\xc3\xa9 bad\\ufffd del\x7f "
       "\\u003ca\\u0026b\\u003e\",\"xmlView\":\"\",\"createdAt\":\"2024-03-05T09:00:00+01:00\","
       "\"duplications\":2}",
       "eaa1668ecd53eb7ac44c9bf70cd0f5ba"},
      {"folded-10k", folded,
       "{\"hostname\":\"host\",\"source\":\"app\",\"legacySourceName\":\"\",\"channel\":\"user-level messages\","
       "\"facility\":1,\"severity\":5,\"logLevel\":\"\",\"eventID\":0,\"message\":\"" +
           joined + "\",\"xmlView\":\"\",\"createdAt\":\"2024-03-05T08:00:00.25Z\",\"duplications\":68}",
       utils::GetChecksum("app")},
  };
  for (const Case& c : cases) {
    const size_t before = agent.Requests().size();
    cap_.Clear();
    EXPECT_EQ(sendRequestToAgent(server_, run_, {c.record}, true), SendOutcome::kAnswered) << c.name;
    const auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const std::string& wire = requests.back();
    const std::string id_line = "X-Request-Id: ";
    const size_t id_at = wire.find(id_line);
    ASSERT_NE(id_at, std::string::npos) << c.name;
    const std::string id = wire.substr(id_at + id_line.size(), 36);
    const std::string keys = "eventlog_event0_sev5_fac1";
    EXPECT_EQ(wire,
              "POST /eventlog/data HTTP/1.1\r\n"
              "Host: \r\n"
              "User-Agent: longRunningPlugin\r\n"
              "Content-Length: " +
                  std::to_string(c.body.size()) +
                  "\r\n"
                  "Brackwell-Plugin-Broker-Path: /eventLog\r\n"
                  "Brackwell-Plugin-Event-Id: eventlog_event0\r\n"
                  "Brackwell-Plugin-Event-Id: eventlog_event0_fac1\r\n"
                  "Brackwell-Plugin-Event-Id: eventlog_event0_sev5\r\n"
                  "Brackwell-Plugin-Event-Id: eventlog_event0_sev5_fac1\r\n"
                  "Brackwell-Plugin-Event-Id: eventlog_event0_sev5_fac1_source" +
                  c.source_sum +
                  "\r\n"
                  "Brackwell-Plugin-Persist-Data: true\r\n"
                  "X-Request-Id: " +
                  id + "\r\n\r\n" + c.body)
        << c.name;
    // The log line escapes what a reader of the log must not meet raw
    // (here the DEL byte); valid UTF-8 stays as it is.
    std::string logged = "send request with events: " + c.body;
    for (size_t at; (at = logged.find('\x7f')) != std::string::npos;) logged.replace(at, 1, "#177");
    EXPECT_EQ(cap_.Messages("INFO"), (std::vector<std::string>{logged, "agent Core response: 200"})) << c.name;
    EXPECT_EQ(cap_.Count({"send request with events: "}), 1) << c.name;
  }
  // A batch: the keys of both records, each text once, in ascending byte
  // order.
  EXPECT_EQ(sendRequestToAgent(server_, run_, {Record("a", 0, 1, 5, "app"), Record("b", 0, 1, 3, "db")}, false),
            SendOutcome::kAnswered);
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> batch_keys;
  const std::string key_line = "\r\nBrackwell-Plugin-Event-Id: ";
  for (size_t at = 0; (at = requests[2].find(key_line, at)) != std::string::npos;) {
    at += key_line.size();
    batch_keys.push_back(requests[2].substr(at, requests[2].find('\r', at) - at));
  }
  EXPECT_EQ(batch_keys,
            (std::vector<std::string>{
                "eventlog_event0", "eventlog_event0_fac1", "eventlog_event0_sev3", "eventlog_event0_sev3_fac1",
                "eventlog_event0_sev3_fac1_source" + utils::GetChecksum("db"), "eventlog_event0_sev5",
                "eventlog_event0_sev5_fac1", "eventlog_event0_sev5_fac1_source" + utils::GetChecksum("app")}));
  // Every report its own request id.
  EXPECT_NE(requests[0].substr(requests[0].find("X-Request-Id: "), 50),
            requests[1].substr(requests[1].find("X-Request-Id: "), 50));
  EXPECT_NE(requests[1].substr(requests[1].find("X-Request-Id: "), 50),
            requests[2].substr(requests[2].find("X-Request-Id: "), 50));
  EXPECT_TRUE(std::filesystem::exists(StatusFile()));
}

}  // namespace
}  // namespace twk::handler
