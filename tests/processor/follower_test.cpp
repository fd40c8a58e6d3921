// The follower driven by scripts of write / rotate / truncate / delete
// actions; each step names every line that must have arrived by then, in
// order, so a lost, repeated or reordered line fails the case.
#include "src/services/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <optional>

#include "tests/processor/test_support.h"

namespace twk::services {
namespace {

using testing::TempDir;
using testing::WaitUntil;

// Takes lines on its own thread, as the processing task does.
class Consumer {
 public:
  explicit Consumer(Follower& f) : f_(f), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Consumer() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    Release();
    thread_.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }
  // The text of the last failure reported. Failure() belongs to the thread
  // that calls Wait, so the consumer copies it there.
  std::string LastFailure() {
    std::lock_guard lk(mu_);
    return last_failure_;
  }
  // The consumer stops taking lines after the next one, as if the event
  // queue were full, until Release().
  void HoldAfterNextLine() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    const int wake[] = {stop_.get()};
    for (;;) {
      std::string_view line;
      switch (f_.Wait(line, wake)) {
        case Follower::Next::kLine: {
          std::unique_lock lk(mu_);
          lines_.emplace_back(line);
          cv_.wait(lk, [&] { return !hold_; });
          break;
        }
        case Follower::Next::kFailed: {
          std::lock_guard lk(mu_);
          ++failures_;
          last_failure_ = f_.Failure().Text();
          break;
        }
        case Follower::Next::kWoken:
          return;
      }
    }
  }

  Follower& f_;
  sync::UniqueFd stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int failures_ = 0;
  std::string last_failure_;
  bool hold_ = false;
  std::thread thread_;
};

enum class Op {
  kAppend,       // append `data` to the followed path
  kAppendMoved,  // append `data` to the file last moved away (through its new name)
  kCreate,       // a new file at the path holding `data`
  kMove,         // rename the path away
  kDelete,       // unlink the path
  kTruncate,     // truncate the path in place
  kMkdirs,       // create the path's directory
  kRemoveDir,    // remove the path's directory with everything in it
  kHold,         // append `data` (one line); the consumer then stops taking lines
  kRelease,      // the consumer goes on
  kStorm,        // append lines "s0".."s<n>" (n = data) each followed by a chmod: an event flood
  kRewrite,      // overwrite the path from its start with `data`, without truncating it
  kAwaitDiag,    // wait until the follower has said something containing `data`
  kAwaitRead,    // wait until the follower has read the path to its end
};

struct Step {
  Op op;
  std::string data;
  // Every line delivered so far, in order; not checked when absent.
  std::optional<std::vector<std::string>> expect;
};

struct Script {
  std::string name;
  std::string rel_path;            // relative to the temporary folder
  std::optional<std::string> pre;  // content before the follower starts
  size_t chunk = 1 << 16;
  std::vector<Step> steps;
  size_t max_line = rfc5424::kMaxConsidered;
  uint64_t cut = 0;  // lines the follower counts as cut, by the end
};

std::vector<std::string> StormLines(const std::string& before, int n, const std::string& after) {
  std::vector<std::string> v;
  if (!before.empty()) v.push_back(before);
  v.push_back("PAUSE");
  for (int i = 0; i < n; ++i) v.push_back("s" + std::to_string(i));
  if (!after.empty()) v.push_back(after);
  return v;
}

