#include "src/handler/folding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"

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
  m.Source = "app";
  // Not part of a record's identity: tells which record stands for an entry.
  m.XMLView = "view-" + msg.substr(0, 8);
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
  int64_t ms;            // time of the sent record, relative to the base
  bool utc;              // offset 0 (folded) or the record's own offset
  std::string standing;  // the record standing for the entry, by its XMLView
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
  // The hold each sent record carries: the n-th record added holds n. An
  // entry keeps the hold of its first record; a record counted into it lets
  // go of its own at once.
  std::vector<uint64_t> holds;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

Step Add(std::string msg, int64_t ms) { return {Op::kAdd, std::move(msg), ms}; }
Step Ticks(int64_t n) { return {Op::kTicks, "", n}; }
Step Flush() { return {Op::kFlush, "", 0}; }
Step SentSoFar(int64_t n) { return {Op::kExpectSent, "", n}; }
Step EntryIs(std::string joined, int64_t dups) { return {Op::kExpectEntry, std::move(joined), dups}; }

// Keeps account of the holds on the read position that records carry into
// the table: each is released (counted into an entry) or sent (carried by
// the record an entry leaves as) exactly once, and what the table still
// holds is one hold per entry.
class HoldLedger {
 public:
  // Gives the record the next hold.
  EventLogMessage Take(EventLogMessage m) {
    m.Hold = ++taken_;
    identity_[m.Hold] = Identity(m);
    return m;
  }
  std::function<void(uint64_t)> Releaser() {
    return [this](uint64_t h) {
      std::lock_guard lk(mu_);
      EXPECT_TRUE(h > 0 && h <= taken_) << "hold " << h;
      EXPECT_TRUE(released_.insert(h).second) << "hold " << h << " released twice";
      EXPECT_FALSE(sent_.count(h)) << "hold " << h << " released after it was sent";
    };
  }
  // A record leaves the table: it carries the oldest hold of its identity
  // still held (the newcomer that displaced it may hold a later one).
  void Sent(const EventLogMessage& m) {
    std::lock_guard lk(mu_);
    ASSERT_NE(m.Hold, 0u) << "a record left the table without a hold";
    EXPECT_FALSE(released_.count(m.Hold)) << "hold " << m.Hold << " sent after it was released";
    EXPECT_TRUE(sent_.insert(m.Hold).second) << "hold " << m.Hold << " sent twice";
    EXPECT_EQ(identity_[m.Hold], Identity(m)) << "hold " << m.Hold << " carried by another identity";
    for (uint64_t h = 1; h < m.Hold; ++h) {
      EXPECT_FALSE(identity_[h] == Identity(m) && !released_.count(h) && !sent_.count(h))
          << "hold " << m.Hold << " sent while the older " << h << " of its identity is still held";
    }
  }
  // Holds neither released nor sent.
  size_t Outstanding() {
    std::lock_guard lk(mu_);
    return taken_ - released_.size() - sent_.size();
  }

 private:
  static std::string Identity(const EventLogMessage& m) {
    return std::to_string(m.EventID) + "|" + m.OriginID + "|" + m.Hostname + "|" + m.Source + "|" +
           std::to_string(m.Facility) + "|" + std::to_string(m.Severity);
  }
  std::mutex mu_;
  uint64_t taken_ = 0;
  std::map<uint64_t, std::string> identity_;
  std::set<uint64_t> released_, sent_;
};

const std::string kA4994 = Repeat('a', 4994);
const std::string kB4994 = Repeat('b', 4994);
const std::string kC20000 = Repeat('c', 20000);

