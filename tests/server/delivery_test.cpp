/*
 * Runs the delivery code against a recording agent: records enter through sendRequestToAgent or
 * the event queue, and the checks look at report bodies, header keys, the status file and log
 * lines. FakeAgent and ManualTickers swap the dialAgentPipe, exchangeWithAgent and newTicker hooks
 * in their constructors and put the old ones back in their destructors, so a delivery thread has
 * to end before they go. DeliveryTest owns the queues, wait group and log that its EventLogServer
 * points to. A test that calls startClient adds one to the wait group first and stops the client
 * with CancelRun.
 */
#include "src/handler/delivery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <simdjson.h>

#include "lib/utils/utils.h"
#include "src/handler/pipes.h"
#include "tests/server/capture_log.h"
#include "tests/server/test_util.h"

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
  // `ms` becomes nanoseconds, so 59 gives 59,000,000 ns and stays within the same second. The 3600
  // is the zone offset in seconds that the folding test looks for as +01:00.
  m.CreatedAt = utils::Time{1709625600, 0, 3600}.AddNanos(ms * 1'000'000);
  return m;
}

// What the agent was sent, one entry per exchange.
struct Exchanged {
  std::string path, body, broker;
  std::vector<std::string> keys;
};

// Stands in for the agent: dials succeed on a socket pair, exchanges are
// recorded and answered with `status` (or fail with `fail`).
class FakeAgent {
 public:
  FakeAgent() {
    saved_dial_ = dialAgentPipe;
    saved_exchange_ = exchangeWithAgent;
    // The far end is closed at once. The Conn still owns an open descriptor, which is enough
    // because the replaced exchange only checks IsOpen and never reads or writes.
    dialAgentPipe = [](const std::string&, logger::Log&, entity::RunContext&) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return namedpipes::Conn{};
      ::close(sv[1]);
      return namedpipes::Conn(sync::UniqueFd(sv[0]));
    };
    exchangeWithAgent = [this](const std::string& path, const std::string& body,
                               const std::vector<std::string>& keys, namedpipes::Conn& conn,
                               const std::string& broker) -> Result<protocol::Response> {
      EXPECT_TRUE(conn.IsOpen());
      std::lock_guard lk(mu_);
      // Stored before the failure check, so an exchange that fails still counts in Sent() and
      // Count().
      sent_.push_back({path, body, broker, keys});
      if (!fail_.empty()) return MakeError(fail_);
      protocol::Response r = protocol::NewResponse();
      r.Status = status_;
      return r;
    };
  }
  // The hooks are globals shared with later tests; leaving these lambdas in place would let them
  // use a destroyed FakeAgent.
  ~FakeAgent() {
    dialAgentPipe = saved_dial_;
    exchangeWithAgent = saved_exchange_;
  }
  void Answer(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  void Fail(std::string err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  // Returns a copy made under the lock, so a test can inspect it while the delivery thread is
  // still sending.
  std::vector<Exchanged> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Exchanged> sent_;
  int status_ = 200;
  std::string fail_;
  decltype(dialAgentPipe) saved_dial_;
  decltype(exchangeWithAgent) saved_exchange_;
};

// Sum of duplications + 1 over the events of a report body.
int64_t RecordsIn(const std::string& body) {
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(body);
  int64_t n = 0;
  // An event with duplications 3 stands for 4 records: itself and three folded into it.
  auto one = [&](simdjson::dom::element e) { n += int64_t(e["duplications"]) + 1; };
  // A report is either one bare object or an array of objects, depending on how it was sent; both
  // shapes are counted.
  if (doc.is_array()) {
    for (auto e : doc.get_array()) one(e);
  } else {
    one(doc);
  }
  return n;
}

// Members are destroyed in reverse order, so server_, which holds raw pointers to cap_, wg_,
// reload_ and events_, goes before them. A test's own client thread is a local and is joined
// before any of these members.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_path_ = entity::Settings().ConfigPath;
    // The status file is expected in the folder of the config path, so pointing the path into dir_
    // keeps each test's file apart and lets StatusFile() find it.
    entity::Settings().ConfigPath = dir_ / "tarnwick_cfg.json";
    model::EventLogPluginConfig cfg;
    cfg.AgentPath.Data = "/eventlog/data";
    // Only the agent path is set; the timing and length limits stay zero so that startClient has
    // defaults to fill in. The record is const and shared: a test that needs other values copies
    // it and replaces the pointer.
    server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
    server_.Logger = &cap_.log();
    server_.GlobalWait = &wg_;
    server_.PluginToAgentPipe = dir_ / "agent.sock";
    server_.ReloadEventProcCh = &reload_;
    server_.EventCh = &events_;
  }
  void TearDown() override { entity::Settings().ConfigPath = saved_config_path_; }

  std::string StatusFile() const { return dir_ / "tarnwick_status.json"; }

  testing::TempDir dir_;
  testing::ScopedCapture cap_;
  FakeAgent agent_;
  sync::WaitGroup wg_;
  entity::ReloadQueue reload_{entity::kReloadQueueCapacity};
  entity::EventQueue events_{entity::kEventQueueCapacity};
  EventLogServer server_;
  entity::RunContext ctx_{"run-tx"};
  std::string saved_config_path_;
};

