/*
 * Drives an event processor against real temporary files and checks the lines it hands over and
 * the records it logs. A line travels from the file through the follower to the callback, which
 * runs apart from the test body, so the tests poll with WaitUntil before they check. Reload
 * requests and cancellation come in through the fixture's shared queue and run context. The
 * fixture is declared before the processor in each test, so it outlives the task that uses it.
 */
#include "src/services/event_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>

#include "lib/runtime/logger/logger.h"
#include "tests/processor/test_support.h"

namespace twk::services {
namespace {

using testing::LogLines;
using testing::TempDir;
using testing::WaitUntil;

logger::Log& TestLog(LogLines& w) { return testing::CapturedDebugLog(w, "processor-test-"); }

class Lines {
 public:
  void Add(std::string_view l) {
    std::lock_guard lk(mu_);
    v_.emplace_back(l);
  }
  // Returns a copy taken under the lock, so a test can compare it while the callback goes on
  // adding.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> v_;
};

// A failed start marks the test as failed but doesn't end it: the null returned is a valid
// argument, and the processor then runs without a file.
std::unique_ptr<Follower> QuietFollower(const std::string& path, model::Counters& stats) {
  FollowerOptions o;
  o.Diag = [](std::string_view) {};
  auto f = Follower::Start(path, stats, o);
  EXPECT_TRUE(f.ok());
  return f.ok() ? std::move(f).value() : nullptr;
}

struct Fixture {
  TempDir tmp;
  LogLines writer;
  logger::Log& log = TestLog(writer);
  entity::RunContext ctx{"8d1d2a9e-0000-11ef-8000-000000000001"};
  entity::ReloadQueue reload{entity::kReloadQueueCapacity};
  model::Counters stats;
  Lines lines;
  // The body runs before the members are destroyed, so the log lets go of `writer` while it still
  // exists.
  ~Fixture() { log.SetWriter(nullptr); }
};

TEST(EventProcessor, HandsLinesOverAndLogsReloadAndCancel) {
  Fixture fx;
  const std::string path = fx.tmp / "out.log";
  testing::WriteFile(path, "a\nb\n");
  EventProcessor p(fx.ctx, fx.log, fx.reload, QuietFollower(path, fx.stats),
                   [&](std::string_view l) { fx.lines.Add(l); });
  ASSERT_TRUE(WaitUntil([&] { return fx.lines.Get().size() == 2; }));

  ASSERT_TRUE(fx.reload.Put({}));
  ASSERT_TRUE(WaitUntil([&] { return fx.writer.Count({"DEBUG", "Reload event processor"}) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return fx.reload.Size() == 0; }));
  // The reload must not restart the file: reading it again would give a, b, a, b, c.
  testing::WriteFile(path, "c\n", std::ios::app);
  ASSERT_TRUE(WaitUntil([&] { return fx.lines.Get().size() == 3; }));
  EXPECT_EQ(fx.lines.Get(), (std::vector<std::string>{"a", "b", "c"}));

  fx.ctx.CancelRun();
  ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }));
  // Counted without polling: the record, with this run's transaction value, must be there once
  // Ended() is true.
  EXPECT_EQ(fx.writer.Count({"DEBUG", "Cancel event processor", fx.ctx.Value(entity::TransactionContext{})}), 1);
}

TEST(EventProcessor, EndingReleasesACommandWaitingForTheReloadSlot) {
  Fixture fx;
  auto p = std::make_unique<EventProcessor>(fx.ctx, fx.log, fx.reload, nullptr, [](std::string_view) {});
  fx.ctx.CancelRun();
  ASSERT_TRUE(WaitUntil([&] { return p->Ended(); }));
  // A full slot and an ended processor: the put returns instead of blocking.
  // (The first put fills the slot if it can, and never waits: its token is
  // stopped.)
  std::stop_source stopped;
  stopped.request_stop();
  (void)fx.reload.Put({}, stopped.get_token());
  EXPECT_FALSE(fx.reload.Put({}));
}

TEST(EventProcessor, DestructionStopsAnIdleTaskWithoutCancellingTheRun) {
  Fixture fx;
  {
    EventProcessor p(fx.ctx, fx.log, fx.reload, QuietFollower(fx.tmp / "missing.log", fx.stats),
                     [&](std::string_view l) { fx.lines.Add(l); });
  }
  EXPECT_FALSE(fx.ctx.Cancelled());
  // The file never exists, so only the destructor can end the task, and it must not return before
  // the record is written.
  EXPECT_EQ(fx.writer.Count({"Cancel event processor"}), 1);
}

TEST(EventProcessor, WithoutFollowerServesReloadAndCancellation) {
  Fixture fx;
  EventProcessor p(fx.ctx, fx.log, fx.reload, nullptr, [&](std::string_view l) { fx.lines.Add(l); });
  ASSERT_TRUE(fx.reload.Put({}));
  ASSERT_TRUE(WaitUntil([&] { return fx.writer.Count({"Reload event processor"}) == 1; }));
  fx.ctx.CancelRun();
  ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }));
  EXPECT_EQ(fx.writer.Count({"Cancel event processor"}), 1);
}

TEST(EventProcessor, FollowerFailureIsLoggedOnceAndFatalWhenStillFailingAtStop) {
  Fixture fx;
  const std::string path = fx.tmp / "out.log";
  // A directory at the path lets the follower start, then fail when it tries to read.
  std::filesystem::create_directory(path);
  std::vector<std::string> fatal;
  {
    EventProcessor p(
        fx.ctx, fx.log, fx.reload, QuietFollower(path, fx.stats), [&](std::string_view l) { fx.lines.Add(l); },
        [&](const Error& e) { fatal.push_back(e.Text()); });
    ASSERT_TRUE(WaitUntil([&] { return fx.writer.Count({"ERROR", "error tailing file", "not a regular file"}) == 1; }));
    // Unrelated changes in the directory retry quietly, without a new record.
    testing::WriteFile(fx.tmp / "other", "x\n");
    // A reload that is still served shows that the failure did not end the task.
    ASSERT_TRUE(fx.reload.Put({}));
    ASSERT_TRUE(WaitUntil([&] { return fx.writer.Count({"Reload event processor"}) == 1; }));
    fx.ctx.CancelRun();
    ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }));
  }
  EXPECT_EQ(fx.writer.Count({"error tailing file"}), 1);
  // `fatal` has no lock, so it is read only after the processor is destroyed.
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("not a regular file"), std::string::npos);
  // A failure still in force at the stop takes the place of the usual cancel record.
  EXPECT_EQ(fx.writer.Count({"Cancel event processor"}), 0);
}

TEST(EventProcessor, CancellationEndsAWaitForRoomInTheEventQueue) {
  Fixture fx;
  const std::string path = fx.tmp / "out.log";
  testing::WriteFile(path, "1\n2\n3\n4\n5\n");
  entity::EventQueue events(1);
  std::atomic<int> handled{0};
  EventProcessor p(fx.ctx, fx.log, fx.reload, QuietFollower(path, fx.stats), [&](std::string_view l) {
    // Counted before the put, so the count reaches 2 while the second line is still waiting for
    // room.
    ++handled;
    eventlog::EventLogMessage m;
    m.Message = std::string(l);
    events.Put(std::move(m), fx.ctx.Token());
  });
  // One record queued, the second line's put waits: no further line is taken.
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == 2; }));
  EXPECT_EQ(events.Size(), 1u);
  fx.ctx.CancelRun();
  ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }));
  EXPECT_EQ(handled.load(), 2);
}

}  // namespace
}  // namespace twk::services
