// The read position against the real peers, as a host runs it: a private
// rsyslogd writes the followed file through the drop-in the plugin installs,
// the real logrotate rotates it every few seconds with the logrotate file the
// plugin installs, numbered records arrive on rsyslogd's socket at a few
// hundred a second, and the plugin is killed (SIGKILL) three times and
// started again. Every record must reach the agent; a record may arrive
// twice only when a kill took it in flight, that is when its line lay after
// the offset the position file held right after that kill.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

constexpr int64_t kLines = 24000;
constexpr int64_t kLinesPerSecond = 400;
constexpr auto kRotateEvery = seconds(3);

// Sends numbered records of kSource at user.notice to rsyslogd's socket in
// the local form `logger` uses, at a steady pace, from a thread of its own.
class RecordWriter {
 public:
  RecordWriter(std::string socket, int64_t lines, int64_t per_second)
      : socket_(std::move(socket)), lines_(lines), per_second_(per_second) {}
  // A test that fails midway does not wait for the rest of the stream.
  ~RecordWriter() {
    stop_.store(true);
    Join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t Written() const { return written_.load(); }
  bool Done() const { return done_.load(); }
  const std::string& Error() const { return error_; }

 private:
  void Run() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    const auto start = Clock::now();
    for (int64_t seq = 0; seq < lines_ && fd >= 0 && !stop_.load();) {
      const auto due = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() * per_second_ / 1000;
      if (seq >= due) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      const std::string msg = "<13>" + Rfc3164Now() + " " + kSource + "[4242]: " + Message(seq);
      if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // A blocking datagram socket fails only while rsyslogd has no
        // socket; nothing of the stream may be skipped, so try again.
        if (Clock::now() - start > seconds(600)) {
          error_ = std::string("sendto: ") + std::strerror(errno);
          break;
        }
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      written_.store(++seq);
    }
    if (fd >= 0) ::close(fd);
    done_.store(true);
  }

  static std::string Rfc3164Now() {
    const time_t now = ::time(nullptr);
    tm t{};
    ::localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &t);
    return buf;
  }

  std::string socket_;
  int64_t lines_, per_second_;
  std::atomic<int64_t> written_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

// What one kill left: the lines it may repeat and what the start after it
// said.
struct Kill {
  int64_t at_line = 0;
  bool position_saved = false;
  std::string position_file;  // "followed", "rotated copy" or "none"
  std::vector<int64_t> window;
  int64_t resumed = -1;
};

class PositionSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"rsyslogd", "logrotate"})
      if (FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
};