TEST(ExtractEventHeaders, FiveKeysPerRecordEachTextOnce) {
  const std::string app = utils::GetChecksum("app");
  auto keys = extractEventHeaders(std::vector<EventLogMessage>{Record("a")});
  // Sorted so that the comparison does not depend on the order in which the keys are returned.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"eventlog_event0", "eventlog_event0_fac1", "eventlog_event0_sev5",
                                            "eventlog_event0_sev5_fac1", "eventlog_event0_sev5_fac1_source" + app}));
  // Same record twice: nothing new. Another severity: three new texts.
  EXPECT_EQ(extractEventHeaders(std::vector<EventLogMessage>{Record("a"), Record("b")}).size(), 5u);
  // Severity 3 adds its own _sev3, _sev3_fac1 and _sev3_fac1_source keys, while the plain event
  // key and the _fac1 key are shared: 5 + 3 = 8. The differing message text plays no part.
  EXPECT_EQ(extractEventHeaders(std::vector<EventLogMessage>{Record("a"), Record("b", 0, 1, 3)}).size(), 8u);
}

struct DefaultsCase {
  const char* name;
  int32_t time_check, max_time, max_len, flush;
  int32_t want_time_check, want_max_time, want_max_len, want_flush;
  bool logged;
};

// Zero means "not set" and is replaced without a log line, while a negative value is also
// corrected but logged. A flush interval of 0 is itself valid and selects folding, which is why -3
// becomes 0 and not some positive default.
const DefaultsCase kDefaults[] = {
    {"ZerosTakeDefaults", 0, 0, 0, 0, 1000, 5, 10000, 0, false},
    {"GivenValuesStay", 2500, 7, 300, 10, 2500, 7, 300, 10, false},
    {"NegativeTimeCheckTakesDefault", -5, 1, 1, 0, 1000, 1, 1, 0, true},
    {"NegativeFlushIntervalSelectsFolding", 1000, 5, 10000, -3, 1000, 5, 10000, 0, true},
};

class DeliveryDefaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(DeliveryDefaults, Apply) {
  const auto& c = GetParam();
  // A capture for this case alone, so that an empty Lines() means applyDeliveryDefaults itself
  // logged nothing.
  testing::ScopedCapture cap;
  model::EventLogPluginConfig cfg;
  cfg.TimeCheck = c.time_check;
  cfg.MaxTime = c.max_time;
  cfg.MaxMessageLength = c.max_len;
  cfg.FlushInterval = c.flush;
  auto out = applyDeliveryDefaults(cfg, cap.log(), "tx");
  EXPECT_EQ(out.TimeCheck, c.want_time_check);
  EXPECT_EQ(out.MaxTime, c.want_max_time);
  EXPECT_EQ(out.MaxMessageLength, c.want_max_len);
  EXPECT_EQ(out.FlushInterval, c.want_flush);
  EXPECT_EQ(!cap.out().Lines().empty(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryDefaults, ::testing::ValuesIn(kDefaults),
                         [](const auto& i) { return std::string(i.param.name); });

struct SendCase {
  const char* name;
  bool single;
  int records;
  int status;          // agent's answer
  // An empty string means the exchange succeeds and `status` is the answer.
  const char* fail;    // exchange error instead of an answer
  bool bad_time;       // a time that cannot be encoded
  bool exchanged;
  bool status_written;
  const char* log_level;
  const char* log_message;
};

// The status file is written only for the 200 answers. A 500 is logged at INFO like a success,
// whereas a failed exchange or a failed encoding is logged at ERROR; the last one stops before
// anything reaches the agent.
const SendCase kSends[] = {
    {"SingleIsOneObject", true, 1, 200, "", false, true, true, "INFO", "agent Core response: 200"},
    {"BatchIsAnArray", false, 2, 200, "", false, true, true, "INFO", "agent Core response: 200"},
    {"RefusedLeavesStatusFile", true, 1, 500, "", false, true, false, "INFO", "agent Core response: 500"},
    {"ExchangeErrorIsLogged", true, 1, 200, "broken pipe", false, true, false, "ERROR",
     "broken pipe failed to get server response"},
    {"UnencodableIsNotSent", true, 1, 200, "", true, false, false, "ERROR",
     "Time.MarshalJSON: year outside of range [0,9999] error while marshaling json"},
};

class SendRequest : public DeliveryTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendRequest, SendsAndRecords) {
  const SendCase& c = GetParam();
  agent_.Answer(c.status);
  if (*c.fail) agent_.Fail(c.fail);
  std::vector<EventLogMessage> records;
  for (int i = 0; i < c.records; ++i) records.push_back(Record("m" + std::to_string(i)));
  // One second past the last one of year 9999. The record's +1 h offset cannot bring it back into
  // range, so encoding fails.
  if (c.bad_time) records[0].CreatedAt.sec = 253402300800LL;  // 10000-01-01

