#include "src/handler/folding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/server/capture_log.h"

namespace twk::handler {
namespace {

using eventlog::EventLogMessage;

// 2024-03-05T10:00:00+02:00: an offset other than zero shows which sends
// convert the time to UTC and which keep the record as it came.
constexpr int64_t kBaseSec = 1709625600;
constexpr int32_t kOffset = 7200;

utils::Time At(int64_t ms) {
  utils::Time t{kBaseSec, 0, kOffset};
  return t.AddNanos(ms * 1'000'000);
}

EventLogMessage Record(const std::string& msg, int64_t ms, int32_t event_id = 0) {
  EventLogMessage m;
  m.Hostname = "host";
  m.Source = "app-" + msg.substr(0, 8);  // tells which record stands for an entry
  m.Message = msg;
  m.CreatedAt = At(ms);
  m.EventID = event_id;
  m.Facility = 1;
  m.Severity = 5;
  return m;
}

struct Sent {
  std::string message;
  int32_t duplications;
  int64_t ms;      // time of the sent record, relative to the base
  bool utc;        // offset 0 (folded) or the record's own offset
  std::string source;
};

enum class Op { kAdd, kTicks, kFlush, kExpectSent, kExpectEntry };

struct Step {
  Op op;
  std::string msg;  // kAdd: the message; kExpectEntry: the joined messages
  int64_t n = 0;    // kAdd: time in ms; kTicks: count; kExpectSent: sends so far; kExpectEntry: duplications
};

struct FoldCase {
  const char* name;
  FoldingSettings settings;
  std::vector<Step> steps;
  std::vector<Sent> sent;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

Step Add(std::string msg, int64_t ms) { return {Op::kAdd, std::move(msg), ms}; }
Step Ticks(int64_t n) { return {Op::kTicks, "", n}; }
Step Flush() { return {Op::kFlush, "", 0}; }
Step SentSoFar(int64_t n) { return {Op::kExpectSent, "", n}; }
Step EntryIs(std::string joined, int64_t dups) { return {Op::kExpectEntry, std::move(joined), dups}; }

const std::string kA4994 = Repeat('a', 4994);
const std::string kB4994 = Repeat('b', 4994);
const std::string kC20000 = Repeat('c', 20000);

const FoldCase kCases[] = {
    {"RepeatWithinTimeCheckCountsAndLeavesAtTick301",
     {},
     {Add("A", 0), Add("A", 200), EntryIs("A", 1), Ticks(300), SentSoFar(0), Ticks(1), SentSoFar(1)},
     {{"A", 1, 200, true, "app-A"}}},
    {"NewMessageIsAppendedKnownOneCounted",
     {},
     {Add("A", 0), Add("B", 200), Add("A", 400), EntryIs("A; B", 2), Flush()},
     {{"A; B", 2, 400, true, "app-B"}}},
    {"LateSecondRecordSendsTheWaitingOne",
     {},
     {Add("A", 0), Add("B", 1500), SentSoFar(1), EntryIs("B", 0), Ticks(1), SentSoFar(1), Ticks(1)},
     {{"A", 0, 1500, true, "app-A"}, {"B", 0, 1500, false, "app-B"}}},
    {"EqualTimesAreNotRecent",
     {},
     {Add("A", 0), Add("A", 0), SentSoFar(1), EntryIs("A", 0)},
     {{"A", 0, 0, true, "app-A"}}},
    {"NegativeGapIsNotRecent",
     {},
     {Add("A", 500), Add("B", 0), SentSoFar(1), EntryIs("B", 0)},
     {{"A", 0, 0, true, "app-A"}}},
    {"JoinedTextReachingTheLimitSends",
     {},
     {Add(kA4994, 0), Add(kB4994, 100), EntryIs(kA4994 + "; " + kB4994, 1), Add(Repeat('x', 10), 200),
      EntryIs(Repeat('x', 10), 0)},
     {{kA4994 + "; " + kB4994, 1, 200, true, "app-bbbbbbbb"}}},
    {"JoinedTextBelowTheLimitAppends",
     {},
     {Add(kA4994, 0), Add(kB4994, 100), Add(Repeat('y', 7), 200),
      EntryIs(kA4994 + "; " + kB4994 + "; " + Repeat('y', 7), 2)},
     {}},
    {"OversizedMessageIsSentByTheNextNewMessage",
     {},
     {Add(kC20000, 0), SentSoFar(0), Add("B", 100), EntryIs("B", 0)},
     {{kC20000, 0, 100, true, "app-cccccccc"}}},
    {"LoneRecordLeavesAtSecondTickUnchanged",
     {},
     {Add("A", 0), Ticks(1), SentSoFar(0), Ticks(1)},
     {{"A", 0, 0, false, "app-A"}}},
    {"FinalFlushSendsLoneRecordFoldedInUTC",
     {},
     {Add("A", 0), Flush(), Ticks(5)},
     {{"A", 0, 0, true, "app-A"}}},
    {"StepZeroSendsLoneRecordAtFirstTick",
     {999, 5, 10000},
     {Add("A", 0), Ticks(1)},
     {{"A", 0, 0, false, "app-A"}}},
    {"StepZeroKeepsEntryWithDuplications",
     {999, 5, 10000},
     {Add("A", 0), Add("A", 100), Ticks(1000), SentSoFar(0), Flush()},
     {{"A", 1, 100, true, "app-A"}}},
    {"StepNotDividingLimitNeverFiresOnTimer",
     {7000, 5, 10000},
     {Add("A", 0), Add("B", 100), Ticks(200), SentSoFar(0), Flush()},
     {{"A; B", 1, 100, true, "app-B"}}},
    {"StepDividingLimitFiresAtEquality",
     {2000, 1, 10000},
     {Add("A", 0), Add("B", 100), Ticks(30), SentSoFar(0), Ticks(1)},
     {{"A; B", 1, 100, true, "app-B"}}},
};

class FoldingCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldingCases, SendsWhatTheTimingCalls) {
  const FoldCase& c = GetParam();
  testing::ScopedCapture cap;
  logger::Log& log = cap.log();
  std::vector<EventLogMessage> sent;
  eventPull pull(c.settings, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, log, "tx");
  for (const Step& s : c.steps) {
    switch (s.op) {
      case Op::kAdd:
        pull.addEvent(Record(s.msg, s.n));
        break;
      case Op::kTicks:
        for (int64_t i = 0; i < s.n; ++i) pull.onTick();
        break;
      case Op::kFlush:
        pull.flushPostponedEnriched();
        EXPECT_EQ(pull.Size(), 0u);
        break;
      case Op::kExpectSent:
        ASSERT_EQ(static_cast<int64_t>(sent.size()), s.n);
        break;
      case Op::kExpectEntry: {
        auto e = pull.Entry(0);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->Folded(e->createdAt).Message, s.msg);
        EXPECT_EQ(e->duplications, s.n);
        EXPECT_EQ(e->msgLen, [&] {
          int64_t n = 0;
          for (auto& m : e->messages) n += static_cast<int64_t>(m.size());
          return n;
        }());
        break;
      }
    }
  }
  ASSERT_EQ(sent.size(), c.sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].Message, c.sent[i].message);
    EXPECT_EQ(sent[i].Duplications, c.sent[i].duplications);
    utils::Time want = At(c.sent[i].ms);
    if (c.sent[i].utc) want = want.UTC();
    EXPECT_EQ(sent[i].CreatedAt.sec, want.sec);
    EXPECT_EQ(sent[i].CreatedAt.nsec, want.nsec);
    EXPECT_EQ(sent[i].CreatedAt.offset, want.offset);
    EXPECT_EQ(sent[i].Source, c.sent[i].source);
  }
}

