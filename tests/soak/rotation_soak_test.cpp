// Rotation under continuous writing, with the real logrotate (private state
// file, forced runs) on the followed file and the reference agent counting
// what arrives. Every line carries its sequence number, so the agent's side
// shows each line lost or repeated, not just totals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

constexpr int64_t kRounds = 8;
constexpr int64_t kLinesPerRound = 1500;
constexpr int64_t kBatch = 100;

enum class Rotation { kCreate, kDelete };

struct RotationCase {
  const char* name;
  Rotation how;
};

class LogrotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram("logrotate").empty()) GTEST_SKIP() << "logrotate is not installed";
  }

  // A logrotate configuration of the test's own for the followed file.
  std::string WriteLogrotateConf(const SoakRun& run, const char* directive) {
    const std::string conf = run.tmp / "logrotate.conf";
    WriteFile(conf, run.layout.syslog_file + " {\n  rotate 1000\n  " + directive + "\n  missingok\n  nocompress\n}\n");
    return conf;
  }
  void Logrotate(const SoakRun& run, const std::string& conf) {
    RunResult r = RunCommand({FindProgram("logrotate"), "-f", "-s", run.tmp / "logrotate.state", conf}, run.tmp.Path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
};

class RotationSoak : public LogrotateTest, public ::testing::WithParamInterface<RotationCase> {};

// Move-and-recreate and delete-and-recreate lose nothing and repeat nothing.
// Before each rotation the test waits until the plugin holds the current
// file open: a file that is renamed or removed before any reader opened it
// is gone for every follower by name, whatever its design.
TEST_P(RotationSoak, EveryLineArrivesOnce) {
  const RotationCase& c = GetParam();
  SoakRun run;
  const std::string conf = WriteLogrotateConf(run, "create 0644");
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());

  int64_t seq = 0;
  for (int64_t r = 0; r < kRounds; ++r) {
    ASSERT_NO_FATAL_FAILURE(AppendBatches(run.layout.syslog_file, run.clock, seq, seq + kLinesPerRound, kBatch));
    seq += kLinesPerRound;
    ASSERT_TRUE(WaitUntil([&] { return FollowerPos(run.pid, run.layout.syslog_file).has_value(); }, seconds(60)))
        << "the plugin never opened the file of round " << r;
    run.mem.Sample(run.pid);
    if (c.how == Rotation::kCreate) {
      ASSERT_NO_FATAL_FAILURE(Logrotate(run, conf));
      ASSERT_TRUE(Exists(run.layout.syslog_file + ".1"));
    } else {
      ASSERT_EQ(::unlink(run.layout.syslog_file.c_str()), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(AppendBatches(run.layout.syslog_file, run.clock, seq, seq + kLinesPerRound, kBatch));
  seq += kLinesPerRound;
  ASSERT_NO_FATAL_FAILURE(run.WaitForEndMarker());
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  Tally t = Account(run.layout.agent_out, seq);
  ExpectExactlyOnce(t);
  Report(TestName(), seq, t.Accounted(), t.Lost(), run.mem.hwm_kb,
         "rotations=" + std::to_string(kRounds) + " requests=" + std::to_string(t.requests));
}

// Lines of every file copytruncate left: the rotated copies and the file.
std::vector<bool> LinesOnDisk(const std::string& file, int64_t written) {
  std::vector<bool> on_disk(static_cast<size_t>(written), false);
  auto scan = [&](const std::string& path) {
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      auto p = line.find("seq=");
      if (p == std::string::npos || line.size() < p + 12) continue;
      int64_t seq = std::strtoll(line.c_str() + p + 4, nullptr, 10);
      if (seq >= 0 && seq < written && line.compare(p, std::string::npos, Message(seq)) == 0)
        on_disk[static_cast<size_t>(seq)] = true;
    }
  };
  scan(file);
  for (int i = 1; Exists(file + "." + std::to_string(i)); ++i) scan(file + "." + std::to_string(i));
  return on_disk;
}

// copytruncate while a writer keeps appending. Lines that land between
// logrotate's copy and its truncate are in no file at all: they are counted
// (from the files on disk) and reported, not asserted away, and so are the
// lines that reached only the copy before the follower read them. What must
// hold: nothing arrives twice or unexpected, and after the last truncation,
// once the plugin has seen it, nothing is lost.
TEST_F(LogrotateTest, CopyTruncateLosesOnlyTheWindow) {
  SoakRun run;
  const std::string conf = WriteLogrotateConf(run, "copytruncate");
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());

  // The writer appends batches until told to stop (or a hard cap). Before
  // each batch it waits (bounded) until the plugin has read the file to its
  // end: a writer that outruns the reader by more than the old offset right
  // after a truncation hides the truncation from any follower that goes by
  // sizes, and that loss would be the test's pace, not the plugin's.
  constexpr int64_t kCap = kRounds * kLinesPerRound * 4;
  std::atomic<int64_t> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int64_t seq = 0;
    while (!stop.load() && seq < kCap) {
      // Before the first batch there is no file yet, and nothing to catch up on.
      WaitUntil([&] { return stop.load() || seq == 0 || FollowerCaughtUp(run.pid, run.layout.syslog_file); },
                seconds(60), milliseconds(1));
      if (!AppendFile(run.layout.syslog_file, SeqLines(run.clock, seq, seq + kBatch))) break;
      seq += kBatch;
      written.store(seq);
    }
  });
  for (int64_t r = 0; r < kRounds; ++r) {
    const int64_t target = (r + 1) * kLinesPerRound;
    EXPECT_TRUE(WaitUntil([&] { return written.load() >= target; }, seconds(60)));
    run.mem.Sample(run.pid);
    Logrotate(run, conf);
  }
  stop.store(true);
  writer.join();
  int64_t seq = written.load();

  // The last truncation with no writer: wait until the plugin has read the
  // whole file, truncate, and wait until it has started over at offset 0.
  ASSERT_TRUE(WaitUntil([&] { return FollowerCaughtUp(run.pid, run.layout.syslog_file); }, seconds(120)));
  ASSERT_NO_FATAL_FAILURE(Logrotate(run, conf));
  ASSERT_EQ(FileSize(run.layout.syslog_file), 0);
  ASSERT_TRUE(WaitUntil([&] { return FollowerCaughtUp(run.pid, run.layout.syslog_file); }, seconds(60)))
      << "the plugin did not notice the last truncation";
  const int64_t after_last = seq;
  ASSERT_NO_FATAL_FAILURE(AppendBatches(run.layout.syslog_file, run.clock, seq, seq + kLinesPerRound, kBatch));
  seq += kLinesPerRound;
  ASSERT_NO_FATAL_FAILURE(run.WaitForEndMarker());
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  Tally t = Account(run.layout.agent_out, seq);
  std::vector<bool> on_disk = LinesOnDisk(run.layout.syslog_file, seq);
  int64_t in_window = 0, missed_on_disk = 0, lost_after_last = 0;
  for (int64_t i = 0; i < seq; ++i) {
    const bool got = t.seen[static_cast<size_t>(i)] > 0;
    in_window += !on_disk[static_cast<size_t>(i)];
    missed_on_disk += !got && on_disk[static_cast<size_t>(i)];
    lost_after_last += !got && i >= after_last;
  }
  EXPECT_EQ(lost_after_last, 0) << Describe(t);
  EXPECT_EQ(t.Repeated(), 0) << Describe(t);
  EXPECT_EQ(t.unexpected, 0) << Describe(t);
  EXPECT_EQ(t.records, t.pieces) << Describe(t);
  // copytruncate loses what the follower had not read when the truncate
  // came: lines written between copy and truncate (in no file at all) and
  // lines only in the copy (a follower by name never reads the copy).
  Report(TestName(), seq, t.Accounted(), t.Lost(), run.mem.hwm_kb,
         "rotations=" + std::to_string(kRounds + 1) + " in_no_file(copy_truncate_window)=" + std::to_string(in_window) +
             " lost_only_in_copy=" + std::to_string(missed_on_disk) + " cut_lines=" + std::to_string(t.corrupt) +
             " lost_after_last_truncation=" + std::to_string(lost_after_last));
}

INSTANTIATE_TEST_SUITE_P(Modes, RotationSoak,
                         ::testing::Values(RotationCase{"MoveAndCreate", Rotation::kCreate},
                                           RotationCase{"DeleteAndRecreate", Rotation::kDelete}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::soak