// Lines "<prefix>0".."<prefix><n-1>", as file content and as the lines
// expected from it.
std::string Numbered(const std::string& prefix, int n, const std::string& pad = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + pad + "\n";
  return s;
}
std::vector<std::string> NumberedLines(const std::string& prefix, int n, const std::string& pad = "") {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i) + pad);
  return v;
}
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::vector<Script> Scripts() {
  using V = std::vector<std::string>;
  const std::string long_line(100000, 'L');
  // Lines of equal length, so that a refill puts a line boundary exactly
  // where the follower stopped.
  const std::string pad = "-" + std::string(40, 'p');
  return {
      {"StartsAtBeginningAndHoldsPartialLine",
       "f.log",
       "old1\nold2\n",
       1 << 16,
       {{Op::kAppend, "a\nb", V{"old1", "old2", "a"}}, {Op::kAppend, "c\n", V{"old1", "old2", "a", "bc"}}}},
      {"WaitsForMissingFileAndDirectory",
       "sub/dir/f.log",
       std::nullopt,
       1 << 16,
       {{Op::kMkdirs, "", V{}}, {Op::kCreate, "x\n", V{"x"}}, {Op::kAppend, "y\n", V{"x", "y"}}}},
      {"TruncateReadsNewContentFromStart",
       "f.log",
       "1\n2\n",
       1 << 16,
       {{Op::kAppend, "", V{"1", "2"}},
        {Op::kTruncate, "", std::nullopt},
        {Op::kAppend, "3\n", V{"1", "2", "3"}},
        {Op::kAppend, "4\n", V{"1", "2", "3", "4"}}}},
      {"MoveDrainsOldFileThenFollowsNewOne",
       "f.log",
       "1\n",
       1 << 16,
       {{Op::kAppend, "", V{"1"}},
        {Op::kMove, "", V{"1"}},
        {Op::kAppendMoved, "2\n", V{"1", "2"}},
        {Op::kCreate, "3\n", V{"1", "2", "3"}},
        {Op::kAppendMoved, "late\n", std::nullopt},
        {Op::kAppend, "4\n", V{"1", "2", "3", "4"}}}},
      {"MoveDeliversHeldBackPartialLineBeforeSwitching",
       "f.log",
       "1\nab",
       1 << 16,
       {{Op::kAppend, "", V{"1"}}, {Op::kMove, "", std::nullopt}, {Op::kCreate, "c\n", V{"1", "ab", "c"}}}},
      {"DeleteAndRecreate",
       "f.log",
       "1\n",
       1 << 16,
       {{Op::kAppend, "", V{"1"}},
        {Op::kDelete, "", std::nullopt},
        {Op::kCreate, "2\n", V{"1", "2"}},
        {Op::kAppend, "3\n", V{"1", "2", "3"}}}},
      {"DirectoryRemovedAndRecreated",
       "d/f.log",
       "1\n",
       1 << 16,
       {{Op::kAppend, "", V{"1"}},
        {Op::kRemoveDir, "", std::nullopt},
        {Op::kMkdirs, "", std::nullopt},
        {Op::kCreate, "2\n", V{"1", "2"}}}},
      // The file's deletion is noticed while its directory still stands; the
      // directory's removal then sends no event (the deleted file is still
      // open), and the new directory and file appear where nothing watches.
      {"DirectoryRemovedAfterTheFileWasNoticedGone",
       "d/f.log",
       "1\n",
       1 << 16,
       {{Op::kAppend, "", V{"1"}},
        {Op::kDelete, "", std::nullopt},
        {Op::kAwaitDiag, "was moved or deleted", std::nullopt},
        {Op::kRemoveDir, "", std::nullopt},
        {Op::kMkdirs, "", std::nullopt},
        {Op::kCreate, "2\n", V{"1", "2"}}}},
      {"LinesLongerThanTheBuffer",
       "f.log",
       long_line + "\nshort\n",
       64,
       {{Op::kAppend, long_line + long_line + "\n", V{long_line, "short", long_line + long_line}}},
       1 << 20},
      // Lines past the limit, whether their line feed is in the same read
      // or many reads later: cut once, and the next line arrives whole. A
      // line of exactly the limit is not cut.
      {"LongLinesAreCutAndTheNextLineIsWhole",
       "f.log",
       std::string(10, 'e') + "\n" + std::string(11, 'f') + "\n" + long_line + "\nshort\n",
       16,
       {{Op::kAppend, "", V{std::string(10, 'e'), std::string(10, 'f'), std::string(10, 'L'), "short"}}},
       10,
       2},
      {"CutLineSpanningManyReadsIsDeliveredOnce",
       "f.log",
       "1\n",
       64,
       {{Op::kAppend, "head-" + long_line, V{"1"}},
        {Op::kAppend, long_line, V{"1"}},
        {Op::kAppend, long_line + "\nnext\n", V{"1", "head-" + std::string(95, 'L'), "next"}},
        {Op::kAppend, long_line.substr(0, 150) + "\n",
         V{"1", "head-" + std::string(95, 'L'), "next", std::string(100, 'L')}}},
       100,
       2},
      // The line feed falls in the first byte of a read, just after a cut.
      {"LineFeedRightAfterTheCut",
       "f.log",
       std::nullopt,
       1 << 16,
       {{Op::kCreate, std::string(20, 'a'), V{}},
        {Op::kAppend, "\n", V{std::string(8, 'a')}},
        {Op::kAppend, "b\n", V{std::string(8, 'a'), "b"}}},
       8,
       1},
      // A cut line still waiting for its line feed when the file is emptied
      // or replaced is delivered as it is, once, and counted once.
      {"CutPartialLineIsDeliveredOnceOnTruncation",
       "f.log",
       "1\n",
       64,
       {{Op::kAppend, long_line, V{"1"}},
        // The first line can come before the long one has been read; a
        // file emptied before that would lose it (as any unread bytes).
        {Op::kAwaitRead, "", std::nullopt},
        {Op::kTruncate, "", std::nullopt},
        {Op::kAppend, "2\n", V{"1", std::string(100, 'L'), "2"}}},
       100,
       1},
      {"CutPartialLineIsDeliveredOnceOnReplacement",
       "f.log",
       "1\n",
       64,
       {{Op::kAppend, long_line, V{"1"}},
        {Op::kMove, "", std::nullopt},
        {Op::kCreate, "2\n", V{"1", std::string(100, 'L'), "2"}}},
       100,
       1},
      {"EventFloodWhileConsumerBlockedLosesNothing",
       "f.log",
       "1\n",
       1 << 16,
       {{Op::kAppend, "", V{"1"}},
        {Op::kHold, "PAUSE\n", V{"1", "PAUSE"}},
        {Op::kStorm, "20000", std::nullopt},
        {Op::kMove, "", std::nullopt},
        {Op::kCreate, "after\n", std::nullopt},
        {Op::kRelease, "", StormLines("1", 20000, "after")}}},
      // The file is emptied and written beyond the follower's offset while
      // the consumer is blocked: the sizes never show the truncation. The
      // lines already in the follower's buffer (read before the truncation)
      // come once, then every new line from the start of the file.
      {"TruncateAndRefillWhileConsumerBlocked",
       "f.log",
       Numbered("o", 500),
       1 << 16,
       {{Op::kAppend, "", NumberedLines("o", 500)},
        {Op::kHold, "PAUSE\nheld1\nheld2\n", Cat({NumberedLines("o", 500), V{"PAUSE"}})},
        {Op::kTruncate, "", std::nullopt},
        {Op::kAppend, Numbered("n", 6000), std::nullopt},
        {Op::kRelease, "", Cat({NumberedLines("o", 500), V{"PAUSE", "held1", "held2"}, NumberedLines("n", 6000)})},
        {Op::kAppend, "last\n",
         Cat({NumberedLines("o", 500), V{"PAUSE", "held1", "held2"}, NumberedLines("n", 6000), V{"last"}})}}},
      // The refill is made of lines of the same length and the same tail as
      // the old ones: only the start of the file tells the files apart.
      {"RefillAlikeAtTheOldOffsetIsStillNoticed",
       "f.log",
       "first-old" + pad + "\n" + Numbered("x", 9, pad),
       1 << 16,
       {{Op::kAppend, "", Cat({V{"first-old" + pad}, NumberedLines("x", 9, pad)})},
        {Op::kHold, "x9" + pad + "\n", Cat({V{"first-old" + pad}, NumberedLines("x", 10, pad)})},
        {Op::kTruncate, "", std::nullopt},
        {Op::kAppend, "first-new" + pad + "\n" + Numbered("x", 10, pad) + "after\n", std::nullopt},
        {Op::kRelease, "",
         Cat({V{"first-old" + pad}, NumberedLines("x", 10, pad), V{"first-new" + pad}, NumberedLines("x", 10, pad),
              V{"after"}})}}},
      // A file rewritten in place to the same size and beyond, without ever
      // being shorter than the offset (an editor saving over it).
      {"RewrittenInPlaceIsReadFromTheStart",
       "f.log",
       "aaaa\nbbbb\n",
       1 << 16,
       {{Op::kAppend, "", V{"aaaa", "bbbb"}},
        {Op::kHold, "cccc\n", V{"aaaa", "bbbb", "cccc"}},
        {Op::kRewrite, "1111\n2222\n3333\n4444\n", std::nullopt},
        {Op::kRelease, "", V{"aaaa", "bbbb", "cccc", "1111", "2222", "3333", "4444"}}}},
  };
}