INSTANTIATE_TEST_SUITE_P(Timing, FoldingCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Folding, EntriesAreKeyedByEventId) {
  testing::ScopedCapture cap;
  logger::Log& log = cap.log();
  std::vector<EventLogMessage> sent;
  eventPull pull({}, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, log, "tx");
  pull.addEvent(Record("A", 0, 1));
  pull.addEvent(Record("A", 0, 2));
  EXPECT_EQ(pull.Size(), 2u);
  EXPECT_TRUE(sent.empty());
  pull.deleteEvent(Record("x", 0, 1));
  EXPECT_EQ(pull.Size(), 1u);
  EXPECT_TRUE(pull.Entry(2).has_value());
}

// A ticker the test drives. Tick() returns once the timer task has handled
// the tick and is waiting again, so the test never races the handler.
class ManualTicker final : public Ticker {
 public:
  bool Wait(const std::stop_token& token) override {
    std::unique_lock lk(mu_);
    ++waits_;
    cv_.notify_all();
    if (!cv_.wait(lk, token, [&] { return consumed_ < given_; })) return false;
    ++consumed_;
    return true;
  }
  void Tick() {
    std::unique_lock lk(mu_);
    ++given_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return waits_ > given_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waits_ = 0, given_ = 0, consumed_ = 0;
};

TEST(Folding, TimerTaskTicksThenFlushesOnceIntakeIsClosed) {
  testing::ScopedCapture cap;
  logger::Log& log = cap.log();
  std::mutex mu;
  std::vector<EventLogMessage> sent;
  eventPull pull({}, [&](EventLogMessage m) {
    std::lock_guard lk(mu);
    sent.push_back(std::move(m));
  }, log, "tx");
  ManualTicker ticker;
  std::stop_source stop;
  std::atomic<bool> finished{false};
  pull.addEvent(Record("A", 0));
  std::jthread timer([&] {
    pull.sendEvents(stop.get_token(), ticker);
    finished = true;
  });
  ticker.Tick();
  ticker.Tick();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sent.size(), 1u);
  }
  pull.addEvent(Record("B", 5000));
  stop.request_stop();
  // The flush waits for the delivery side to stop adding.
  pull.addEvent(Record("C", 5100));
  pull.closeIntake();
  timer.join();
  EXPECT_TRUE(finished);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Message, "B; C");
  EXPECT_EQ(sent[1].Duplications, 1);
  EXPECT_TRUE(cap.out().Has("DEBUG", "Start send events"));
  EXPECT_TRUE(cap.out().Has("DEBUG", "Finish send events"));
}

}  // namespace
}  // namespace twk::handler