TEST_F(PositionSoak, RotationsAndKillsUnderLoadLoseNothing) {
  SoakRun run;
  PrivateRsyslogd rs(run.tmp.Dir("rs"), run.layout.etc);
  // The plugin installs its drop-ins at the first start and restarts
  // rsyslog through `service`: the shim restarts the private daemon.
  WriteServiceShim(run.layout.shim_bin, run.layout.service_calls, ShimAction::kRestart, &rs);
  ASSERT_TRUE(rs.Start()) << "the private rsyslogd did not start";

  // The logrotate file the plugin installs makes rsyslog reopen its output
  // in its postrotate, through the command TARNWICK_RSYSLOG_ROTATE names
  // when the plugin writes the file: here a HUP to the private daemon.
  // systemctl and invoke-rc.d first in logrotate's PATH only record, so
  // that no rotation can ever reach the host's rsyslog.
  // The hook notes each call, to show that every rotation went through it.
  const std::string hook = run.tmp / "rsyslog-rotate";
  const std::string hups = run.tmp / "rotate-hook.calls";
  WriteFile(
      hook,
      "#!/bin/sh\necho hup >>'" + hups + "'\nexec '" + WriteRsyslogRotateHook(run.tmp.Dir("hook-bin"), rs) + "'\n",
      0755);
  run.plugin_env.push_back("TARNWICK_RSYSLOG_ROTATE=" + hook);
  const std::string guard_bin = run.tmp.Dir("guard-bin");
  const std::string system_calls = run.tmp / "system-rsyslog.calls";
  for (const char* p : {"systemctl", "invoke-rc.d"})
    WriteFile(guard_bin + "/" + p, "#!/bin/sh\necho \"$0 $*\" >>'" + system_calls + "'\n", 0755);
  const char* path_env = std::getenv("PATH");
  const std::vector<std::string> rotate_env = {"PATH=" + guard_bin + ":" + run.layout.shim_bin + ":" +
                                               (path_env ? path_env : "/usr/bin:/bin")};
  const std::string logrotate_conf = run.layout.etc + "/logrotate.d/agent";
  int64_t rotations = 0;
  // `plugin_up`: the plugin runs, and the test waits until it holds the
  // file open before the file is renamed (rotate 1: the rename after it
  // deletes the copy, which a reader must hold open by then).
  auto rotate = [&](bool plugin_up) {
    // rsyslogd makes the file again at the first record after its HUP.
    ASSERT_TRUE(WaitUntil([&] { return Exists(run.layout.syslog_file); }, seconds(30)));
    if (plugin_up) {
      ASSERT_TRUE(WaitUntil([&] { return FollowerPos(run.pid, run.layout.syslog_file).has_value(); }, seconds(60)))
          << "the plugin did not open the followed file of rotation " << rotations;
    }
    RunResult r = RunCommand({FindProgram("logrotate"), "-f", "-s", run.tmp / "logrotate.state", logrotate_conf},
                             run.tmp.Path(), rotate_env);
    ASSERT_EQ(r.code, 0) << r.out << r.err << "\n" << ReadFile(logrotate_conf);
    ++rotations;
  };

  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(run.layout.service_calls + ".done").size() == 2; }))
      << "the plugin did not restart rsyslog after installing its drop-ins: " << ReadFile(run.layout.service_calls);
  ASSERT_TRUE(Exists(logrotate_conf));
  // A record no rule selects until rsyslogd writes the followed file, and
  // the plugin holds it open: a file rotated away before any reader opened
  // it is lost to every follower by name.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rs.Log("probe", "user.info", "probe");
        return Exists(run.layout.syslog_file);
      },
      seconds(30), milliseconds(200)));
  ASSERT_TRUE(WaitUntil([&] { return FollowerPos(run.pid, run.layout.syslog_file).has_value(); }, seconds(30)));

  RecordWriter writer(rs.Socket(), kLines, kLinesPerSecond);
  writer.Start();

  // Three kills at spread-out moments: one started again at once, one with
  // a rotation while the plugin is down (its position is then in the
  // rotated copy), one down while a second's worth of records goes on.
  const std::string position_file = PositionFile(run.layout);
  std::vector<Kill> kills;
  auto kill = [&](int n) {
    Kill k;
    k.at_line = writer.Written();
    run.mem.Sample(run.pid);
    run.plugin.Kill();
    ::unlink(run.layout.plugin_pipe.c_str());  // the next start's readiness wait must not see it
    // The lines this kill may repeat: after the saved offset in the file
    // the position names, and all of a newer file. Without a position,
    // every line on disk.
    const std::string copy = run.layout.syslog_file + ".1";
    const std::optional<SavedPosition> pos = ReadSavedPosition(position_file);
    k.position_saved = pos.has_value();
    auto from = [&](const std::string& file, int64_t offset) {
      const std::string bytes = ReadFile(file);
      if (offset < 0 || offset > static_cast<int64_t>(bytes.size())) offset = 0;
      for (int64_t s : SeqsIn(std::string_view(bytes).substr(static_cast<size_t>(offset)), kLines))
        k.window.push_back(s);
    };
    if (pos && IsPositionFile(run.layout.syslog_file, *pos)) {
      k.position_file = "followed";
      from(run.layout.syslog_file, pos->offset);
    } else if (pos && IsPositionFile(copy, *pos)) {
      k.position_file = "rotated copy";
      from(copy, pos->offset);
      from(run.layout.syslog_file, 0);
    } else {
      k.position_file = "none";
      from(copy, 0);
      from(run.layout.syslog_file, 0);
    }
    if (n == 1) {
      ASSERT_NO_FATAL_FAILURE(rotate(false));
    }
    if (n == 2) {
      const int64_t until = writer.Written() + kLinesPerSecond;
      ASSERT_TRUE(WaitUntil([&] { return writer.Written() >= until || writer.Done(); }, seconds(60)));
    }
    ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
    k.resumed = StatsCounter(run.layout, "positionResumed");
    kills.push_back(std::move(k));
  };

  const int64_t kill_at[] = {kLines / 4, kLines / 2, kLines * 3 / 4};
  auto next_rotation = Clock::now() + kRotateEvery;
  int64_t caught_up_bytes = 0;
  while (!writer.Done()) {
    const size_t n = kills.size();
    if (n < std::size(kill_at) && writer.Written() >= kill_at[n]) {
      caught_up_bytes += std::max<int64_t>(0, StatsCounter(run.layout, "positionCaughtUpBytes"));
      ASSERT_NO_FATAL_FAILURE(kill(static_cast<int>(n)));
      next_rotation = Clock::now() + kRotateEvery;
    } else if (Clock::now() >= next_rotation) {
      run.mem.Sample(run.pid);
      ASSERT_NO_FATAL_FAILURE(rotate(true));
      next_rotation = Clock::now() + kRotateEvery;
    } else {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  writer.Join();
  ASSERT_EQ(writer.Written(), kLines) << writer.Error();

  // rsyslogd writes in order: once the last record is on disk (in the
  // followed file, or in the copy when a rotation came after it) every
  // earlier one is, and the end marker comes after them all.
  const std::string last = " " + Message(kLines - 1) + "\n";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(run.layout.syslog_file).find(last) != std::string::npos ||
               ReadFile(run.layout.syslog_file + ".1").find(last) != std::string::npos;
      },
      seconds(60), milliseconds(50)))
      << "rsyslogd did not write the last record";
  caught_up_bytes += std::max<int64_t>(0, StatsCounter(run.layout, "positionCaughtUpBytes"));
  ASSERT_NO_FATAL_FAILURE(run.WaitForEndMarker());
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  // rsyslogd's own copy of the stream (its all.log, never rotated) shows
  // what it received: a record it dropped is no loss of the plugin's.
  std::vector<bool> at_rsyslog(static_cast<size_t>(kLines), false);
  for (int64_t s : SeqsIn(ReadFile(rs.AllLog()), kLines)) at_rsyslog[static_cast<size_t>(s)] = true;
  const int64_t rsyslog_lost = std::count(at_rsyslog.begin(), at_rsyslog.end(), false);

  Tally t = Account(run.layout.agent_out, kLines);
  // A line may arrive once more for each kill whose window holds it.
  std::vector<int> allowed(static_cast<size_t>(kLines), 0);
  int64_t window_lines = 0;
  for (const Kill& k : kills) {
    std::set<int64_t> once(k.window.begin(), k.window.end());
    for (int64_t s : once) ++allowed[static_cast<size_t>(s)];
    window_lines += static_cast<int64_t>(once.size());
  }
  int64_t outside = 0;
  std::vector<int64_t> outside_samples;
  for (int64_t s = 0; s < kLines; ++s) {
    const int extra = std::max(0, t.seen[static_cast<size_t>(s)] - 1);
    if (extra > allowed[static_cast<size_t>(s)]) {
      outside += extra - allowed[static_cast<size_t>(s)];
      if (outside_samples.size() < 10) outside_samples.push_back(s);
    }
  }

  std::string kill_text;
  for (size_t i = 0; i < kills.size(); ++i) {
    const Kill& k = kills[i];
    kill_text += " kill" + std::to_string(i + 1) + "(line=" + std::to_string(k.at_line) +
                 ",position=" + (k.position_saved ? k.position_file : "none") +
                 ",window=" + std::to_string(k.window.size()) + ",resumed=" + std::to_string(k.resumed) + ")";
  }
  const int64_t hook_calls = static_cast<int64_t>(ReadLines(hups).size());
  Report(TestName(), kLines, t.Accounted(), t.Lost(), run.mem.hwm_kb,
         "delivered=" + std::to_string(t.pieces) + " repeated=" + std::to_string(t.Repeated()) +
             " repeated_outside_kill_windows=" + std::to_string(outside) +
             " kill_window_lines=" + std::to_string(window_lines) + " rotations=" + std::to_string(rotations) +
             " postrotate_hups=" + std::to_string(hook_calls) + " caught_up_bytes=" + std::to_string(caught_up_bytes) +
             " rsyslog_lost=" + std::to_string(rsyslog_lost) + kill_text);

  EXPECT_EQ(ReadFile(system_calls), "") << "a rotation reached for the host's rsyslog";
  // copytruncate loses what rsyslog writes between the copy and the
  // truncation; the installed file renames and has rsyslog reopen instead.
  EXPECT_EQ(hook_calls, rotations) << "the installed logrotate file did not make rsyslog reopen its output:\n"
                                   << ReadFile(logrotate_conf);
  EXPECT_EQ(rsyslog_lost, 0) << "rsyslogd itself did not receive every record";
  EXPECT_EQ(t.Lost(), 0) << Describe(t);
  std::string samples;
  for (int64_t s : outside_samples) samples += " " + std::to_string(s);
  EXPECT_EQ(outside, 0) << "lines repeated beyond the in-flight window of a kill:" << samples << "\n" << Describe(t);
  EXPECT_LE(t.Repeated(), window_lines);
  EXPECT_EQ(t.corrupt, 0) << Describe(t);
  EXPECT_EQ(t.unexpected, 0) << Describe(t);
  EXPECT_EQ(t.records, t.pieces) << Describe(t);
  for (const Kill& k : kills) EXPECT_TRUE(k.position_saved) << "no position file after the kill at line " << k.at_line;
}

}  // namespace
}  // namespace twk::soak