class FollowerScript : public ::testing::TestWithParam<Script> {};

TEST_P(FollowerScript, DeliversExactLineSequence) {
  const Script& s = GetParam();
  TempDir tmp;
  const std::string path = tmp / s.rel_path;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (s.pre) {
    std::filesystem::create_directories(dir);
    testing::WriteFile(path, *s.pre);
  }
  std::vector<std::string> diag;
  std::mutex diag_mu;
  model::Counters stats;
  FollowerOptions opts;
  opts.ChunkSize = s.chunk;
  opts.MaxLineBytes = s.max_line;
  opts.Diag = [&](std::string_view d) {
    std::lock_guard lk(diag_mu);
    diag.emplace_back(d);
  };
  auto started = Follower::Start(path, stats, opts);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& follower = *started.value();
  std::string moved;
  int moves = 0;
  {
    Consumer consumer(follower);
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      switch (st.op) {
        case Op::kAppend:
          testing::WriteFile(path, st.data, std::ios::app);
          break;
        case Op::kAppendMoved:
          testing::WriteFile(moved, st.data, std::ios::app);
          break;
        case Op::kCreate:
          testing::WriteFile(path, st.data);
          break;
        case Op::kMove:
          moved = path + "." + std::to_string(++moves);
          ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
          break;
        case Op::kDelete:
          ASSERT_EQ(::unlink(path.c_str()), 0);
          break;
        case Op::kTruncate:
          ASSERT_EQ(::truncate(path.c_str(), 0), 0);
          break;
        case Op::kMkdirs:
          std::filesystem::create_directories(dir);
          break;
        case Op::kRemoveDir:
          std::filesystem::remove_all(dir);
          break;
        case Op::kAwaitDiag:
          ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lk(diag_mu);
            for (const auto& d : diag)
              if (d.find(st.data) != std::string::npos) return true;
            return false;
          })) << "step "
              << i << ": the follower never said \"" << st.data << "\"";
          break;
        case Op::kAwaitRead: {
          const uint64_t size = std::filesystem::file_size(path);
          ASSERT_TRUE(WaitUntil([&] { return stats.Reading.Offset.load() == size; }))
              << "step " << i << ": read " << stats.Reading.Offset.load() << " of " << size << " bytes";
          break;
        }
        case Op::kHold:
          consumer.HoldAfterNextLine();
          testing::WriteFile(path, st.data, std::ios::app);
          break;
        case Op::kRelease:
          consumer.Release();
          break;
        case Op::kRewrite: {
          sync::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
          ASSERT_TRUE(fd);
          ASSERT_EQ(::pwrite(fd.get(), st.data.data(), st.data.size(), 0), static_cast<ssize_t>(st.data.size()));
          break;
        }
        case Op::kStorm: {
          int n = std::stoi(st.data);
          sync::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
          ASSERT_TRUE(fd);
          for (int k = 0; k < n; ++k) {
            std::string l = "s" + std::to_string(k) + "\n";
            ASSERT_EQ(::write(fd.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
            ::fchmod(fd.get(), (k & 1) ? 0644 : 0640);
          }
          break;
        }
      }
      if (st.expect) {
        EXPECT_TRUE(WaitUntil([&] { return consumer.Lines().size() >= st.expect->size(); }))
            << "step " << i << ": got " << consumer.Lines().size() << " lines";
        auto got = consumer.Lines();
        ASSERT_EQ(got.size(), st.expect->size()) << "step " << i;
        for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], (*st.expect)[k]) << "step " << i << " line " << k;
      }
    }
    EXPECT_EQ(consumer.Failures(), 0);
  }
  EXPECT_EQ(stats.Reading.LinesCut.Get(), s.cut);
  EXPECT_FALSE(follower.Stop()) << follower.Failure().Text();
}