  sendRequestToAgent(server_, ctx_, records, c.single);

  auto sent = agent_.Sent();
  // Fatal on a mismatch, because sent[0] is read below.
  ASSERT_EQ(sent.size(), c.exchanged ? 1u : 0u);
  EXPECT_TRUE(cap_.out().Has(c.log_level, c.log_message)) << ::testing::PrintToString(cap_.out().Lines());
  EXPECT_EQ(std::filesystem::exists(StatusFile()), c.status_written);
  if (!c.exchanged) return;
  const Exchanged& x = sent[0];
  EXPECT_EQ(x.path, "/eventlog/data");
  EXPECT_EQ(x.broker, "/eventLog");
  // The two records of the batch differ only in their message, so their keys coincide and the
  // count stays at five.
  EXPECT_EQ(x.keys.size(), 5u);
  EXPECT_EQ(x.body.front(), c.single ? '{' : '[');
  EXPECT_EQ(x.body.find("recordID"), std::string::npos);
  EXPECT_TRUE(cap_.out().Has("INFO", "send request with events: " + x.body));
}

INSTANTIATE_TEST_SUITE_P(Cases, SendRequest, ::testing::ValuesIn(kSends),
                         [](const auto& i) { return std::string(i.param.name); });

// The record has ID 42, yet lastEvtRecordID is written as null; only the time of the delivery is
// kept.
TEST_F(DeliveryTest, StatusFileHoldsTheDeliveryTime) {
  sendRequestToAgent(server_, ctx_, {Record("a")}, true);
  const std::string status = testing::ReadFile(StatusFile());
  EXPECT_NE(status.find("\"lastSuccessEvent\": \""), std::string::npos) << status;
  EXPECT_NE(status.find("\"lastEvtRecordID\": null"), std::string::npos) << status;
  EXPECT_EQ(status.back(), '\n');
}

// A ticker factory whose tickers the test fires by hand, found by period.
class ManualTickers {
 public:
  // Wait blocks until Tick() queues an entry and then returns true; it returns false when Pop ends
  // without a value. Ticks are queued, so one fired before the delivery loop reaches Wait is not
  // lost.
  class Manual final : public Ticker {
   public:
    bool Wait(const std::stop_token& token) override { return ticks_.Pop(token).has_value(); }
    void Tick() { ticks_.Put(1); }

   private:
    sync::BoundedQueue<int> ticks_{16};
  };