const FoldCase kCases[] = {
    {"RepeatWithinTimeCheckCountsAndLeavesAtTick301",
     {},
     {Add("A", 0), Add("A", 200), EntryIs("A", 1), Ticks(300), SentSoFar(0), Ticks(1), SentSoFar(1)},
     {{"A", 1, 200, true, "view-A"}},
     {1}},
    {"NewMessageIsAppendedKnownOneCounted",
     {},
     {Add("A", 0), Add("B", 200), Add("A", 400), EntryIs("A; B", 2), Flush()},
     {{"A; B", 2, 400, true, "view-B"}},
     {1}},
    {"LateSecondRecordSendsTheWaitingOne",
     {},
     {Add("A", 0), Add("B", 1500), SentSoFar(1), EntryIs("B", 0), Ticks(1), SentSoFar(1), Ticks(1)},
     {{"A", 0, 0, true, "view-A"}, {"B", 0, 1500, false, "view-B"}},
     {1, 2}},
    {"EqualTimesAreNotRecent",
     {},
     {Add("A", 0), Add("A", 0), SentSoFar(1), EntryIs("A", 0)},
     {{"A", 0, 0, true, "view-A"}},
     {1}},
    {"NegativeGapIsNotRecent",
     {},
     {Add("A", 500), Add("B", 0), SentSoFar(1), EntryIs("B", 0)},
     {{"A", 0, 500, true, "view-A"}},
     {1}},
    {"JoinedTextReachingTheLimitSends",
     {},
     {Add(kA4994, 0), Add(kB4994, 100), EntryIs(kA4994 + "; " + kB4994, 1), Add(Repeat('x', 10), 200),
      EntryIs(Repeat('x', 10), 0)},
     {{kA4994 + "; " + kB4994, 1, 100, true, "view-bbbbbbbb"}},
     {1}},
    {"JoinedTextBelowTheLimitAppends",
     {},
     {Add(kA4994, 0), Add(kB4994, 100), Add(Repeat('y', 7), 200),
      EntryIs(kA4994 + "; " + kB4994 + "; " + Repeat('y', 7), 2)},
     {},
     {}},
    {"OversizedMessageIsSentByTheNextNewMessage",
     {},
     {Add(kC20000, 0), SentSoFar(0), Add("B", 100), EntryIs("B", 0)},
     {{kC20000, 0, 0, true, "view-cccccccc"}},
     {1}},
    {"LoneRecordLeavesAtSecondTickUnchanged",
     {},
     {Add("A", 0), Ticks(1), SentSoFar(0), Ticks(1)},
     {{"A", 0, 0, false, "view-A"}},
     {1}},
    {"FinalFlushSendsLoneRecordFoldedInUTC", {}, {Add("A", 0), Flush(), Ticks(5)}, {{"A", 0, 0, true, "view-A"}}, {1}},
    {"StepZeroSendsLoneRecordAtFirstTick",
     {999, 5, 10000},
     {Add("A", 0), Ticks(1)},
     {{"A", 0, 0, false, "view-A"}},
     {1}},
    // Waited time counts in milliseconds, so every TimeCheck sends an entry
    // with repeats once it has waited MaxTime: tick k has waited (k-1) ticks.
    {"TimeCheck500SendsRepeatsAfterMaxTime",
     {500, 5, 10000},
     {Add("A", 0), Add("A", 100), Ticks(600), SentSoFar(0), Ticks(1), SentSoFar(1)},
     {{"A", 1, 100, true, "view-A"}},
     {1}},
    {"TimeCheck999SendsRepeatsAfterMaxTime",
     {999, 5, 10000},
     {Add("A", 0), Add("A", 100), Ticks(301), SentSoFar(0), Ticks(1), SentSoFar(1)},
     {{"A", 1, 100, true, "view-A"}},
     {1}},
    {"TimeCheck7000SendsRepeatsAfterMaxTime",
     {7000, 5, 10000},
     {Add("A", 0), Add("B", 100), Ticks(43), SentSoFar(0), Ticks(1), SentSoFar(1)},
     {{"A; B", 1, 100, true, "view-B"}},
     {1}},
    {"TimeCheck7000LoneRecordLeavesAtSecondTick",
     {7000, 5, 10000},
     {Add("A", 0), Ticks(1), SentSoFar(0), Ticks(1)},
     {{"A", 0, 0, false, "view-A"}},
     {1}},
    // A backlog read late: each displaced entry keeps the time of its own
    // latest record, never the newcomer's.
    {"BacklogKeepsItsTimes",
     {},
     {Add("A", -30 * 60'000), Add("B", -20 * 60'000), Add("C", -10 * 60'000), SentSoFar(2), Ticks(2)},
     {{"A", 0, -30 * 60'000, true, "view-A"},
      {"B", 0, -20 * 60'000, true, "view-B"},
      {"C", 0, -10 * 60'000, false, "view-C"}},
     {1, 2, 3}},
    {"BacklogOfOneMessageKeepsItsTimes",
     {},
     {Add("A", -30 * 60'000), Add("A", -20 * 60'000), Add("A", -10 * 60'000), SentSoFar(2), Ticks(2)},
     {{"A", 0, -30 * 60'000, true, "view-A"},
      {"A", 0, -20 * 60'000, true, "view-A"},
      {"A", 0, -10 * 60'000, false, "view-A"}},
     {1, 2, 3}},
    {"EntryWithRepeatsDisplacedByLengthKeepsItsLatestTime",
     {1000, 5, 20},
     {Add("0123456789", 0), Add("0123456789", 300), Add("abcdefghij", 600), SentSoFar(1), EntryIs("abcdefghij", 0)},
     {{"0123456789", 1, 300, true, "view-01234567"}},
     {1}},
    {"StepDividingLimitFiresAtEquality",
     {2000, 1, 10000},
     {Add("A", 0), Add("B", 100), Ticks(30), SentSoFar(0), Ticks(1)},
     {{"A; B", 1, 100, true, "view-B"}},
     {1}},
};

class FoldingCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldingCases, SendsWhatTheTimingCalls) {
  const FoldCase& c = GetParam();
  testing::LogCapture cap;
  logger::Log& log = cap.Log();
  std::vector<EventLogMessage> sent;
  HoldLedger holds;
  FoldingSettings settings = c.settings;
  settings.Release = holds.Releaser();
  model::Counters stats;
  eventPull pull(
      settings, stats,
      [&](EventLogMessage m) {
        holds.Sent(m);
        sent.push_back(std::move(m));
      },
      log, "tx");
  for (const Step& s : c.steps) {
    switch (s.op) {
      case Op::kAdd:
        pull.addEvent(holds.Take(Record(s.msg, s.n)));
        EXPECT_EQ(holds.Outstanding(), pull.Size()) << "after adding " << s.msg.substr(0, 8);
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
        auto e = pull.Entry(Record("", 0));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->Folded(e->createdAt).Message, s.msg);
        EXPECT_EQ(e->duplications, s.n);
        EXPECT_NE(e->eventLogMessage.Hold, 0u);
        EXPECT_EQ(e->msgLen, [&] {
          int64_t n = 0;
          for (auto& m : e->messages) n += static_cast<int64_t>(m.size());
          return n;
        }());
        break;
      }
    }
  }
  EXPECT_EQ(holds.Outstanding(), pull.Size());
  ASSERT_EQ(sent.size(), c.sent.size());
  ASSERT_EQ(c.holds.size(), c.sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].Hold, c.holds[i]);
    EXPECT_EQ(sent[i].Message, c.sent[i].message);
    EXPECT_EQ(sent[i].Duplications, c.sent[i].duplications);
    utils::Time want = At(c.sent[i].ms);
    if (c.sent[i].utc) want = want.UTC();
    EXPECT_EQ(sent[i].CreatedAt.sec, want.sec);
    EXPECT_EQ(sent[i].CreatedAt.nsec, want.nsec);
    EXPECT_EQ(sent[i].CreatedAt.offset, want.offset);
    EXPECT_EQ(sent[i].XMLView, c.sent[i].standing);
  }
}

INSTANTIATE_TEST_SUITE_P(Timing, FoldingCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Folding, EntriesAreKeyedByEventId) {
  testing::LogCapture cap;
  logger::Log& log = cap.Log();
  std::vector<EventLogMessage> sent;
  model::Counters stats;
  eventPull pull(
      {}, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, log, "tx");
  pull.addEvent(Record("A", 0, 1));
  pull.addEvent(Record("A", 0, 2));
  EXPECT_EQ(pull.Size(), 2u);
  EXPECT_TRUE(sent.empty());
  pull.deleteEvent(Record("x", 0, 1));
  EXPECT_EQ(pull.Size(), 1u);
  EXPECT_TRUE(pull.Entry(Record("A", 0, 2)).has_value());
}

// Records fold only with records of the same identity: event id, origin,
// host, source, facility and severity. Anything else in the record (its
// channel, its message) does not keep two records apart.
struct IdentityCase {
  const char* name;
  void (*change)(EventLogMessage&);
  bool folds;
};

EventLogMessage Sshd(const std::string& msg, int64_t ms) {
  EventLogMessage m = Record(msg, ms);
  m.Hostname = "web-1";
  m.Source = "sshd";
  m.Channel = "security/authorization messages";
  m.Facility = 4;
  m.Severity = 5;
  m.OriginID = "auth";
  return m;
}

const IdentityCase kIdentities[] = {
    {"OtherHost", [](EventLogMessage& m) { m.Hostname = "web-2"; }, false},
    {"OtherSource", [](EventLogMessage& m) { m.Source = "kernel"; }, false},
    {"OtherFacility", [](EventLogMessage& m) { m.Facility = 10; }, false},
    {"OtherSeverity", [](EventLogMessage& m) { m.Severity = 2; }, false},
    {"OtherOrigin", [](EventLogMessage& m) { m.OriginID = "kern"; }, false},
    {"OtherEventId", [](EventLogMessage& m) { m.EventID = 7; }, false},
    {"NoOriginIsAnIdentityToo", [](EventLogMessage& m) { m.OriginID.clear(); }, false},
    {"SameIdentity", [](EventLogMessage&) {}, true},
    {"OnlyTheChannelDiffers", [](EventLogMessage& m) { m.Channel = "other"; }, true},
};

class FoldingIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(FoldingIdentity, OnlyRecordsOfOneIdentityFold) {
  const IdentityCase& c = GetParam();
  testing::LogCapture cap;
  std::vector<EventLogMessage> sent;
  model::Counters stats;
  eventPull pull(
      {}, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, cap.Log(), "tx");
  const EventLogMessage first = Sshd("Accepted password for bob", 0);
  EventLogMessage second = Sshd("Accepted password for bob", 200);  // a repeat, 0.2 s later
  c.change(second);
  pull.addEvent(first);
  pull.addEvent(second);
  EXPECT_EQ(pull.Size(), c.folds ? 1u : 2u);
  for (int i = 0; i < 2; ++i) pull.onTick();
  pull.flushPostponedEnriched();
  if (c.folds) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Duplications, 1);
    return;
  }
  // Each reaches the agent on its own, as it came.
  ASSERT_EQ(sent.size(), 2u);
  for (const EventLogMessage* want : {&first, static_cast<const EventLogMessage*>(&second)}) {
    SCOPED_TRACE(want == &first ? "first" : "second");
    auto got = std::find_if(sent.begin(), sent.end(), [&](const EventLogMessage& m) {
      return m.Hostname == want->Hostname && m.Source == want->Source && m.Facility == want->Facility &&
             m.Severity == want->Severity && m.OriginID == want->OriginID && m.EventID == want->EventID;
    });
    ASSERT_NE(got, sent.end());
    EXPECT_EQ(got->Message, want->Message);
    EXPECT_EQ(got->Duplications, 0);
    EXPECT_EQ(got->CreatedAt, want->CreatedAt);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, FoldingIdentity, ::testing::ValuesIn(kIdentities),
                         [](const auto& info) { return std::string(info.param.name); });

// The reproduction: an sshd record and a kernel record 0.2 s apart.
TEST(Folding, TwoSourcesAFifthOfASecondApartStayTwoRecords) {
  testing::LogCapture cap;
  std::vector<EventLogMessage> sent;
  model::Counters stats;
  eventPull pull(
      {}, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, cap.Log(), "tx");
  EventLogMessage kernel = Record("Out of memory: Killed process 4242", 200);
  kernel.Hostname = "db-7";
  kernel.Source = "kernel";
  kernel.Facility = 0;
  kernel.Severity = 2;
  kernel.OriginID = "kern";
  pull.addEvent(Sshd("Accepted password for bob", 0));
  pull.addEvent(kernel);
  for (int i = 0; i < 2; ++i) pull.onTick();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.Source > b.Source; });
  EXPECT_EQ(sent[0].Hostname, "web-1");
  EXPECT_EQ(sent[0].Source, "sshd");
  EXPECT_EQ(sent[0].Severity, 5);
  EXPECT_EQ(sent[0].OriginID, "auth");
  EXPECT_EQ(sent[0].Message, "Accepted password for bob");
  EXPECT_EQ(sent[1].Hostname, "db-7");
  EXPECT_EQ(sent[1].Source, "kernel");
  EXPECT_EQ(sent[1].Severity, 2);
  EXPECT_EQ(sent[1].OriginID, "kern");
  EXPECT_EQ(sent[1].Message, "Out of memory: Killed process 4242");
}

// At 1,000 entries the entry that has waited longest goes out before a new
// one is made, with its own record and time.
TEST(Folding, TableIsBoundedOldestEntryLeavesFirst) {
  testing::LogCapture cap;
  std::vector<EventLogMessage> sent;
  model::Counters stats;
  eventPull pull(
      {}, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, cap.Log(), "tx");
  auto hostRecord = [](int i) {
    EventLogMessage m = Record("msg " + std::to_string(i), i);
    m.Hostname = "host-" + std::to_string(i);
    return m;
  };
  // host-0 has a repeat, so it is the oldest entry with something folded in.
  EventLogMessage repeat = hostRecord(0);
  repeat.CreatedAt = At(1);
  pull.addEvent(hostRecord(0));
  pull.addEvent(repeat);
  for (int i = 1; i < 1000; ++i) pull.addEvent(hostRecord(i));
  EXPECT_EQ(pull.Size(), 1000u);
  EXPECT_TRUE(sent.empty());
  pull.addEvent(hostRecord(1000));
  EXPECT_EQ(pull.Size(), 1000u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Hostname, "host-0");
  EXPECT_EQ(sent[0].Duplications, 1);
  EXPECT_EQ(sent[0].CreatedAt, At(1));
  EXPECT_FALSE(pull.Entry(hostRecord(0)).has_value());
  EXPECT_TRUE(pull.Entry(hostRecord(1000)).has_value());
  // A repeat of a waiting entry makes no new entry and sends nothing.
  EventLogMessage again = hostRecord(500);
  again.CreatedAt = At(600);
  pull.addEvent(again);
  EXPECT_EQ(sent.size(), 1u);
  pull.flushPostponedEnriched();
  EXPECT_EQ(sent.size(), 1001u);
}

// Beside its count, the table keeps its entries' bytes under a budget: over
// it, the entries that have waited longest are sent, folded, as when the
// table is full by count; the bytes of every entry that leaves, however it
// leaves, are given back.
TEST(Folding, TableOverItsByteBudgetSendsTheOldestFirst) {
  testing::LogCapture cap;
  std::vector<EventLogMessage> sent;
  auto hostRecord = [](int i, const std::string& msg, int64_t ms) {
    EventLogMessage m = Record(msg, ms);
    m.Hostname = "host-" + std::to_string(i);
    return m;
  };
  const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
  // What one entry of two 1,000-byte messages counts.
  size_t per_entry = 0;
  {
    model::Counters stats;
    eventPull probe(
        {}, stats, [](EventLogMessage) {}, cap.Log(), "tx");
    probe.addEvent(hostRecord(0, a, 0));
    probe.addEvent(hostRecord(0, b, 1));
    per_entry = probe.Bytes();
    ASSERT_EQ(per_entry, probe.Entry(hostRecord(0, "", 0))->Bytes());
    EXPECT_GT(per_entry, a.size() + b.size());
  }
  FoldingSettings settings;
  settings.MaxBytes = 3 * per_entry + 500;  // room for three such entries, not for a message more
  model::Counters stats;
  eventPull pull(
      settings, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, cap.Log(), "tx");
  for (int i = 0; i < 3; ++i) {
    pull.addEvent(hostRecord(i, a, 10 * i));
    pull.addEvent(hostRecord(i, b, 10 * i + 1));
  }
  EXPECT_EQ(pull.Size(), 3u);
  EXPECT_EQ(pull.Bytes(), 3 * per_entry);
  EXPECT_TRUE(sent.empty());
  // A fourth entry goes over: host-0, the oldest, leaves with what it had.
  pull.addEvent(hostRecord(3, a, 30));
  pull.addEvent(hostRecord(3, b, 31));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Hostname, "host-0");
  EXPECT_EQ(sent[0].Message, a + "; " + b);
  EXPECT_EQ(sent[0].Duplications, 1);
  EXPECT_EQ(sent[0].CreatedAt, At(1).UTC());
  EXPECT_EQ(pull.Size(), 3u);
  EXPECT_LE(pull.Bytes(), settings.MaxBytes);
  // Growing a waiting entry goes over too: the oldest one leaves, not the
  // one that grew.
  pull.addEvent(hostRecord(2, c, 32));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Hostname, "host-1");
  ASSERT_TRUE(pull.Entry(hostRecord(2, "", 0)).has_value());
  EXPECT_EQ(pull.Entry(hostRecord(2, "", 0))->messages.size(), 3u);
  EXPECT_LE(pull.Bytes(), settings.MaxBytes);
  // A repeat adds no bytes and sends nothing.
  const size_t before = pull.Bytes();
  pull.addEvent(hostRecord(3, a, 33));
  EXPECT_EQ(pull.Bytes(), before);
  EXPECT_EQ(sent.size(), 2u);
  pull.deleteEvent(hostRecord(3, "", 0));
  EXPECT_EQ(pull.Bytes(), pull.Entry(hostRecord(2, "", 0))->Bytes());
  pull.flushPostponedEnriched();
  EXPECT_EQ(pull.Bytes(), 0u);
  // Lone entries sent by the timer give their bytes back as well.
  pull.addEvent(hostRecord(7, a, 100));
  EXPECT_GT(pull.Bytes(), 0u);
  pull.onTick();
  pull.onTick();
  EXPECT_EQ(pull.Size(), 0u);
  EXPECT_EQ(pull.Bytes(), 0u);
}

// Whatever the joined-length limit allows, an entry never keeps more than
// the budget: one that grows past it alone is sent at once.
TEST(Folding, AnEntryOverTheBudgetOnItsOwnLeavesAtOnce) {
  testing::LogCapture cap;
  std::vector<EventLogMessage> sent;
  FoldingSettings settings;
  settings.MaxMessageLength = 1'000'000'000;
  settings.MaxBytes = 10'000;
  model::Counters stats;
  eventPull pull(
      settings, stats, [&](EventLogMessage m) { sent.push_back(std::move(m)); }, cap.Log(), "tx");
  const std::string a(4000, 'a'), b(4000, 'b'), c(4000, 'c');
  pull.addEvent(Record(a, 0));
  pull.addEvent(Record(b, 100));
  EXPECT_TRUE(sent.empty());
  pull.addEvent(Record(c, 200));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message, a + "; " + b + "; " + c);
  EXPECT_EQ(sent[0].Duplications, 2);
  EXPECT_EQ(pull.Size(), 0u);
  EXPECT_EQ(pull.Bytes(), 0u);
}

// Holds through every way an entry leaves: displaced by a later record,
// the table full by count or by bytes, the timer, the final flush; records
// added one at a time and in batches. Each hold goes exactly once, and a
// record leaving carries the oldest hold of its identity.
TEST(FoldingHolds, EveryWayAnEntryLeavesCarriesItsFirstHold) {
  testing::LogCapture cap;
  HoldLedger holds;
  FoldingSettings settings;
  settings.MaxEntries = 5;
  settings.MaxBytes = 12'000;
  settings.MaxMessageLength = 5'000;
  settings.Release = holds.Releaser();
  size_t sent = 0;
  model::Counters stats;
  eventPull pull(
      settings, stats,
      [&](EventLogMessage m) {
        holds.Sent(m);
        ++sent;
      },
      cap.Log(), "tx");
  const std::string messages[] = {"A", "B", "A", "C", Repeat('l', 3000), Repeat('m', 1200)};
  uint32_t r = 1;
  auto next = [&] {
    r = r * 1103515245u + 12345u;
    return r >> 16;
  };
  int64_t ms = 0;
  std::vector<EventLogMessage> batch;
  for (int i = 0; i < 3000; ++i) {
    ms += next() % 4 == 0 ? 1500 : next() % 400;
    EventLogMessage m = Record(messages[next() % std::size(messages)], ms);
    m.Hostname = "host-" + std::to_string(next() % 9);
    batch.push_back(holds.Take(std::move(m)));
    if (next() % 3 == 0) {
      if (batch.size() == 1) {
        pull.addEvent(std::move(batch[0]));
      } else {
        pull.addEvents(batch);
      }
      batch.clear();
      ASSERT_EQ(holds.Outstanding(), pull.Size()) << "record " << i;
    }
    if (next() % 50 == 0) {
      pull.onTick();
      ASSERT_EQ(holds.Outstanding() - batch.size(), pull.Size()) << "tick after record " << i;
    }
  }
  pull.addEvents(batch);
  pull.flushPostponedEnriched();
  EXPECT_EQ(holds.Outstanding(), 0u);
  EXPECT_GT(sent, 100u);
}

// An entry taken out by hand sends nothing, so its hold goes with it: kept,
// it would hold the saved read position behind that line for ever.
TEST(FoldingHolds, ADeletedEntryLetsItsHoldGo) {
  testing::LogCapture cap;
  HoldLedger holds;
  FoldingSettings settings;
  settings.Release = holds.Releaser();
  size_t sent = 0;
  model::Counters stats;
  eventPull pull(
      settings, stats,
      [&](EventLogMessage m) {
        holds.Sent(m);
        ++sent;
      },
      cap.Log(), "tx");
  pull.addEvent(holds.Take(Record("A", 0, 1)));
  pull.addEvent(holds.Take(Record("A", 100, 1)));  // counted in: its own hold goes at once
  pull.addEvent(holds.Take(Record("B", 0, 2)));
  ASSERT_EQ(holds.Outstanding(), 2u);
  pull.deleteEvent(Record("", 0, 1));
  EXPECT_EQ(pull.Size(), 1u);
  EXPECT_EQ(holds.Outstanding(), 1u);
  // Deleting what is not there lets nothing go.
  pull.deleteEvent(Record("", 0, 1));
  EXPECT_EQ(holds.Outstanding(), 1u);
  pull.flushPostponedEnriched();
  EXPECT_EQ(holds.Outstanding(), 0u);
  EXPECT_EQ(sent, 1u);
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
  testing::LogCapture cap;
  logger::Log& log = cap.Log();
  std::mutex mu;
  std::vector<EventLogMessage> sent;
  model::Counters stats;
  eventPull pull(
      {}, stats,
      [&](EventLogMessage m) {
        std::lock_guard lk(mu);
        sent.push_back(std::move(m));
      },
      log, "tx");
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
  EXPECT_TRUE(cap.Has("DEBUG", "Start send events"));
  EXPECT_TRUE(cap.Has("DEBUG", "Finish send events"));
}

}  // namespace
}  // namespace twk::handler