INSTANTIATE_TEST_SUITE_P(Scripts, FollowerScript, ::testing::ValuesIn(Scripts()),
                         [](const auto& info) { return info.param.name; });

void ManySmallAppendsArriveInOrder(std::chrono::microseconds gather) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  model::Counters stats;
  FollowerOptions opts;
  opts.Gather = gather;
  auto f = Follower::Start(path, stats, std::move(opts));
  ASSERT_TRUE(f.ok());
  constexpr int kLines = 100000;
  {
    Consumer consumer(**f);
    sync::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    for (int i = 0; i < kLines; ++i) {
      std::string l = std::to_string(i) + "\n";
      ASSERT_EQ(::write(fd.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    ASSERT_TRUE(WaitUntil([&] { return consumer.Lines().size() >= kLines; }));
    auto got = consumer.Lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[i], std::to_string(i));
  }
}

// With and without a gather between reads: one write per line, as rsyslog
// writes, and every line arrives once, in order.
TEST(Follower, ManySmallAppendsArriveInOrder) {
  for (const auto gather : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
    SCOPED_TRACE("gather " + std::to_string(gather.count()) + " us");
    ManySmallAppendsArriveInOrder(gather);
  }
}

// What the thread `tid` of this process is blocked in, by system call
// number (-1 while it runs, or when that cannot be read).
long SyscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// After lines, the follower sleeps its gather before it reads again, but a
// wake descriptor (the run's cancellation, a reload) still ends that sleep
// at once, and the line written meanwhile comes with the next call.
TEST(Follower, AGatherEndsAtOnceOnAWakeDescriptor) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  testing::WriteFile(path, "1\n");
  FollowerOptions opts;
  opts.Gather = std::chrono::hours(1);
  model::Counters stats;
  auto f = Follower::Start(path, stats, std::move(opts));
  ASSERT_TRUE(f.ok());
  sync::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  const int fds[] = {wake.get()};
  std::string_view line;
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "1");
  const pid_t self = static_cast<pid_t>(::gettid());
  bool gathered = false;
  std::thread poke([&] {
    // The gather is the one sleep that watches the wake descriptors alone,
    // with a timeout: ppoll.
    gathered = WaitUntil([&] { return SyscallOf(self) == SYS_ppoll; });
    testing::WriteFile(path, "2\n", std::ios::app);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });
  EXPECT_EQ((*f)->Wait(line, fds), Follower::Next::kWoken);
  poke.join();
  EXPECT_TRUE(gathered);
  uint64_t v;
  ASSERT_EQ(::read(wake.get(), &v, sizeof v), static_cast<ssize_t>(sizeof v));
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "2");
}