  ManualTickers() {
    saved_ = newTicker;
    // Called by the code under test, possibly on another thread, hence the lock. Ownership goes to
    // the caller and made_ keeps a bare pointer, valid only while the client holds its ticker. A
    // second ticker with the same period would replace the first in the map.
    newTicker = [this](std::chrono::milliseconds period) -> std::unique_ptr<Ticker> {
      auto t = std::make_unique<Manual>();
      std::lock_guard lk(mu_);
      made_[period.count()] = t.get();
      return t;
    };
  }
  ~ManualTickers() { newTicker = saved_; }
  // Polls, since the client may not have created its ticker yet. Returns null if none with this
  // period appears in time, so the caller must check.
  Manual* Get(int64_t period_ms) {
    Manual* t = nullptr;
    testing::WaitFor([&] {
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
  decltype(newTicker) saved_;
};

TEST_F(DeliveryTest, DefaultsArePublishedIntoTheRecordInForce) {
  // The record in force is the same object as server_.Cfg here, the case in which the filled-in
  // copy may take its place. The next test publishes a different object.
  model::InForce().Publish(server_.Cfg);
  // Counted before the thread starts, so that Wait() cannot pass before the client has begun;
  // startClient gives the count back when it ends.
  wg_.Add(1);
  std::jthread task([&] { startClient(server_, ctx_); });
  ASSERT_TRUE(testing::WaitFor([] { return model::InForce().Load()->TimeCheck != 0; }));
  auto in_force = model::InForce().Load();
  EXPECT_EQ(in_force->TimeCheck, 1000);
  EXPECT_EQ(in_force->MaxTime, 5);
  EXPECT_EQ(in_force->MaxMessageLength, 10000);
  EXPECT_EQ(server_.Cfg->TimeCheck, 0);  // the caller's record is never changed
  ctx_.CancelRun();
  task.join();
  wg_.Wait();
  EXPECT_TRUE(cap_.out().Has("DEBUG", "Start client"));
  EXPECT_TRUE(cap_.out().Has("DEBUG", "Finish start client"));
}

TEST_F(DeliveryTest, AReloadedRecordIsNotOverwrittenByDefaults) {
  auto reloaded = std::make_shared<const model::EventLogPluginConfig>();
  model::InForce().Publish(reloaded);
  wg_.Add(1);
  std::jthread task([&] { startClient(server_, ctx_); });
  ASSERT_TRUE(testing::WaitFor([&] { return cap_.out().Has("DEBUG", "Start send events"); }));
  // Compares pointers, not contents: even an equal copy with defaults filled in would fail.
  EXPECT_EQ(model::InForce().Load(), reloaded);
  ctx_.CancelRun();
}

// The whole folding path on the real clock: one record goes out on its own
// within two ticks of one second.
TEST_F(DeliveryTest, FoldingModeSendsALoneRecordOnTheTimer) {
  wg_.Add(1);
  std::jthread task([&] { startClient(server_, ctx_); });
  ASSERT_TRUE(events_.Put(Record("lonely")));
  ASSERT_TRUE(testing::WaitFor([&] { return agent_.Count() == 1; }));
  const std::string body = agent_.Sent()[0].body;
  EXPECT_NE(body.find("\"message\":\"lonely\""), std::string::npos) << body;
  EXPECT_NE(body.find("+01:00"), std::string::npos) << "sent unchanged, not folded: " << body;
  ctx_.CancelRun();
  task.join();
  wg_.Wait();
  // Checked after the client has ended, so this also shows that the final drain does not send the
  // record a second time.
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
  // These tickers are never fired, so whatever arrives at the agent was sent because of the
  // cancellation and not by a timer.
  ManualTickers tickers;
  model::EventLogPluginConfig cfg = *server_.Cfg;
  cfg.FlushInterval = GetParam().flush_interval;
  server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
  constexpr int kRecords = 60;
  // Seven texts repeat in turn (m0 to m3 nine times, m4 to m6 eight times), so neighbours differ
  // while duplicates exist. The total must come to 60 however they are grouped.
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(events_.Put(Record("m" + std::to_string(i % 7), i)));
  ctx_.CancelRun();
  wg_.Add(1);
  // Runs on the test's own thread with the context already cancelled, so it has to drain the queue
  // and return by itself.
  startClient(server_, ctx_);
  wg_.Wait();
  int64_t total = 0;
  for (const auto& x : agent_.Sent()) total += RecordsIn(x.body);
  EXPECT_EQ(total, kRecords);
}

INSTANTIATE_TEST_SUITE_P(Modes, CancelledDelivery, ::testing::Values(ModeCase{"Folding", 0}, ModeCase{"Flush", 10}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DeliveryTest, FlushModeJoinsByEventIdAndSendsAtTheTick) {
  ManualTickers tickers;
  model::EventLogPluginConfig cfg = *server_.Cfg;
  cfg.FlushInterval = 10;
  server_.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
  wg_.Add(1);
  std::jthread task([&] { startClient(server_, ctx_); });
  for (const char* m : {"A", "B", "A; B", "C"}) ASSERT_TRUE(events_.Put(Record(m)));
  ASSERT_TRUE(testing::WaitFor([&] { return events_.Size() == 0; }));
  // The interval is in seconds and the ticker period in milliseconds: 10 becomes 10000.
  ManualTickers::Manual* flush = tickers.Get(10000);
  ASSERT_NE(flush, nullptr);
  flush->Tick();
  ASSERT_TRUE(testing::WaitFor([&] { return agent_.Count() == 1; }));
  const std::string body = agent_.Sent()[0].body;
  simdjson::dom::parser p;
  simdjson::dom::array arr = p.parse(body).get_array();
  ASSERT_EQ(arr.size(), 1u);
  // A and B join to "A; B". The third record equals that joined text and adds nothing to it, and C
  // is appended. Four records in one event give duplications 3.
  EXPECT_EQ(std::string_view(arr.at(0)["message"]), "A; B; C");
  EXPECT_EQ(int64_t(arr.at(0)["duplications"]), 3);
  // An empty batch sends nothing at the next tick.
  flush->Tick();
  ctx_.CancelRun();
  task.join();
  // Read after the join, so it covers both the second tick and the flush at cancellation.
  EXPECT_EQ(agent_.Count(), 1u);
}

}  // namespace
}  // namespace twk::handler