// The gather after a read is the long one only when the reads since the
// last sleep brought little: a line shorter than SparseBytes leaves the
// follower in the hour-long gather (ppoll, watching the wake descriptor), a
// longer one in the short gather and then in the plain wait for a change
// (poll). Either sleep ends on the wake descriptor.
TEST(Follower, ASparseStreamGathersLonger) {
  struct Case {
    const char* line;
    long sleeps_in;
  };
  const Case cases[] = {
      {"1", SYS_ppoll},
      {"a line of more than sixteen bytes", SYS_poll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir tmp;
    const std::string path = tmp / "f.log";
    testing::WriteFile(path, std::string(c.line) + "\n");
    FollowerOptions opts;
    opts.Gather = std::chrono::microseconds(1);
    opts.SparseGather = std::chrono::hours(1);
    opts.SparseBytes = 16;
    model::Counters stats;
    auto f = Follower::Start(path, stats, std::move(opts));
    ASSERT_TRUE(f.ok());
    sync::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    const int fds[] = {wake.get()};
    std::string_view line;
    ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
    EXPECT_EQ(line, c.line);
    const pid_t self = static_cast<pid_t>(::gettid());
    bool slept = false;
    std::thread poke([&] {
      slept = WaitUntil([&] { return SyscallOf(self) == c.sleeps_in; });
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    });
    EXPECT_EQ((*f)->Wait(line, fds), Follower::Next::kWoken);
    poke.join();
    EXPECT_TRUE(slept);
  }
}

// A file that already holds many chunks is read to its end without a
// gather between the chunks (which would stall here for an hour), and a
// line appended before the next call comes at once.
TEST(Follower, ABacklogIsReadWithoutAPause) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  std::string backlog;
  for (int i = 0; i < 500; ++i) backlog += "line " + std::to_string(i) + "\n";
  testing::WriteFile(path, backlog);
  FollowerOptions opts;
  opts.Gather = std::chrono::hours(1);
  opts.ChunkSize = 64;
  model::Counters stats;
  auto f = Follower::Start(path, stats, std::move(opts));
  ASSERT_TRUE(f.ok());
  sync::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  const int fds[] = {wake.get()};
  std::string_view line;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
    ASSERT_EQ(line, "line " + std::to_string(i));
  }
  testing::WriteFile(path, "after\n", std::ios::app);
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "after");
}

// Whatever the length of a line, the follower holds about a chunk and the
// kept bytes of it, never the line.
TEST(Follower, AHugeLineDoesNotGrowTheBuffer) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  constexpr size_t kChunk = 4096;
  const std::string huge(8 << 20, 'x');
  testing::WriteFile(path, "before\n" + huge + "\nafter\n");
  model::Counters stats;
  FollowerOptions opts;
  opts.ChunkSize = kChunk;
  auto f = Follower::Start(path, stats, std::move(opts));
  ASSERT_TRUE(f.ok());
  const int fds[] = {-1};
  std::string_view line;
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "before");
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, huge.substr(0, rfc5424::kMaxConsidered));
  EXPECT_LE((*f)->BufferCapacity(), 2 * (kChunk + rfc5424::kMaxConsidered));
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(stats.Reading.LinesCut.Get(), 1u);
  EXPECT_EQ(stats.Reading.BytesRead.Get(), 7 + huge.size() + 7);
}

TEST(Follower, WakeDescriptorEndsTheWaitWithoutConsumingALine) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  testing::WriteFile(path, "1\n");
  model::Counters stats;
  auto f = Follower::Start(path, stats, {});
  ASSERT_TRUE(f.ok());
  sync::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  const int fds[] = {wake.get()};
  std::string_view line;
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "1");
  std::thread poke([&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });
  EXPECT_EQ((*f)->Wait(line, fds), Follower::Next::kWoken);
  poke.join();
}

// The consumer hands on what it gathered when the lines read are used up:
// never while buffered lines remain, always before the follower would wait.
TEST(Follower, OnDrainedComesOnceTheReadLinesAreUsedUp) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  testing::WriteFile(path, "1\n2\n3\n");
  int drained = 0;
  FollowerOptions opts;
  opts.OnDrained = [&] { ++drained; };
  model::Counters stats;
  auto f = Follower::Start(path, stats, std::move(opts));
  ASSERT_TRUE(f.ok());
  sync::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  const int fds[] = {wake.get()};
  std::string_view line;
  ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
  EXPECT_EQ(line, "1");
  const int after_read = drained;
  EXPECT_GE(after_read, 1);  // before the read that brought the lines
  for (const char* want : {"2", "3"}) {
    ASSERT_EQ((*f)->Wait(line, fds), Follower::Next::kLine);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(drained, after_read);  // lines were still at hand
  std::thread poke([&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });
  EXPECT_EQ((*f)->Wait(line, fds), Follower::Next::kWoken);
  poke.join();
  EXPECT_GT(drained, after_read);  // before it looked for more or waited
}

TEST(Follower, UnreadablePathIsReportedOnceThenRecovers) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  std::filesystem::create_directory(path);  // a directory where the file should be
  std::vector<std::string> diag;
  FollowerOptions opts;
  opts.Diag = [&](std::string_view) {};
  model::Counters stats;
  auto f = Follower::Start(path, stats, opts);
  ASSERT_TRUE(f.ok());
  {
    Consumer consumer(**f);
    ASSERT_TRUE(WaitUntil([&] { return consumer.Failures() == 1; }));
    EXPECT_NE(consumer.LastFailure().find("not a regular file"), std::string::npos) << consumer.LastFailure();
    std::filesystem::remove(path);
    testing::WriteFile(path, "back\n");
    ASSERT_TRUE(WaitUntil([&] { return consumer.Lines().size() == 1; }));
    EXPECT_EQ(consumer.Lines()[0], "back");
    EXPECT_EQ(consumer.Failures(), 1);
  }
  EXPECT_FALSE((*f)->Stop());
}

TEST(Follower, StopReportsAFailureStillInForce) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  std::filesystem::create_directory(path);
  FollowerOptions opts;
  opts.Diag = [](std::string_view) {};
  model::Counters stats;
  auto f = Follower::Start(path, stats, opts);
  ASSERT_TRUE(f.ok());
  {
    Consumer consumer(**f);
    ASSERT_TRUE(WaitUntil([&] { return consumer.Failures() == 1; }));
  }
  Error e = (*f)->Stop();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find(path), std::string::npos);
}

TEST(Follower, StartRejectsPathsThatNameNoFile) {
  for (const char* p : {"", "/tmp/dir/"}) {
    model::Counters stats;
    auto f = Follower::Start(p, stats, {});
    EXPECT_FALSE(f.ok()) << p;
  }
}

}  // namespace
}  // namespace twk::services
