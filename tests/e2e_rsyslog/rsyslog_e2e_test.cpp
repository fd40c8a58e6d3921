// The event processor against the real peers: the drop-ins it writes are
// loaded by a private rsyslogd (own socket, work directory and pid file),
// records come from `logger -u`, the logrotate file is run by a real
// logrotate, and a `service` shim first in PATH records each restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/timeutil.h"
#include "src/model/config.h"
#include "src/services/event_processor.h"
#include "src/services/rsyslog.h"
#include "tests/processor/test_support.h"
#include "tests/support/env.h"
#include "tests/support/run_parts.h"

namespace twk::services {
namespace {

using testing::Child;
using testing::LogLines;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kOrigin = "origin-e2e";

logger::Log& TestLog(LogLines& w) { return testing::CapturedDebugLog(w, "rsyslog-e2e-"); }

// A temporary root with etc/, a `service` shim, a postrotate command for
// the logrotate file that HUPs the host's own rsyslogd (never the system's),
// and the record in force naming the output file; the environment is
// restored afterwards.
class Host {
 public:
  explicit Host(int shim_exit, const std::string& out_rel = "out/agent.log") {
    etc_ = tmp_ / "etc";
    std::filesystem::create_directories(etc_ + "/rsyslog.d");
    std::filesystem::create_directories(etc_ + "/logrotate.d");
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "work");
    shim_log_ = tmp_ / "service.calls";
    const std::string shim = tmp_ / "bin/service";
    testing::WriteFile(shim, "#!/bin/sh\necho \"$*\" >> '" + shim_log_ + "'\nexit " + std::to_string(shim_exit) + "\n");
    ::chmod(shim.c_str(), 0755);
    out_ = tmp_ / out_rel;
    sock_ = tmp_ / "log.sock";
    pid_file_ = tmp_ / "rsyslogd.pid";
    // Before the HUP, one more record goes into the renamed file, and the
    // script waits until rsyslogd has written it there: a record the
    // follower can only read by draining the renamed file to its end.
    rotate_ = tmp_ / "bin/hup-rsyslogd";
    testing::WriteFile(rotate_, "#!/bin/sh\nlogger -u '" + sock_ + "' -t app -p user.notice " + kInRenamed +
                                    "\ni=0\nuntil grep -q " + kInRenamed + " '" + out_ +
                                    ".1'; do\n  i=$((i+1)); [ $i -gt 3000 ] && exit 1; sleep 0.01\ndone\n"
                                    "kill -HUP \"$(cat '" +
                                    pid_file_ + "')\"\n");
    ::chmod(rotate_.c_str(), 0755);

    const char* path = std::getenv("PATH");
    env_.Set("PATH", (tmp_ / "bin") + ":" + (path ? path : ""));
    env_.Set("TARNWICK_ETC_DIR", etc_);
    env_.Set("TARNWICK_RSYSLOG_ROTATE", rotate_);

    model::EventLogPluginConfig cfg;
    cfg.RSyslogFilePath = out_;
    model::Rule rule;
    rule.Collector = "syslog";
    rule.OriginID = kOrigin;
    rule.EventDetails.Facility = 1;
    rule.EventDetails.Severity = {0, 1, 2, 3, 4, 5, 6, 7};
    cfg.Rules.push_back(rule);
    store_.Store(cfg);
  }

  std::vector<std::string> ShimCalls() const {
    std::vector<std::string> v;
    std::istringstream in(testing::ReadFile(shim_log_));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  // A private rsyslogd that loads the plugin's drop-in.
  void StartRsyslog() {
    const std::string conf = tmp_ / "rsyslog.conf";
    testing::WriteFile(conf, "global(workDirectory=\"" + (tmp_ / "work") +
                                 "\")\n"
                                 "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                 "input(type=\"imuxsock\" Socket=\"" +
                                 sock_ + "\" RateLimit.Interval=\"0\")\n$IncludeConfig " + etc_ +
                                 "/rsyslog.d/*.conf\n");
    rsyslogd_ = Child({"rsyslogd", "-n", "-f", conf, "-i", pid_file_});
    ASSERT_GT(rsyslogd_.pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sock_); })) << "rsyslogd did not open its socket";
  }
  void Send(const std::string& msg) {
    ASSERT_EQ(testing::Run({"logger", "-u", sock_, "-t", "app", "-p", "user.notice", msg}), 0);
  }

  std::string ConfigPath() const { return tmp_ / "tarnwick_cfg.json"; }

  TempDir tmp_;
  static constexpr const char* kInRenamed = "m4-in-renamed-file";
  std::string etc_, shim_log_, out_, sock_, pid_file_, rotate_;
  model::ConfigStore store_;  // the record in force of the runs on this host
  Child rsyslogd_;
  testing::ScopedEnv env_;  // declared last: the environment is put back before the rest goes
};

// One run of the processor with its own context and queues, over the
// host's record in force.
struct ProcessorRun {
  LogLines writer;
  logger::Log& log = TestLog(writer);
  entity::RunContext ctx{"0c6d3d9e-0000-11ef-8000-0000000000e2"};
  testing::RunParts parts;
  entity::EventQueue& events = parts.Events;
  const entity::Run run;
  std::unique_ptr<EventProcessor> processor;

  // The read position is kept beside `config_path`, in the host's folder.
  ProcessorRun(model::ConfigStore& store, const std::string& config_path)
      : run{.Ctx = ctx,
            .Log = log,
            .Config = store,
            .Stats = parts.Stats,
            .Channels = parts.Channels(),
            .Paths = {.ConfigPath = config_path, .EtcDir = EtcDir(), .RotateCommand = RotateCommand()}} {
    processor = InitEventProcessor(run);
  }
  ~ProcessorRun() {
    Stop();
    log.SetWriter(nullptr);
  }
  void Stop() {
    ctx.CancelRun();
    processor.reset();
  }
  // The next `n` records, or fewer when they do not come within the limit.
  std::vector<eventlog::EventLogMessage> Take(size_t n) {
    std::vector<eventlog::EventLogMessage> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n) {
      std::optional<eventlog::EventLogMessage> m;
      if (!WaitUntil([&] { return (m = events.TryPop()).has_value(); }, deadline - std::chrono::steady_clock::now(),
                     std::chrono::milliseconds(1)))
        break;
      // Taken as the agent's answer would: the record's line is done.
      if (processor->Positions() != nullptr) processor->Positions()->Release(m->Hold);
      got.push_back(std::move(*m));
    }
    return got;
  }
  void ExpectMessages(const std::vector<std::string>& want) {
    auto got = Take(want.size());
    std::vector<std::string> msgs;
    for (const auto& m : got) msgs.push_back(m.Message);
    ASSERT_EQ(msgs, want);
    for (const auto& m : got) {
      EXPECT_EQ(m.Source, "app");
      EXPECT_EQ(m.Facility, 1);
      EXPECT_EQ(m.Severity, 5);
      EXPECT_EQ(m.OriginID, kOrigin);
    }
    EXPECT_EQ(events.Size(), 0u) << "no record beyond the expected ones";
  }
};

std::string Padded(const std::string& tag) { return tag + "-" + std::string(300, 'p'); }

// True while process `pid` holds `path` open, also once the path is gone.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
    if (target == path || target == path + " (deleted)") return true;
  }
  return false;
}

TEST(RsyslogEndToEnd, FirstStartRotationsAndSecondStart) {
  Host host(0);
  {
    ProcessorRun run(host.store_, host.ConfigPath());
    EXPECT_EQ(host.ShimCalls(), (std::vector<std::string>{"rsyslog restart", "rsyslog restart"}));
    EXPECT_EQ(testing::ReadFile(host.etc_ + "/logrotate.d/agent"),
              host.out_ +
                  " {\n\t\t\tweekly\n\t\t\trotate 1\n\t\t\tmaxsize 50M\n\t\t\tnocreate\n\t\t\tpostrotate\n\t\t\t\t" +
                  host.rotate_ + "\n\t\t\tendscript\n\t\t}");
    host.StartRsyslog();

    for (const char* m : {"m1", "m2", "m3"}) host.Send(Padded(m));
    run.ExpectMessages({Padded("m1"), Padded("m2"), Padded("m3")});
    // The copy holds every user's records: not readable by others.
    struct stat st {};
    ASSERT_EQ(::stat(host.out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The real logrotate with the plugin's file: the file is renamed, its
    // postrotate command writes one more record into the renamed file and
    // HUPs rsyslogd, which then writes to a new file by the name. The
    // follower reads the renamed file to its end, then the new one.
    ASSERT_EQ(testing::Run({"logrotate", "-f", "-s", host.tmp_ / "logrotate.state", host.etc_ + "/logrotate.d/agent"}),
              0);
    const std::string renamed = testing::ReadFile(host.out_ + ".1");
    EXPECT_NE(renamed.find(Padded("m1")), std::string::npos) << "the file was renamed, not copied";
    EXPECT_NE(renamed.find(Host::kInRenamed), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return !HoldsOpen(host.rsyslogd_.pid(), host.out_ + ".1"); }))
        << "rsyslogd did not let go of the renamed file after the HUP";
    host.Send("m5");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(host.out_); }));
    run.ExpectMessages({Host::kInRenamed, "m5"});
    EXPECT_EQ(testing::ReadFile(host.out_ + ".1").find("m5"), std::string::npos);
    EXPECT_NE(testing::ReadFile(host.out_).find("m5"), std::string::npos);

    // Move and re-create: rsyslog writes to the moved file until HUP.
    ASSERT_EQ(::rename(host.out_.c_str(), (host.out_ + ".moved").c_str()), 0);
    host.Send("m6");
    run.ExpectMessages({"m6"});
    // rsyslogd closes its files on HUP in its own time: a record sent before
    // that still goes to the moved file, and nothing makes the path again.
    ASSERT_TRUE(HoldsOpen(host.rsyslogd_.pid(), host.out_ + ".moved"));
    host.rsyslogd_.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return !HoldsOpen(host.rsyslogd_.pid(), host.out_ + ".moved"); }));
    host.Send("m7");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(host.out_); }));
    run.ExpectMessages({"m7"});

    // Delete and re-create.
    ASSERT_EQ(::unlink(host.out_.c_str()), 0);
    host.Send("m8");
    run.ExpectMessages({"m8"});
    ASSERT_TRUE(HoldsOpen(host.rsyslogd_.pid(), host.out_));
    host.rsyslogd_.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return !HoldsOpen(host.rsyslogd_.pid(), host.out_); }));
    host.Send("m9");
    run.ExpectMessages({"m9"});

    run.Stop();
    EXPECT_EQ(run.writer.Count({"DEBUG", "Cancel event processor"}), 1);
    EXPECT_EQ(run.writer.Count({"error"}), 0);
  }
  {
    // Second start: both files exist, nothing is written or restarted;
    // reading goes on where the first run's position says.
    ProcessorRun run(host.store_, host.ConfigPath());
    EXPECT_EQ(host.ShimCalls().size(), 2u);
    host.Send("m10");
    run.ExpectMessages({"m10"});
  }
}

size_t CountLines(const std::string& path) {
  const std::string data = testing::ReadFile(path);
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

// logrotate's copytruncate (an operator's own logrotate file may still use
// it) empties the file while the processor is held by a full event queue,
// and rsyslog refills it far beyond the follower's offset before the queue
// drains: every line comes exactly once, the ones read before the
// truncation and all the new ones.
TEST(RsyslogEndToEnd, TruncateAndRefillBehindAFullQueueDeliversEveryLineOnce) {
  constexpr int kOld = 300, kNew = 6000;
  Host host(0);
  host.store_.Edit([](model::EventLogPluginConfig& cfg) {
    cfg.Rules[0].EventDetails.FetchTime = "1h";  // the old lines predate the start
    return 0;
  });
  // The old lines are in the file before the follower starts, so its first
  // read takes them all: none is left unread when logrotate truncates.
  std::filesystem::create_directories(std::filesystem::path(host.out_).parent_path());
  {
    utils::Time now = utils::Now();
    now.nsec -= now.nsec % 1000;
    const std::string head = "<13>1 " + utils::FormatRFC3339Nano(now) + " host app 42 - - ";
    std::string old;
    for (int i = 0; i < kOld; ++i) old += head + Padded("old-" + std::to_string(i)) + "\n";
    testing::WriteFile(host.out_, old);
  }
  ProcessorRun run(host.store_, host.ConfigPath());
  host.StartRsyslog();
  ASSERT_TRUE(WaitUntil([&] { return run.events.Size() == entity::kEventQueueCapacity; }));

  const std::string copytruncate = host.tmp_ / "logrotate-copytruncate.conf";
  testing::WriteFile(copytruncate, host.out_ + " {\n\trotate 1\n\tcopytruncate\n}\n");
  ASSERT_EQ(testing::Run({"logrotate", "-f", "-s", host.tmp_ / "logrotate.state", copytruncate}), 0);
  ASSERT_EQ(CountLines(host.out_), 0u);
  {
    std::string batch;
    for (int i = 0; i < kNew; ++i) batch += "new-" + std::to_string(i) + "\n";
    const std::string batch_path = host.tmp_ / "batch.txt";
    testing::WriteFile(batch_path, batch);
    ASSERT_EQ(testing::Run({"logger", "-u", host.sock_, "-t", "app", "-p", "user.notice", "-f", batch_path}), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return CountLines(host.out_) == kNew; }, std::chrono::seconds(60)))
      << "rsyslog wrote " << CountLines(host.out_) << " of " << kNew << " lines";
  ASSERT_EQ(run.events.Size(), entity::kEventQueueCapacity) << "the processor must still be held";

  auto got = run.Take(kOld + kNew);
  std::map<std::string, int> seen;
  for (const auto& m : got) ++seen[m.Message];
  int missing = 0, repeated = 0;
  auto tally = [&](const std::string& msg) {
    auto it = seen.find(msg);
    if (it == seen.end()) {
      ++missing;
      return;
    }
    if (it->second > 1) ++repeated;
    seen.erase(it);
  };
  for (int i = 0; i < kOld; ++i) tally(Padded("old-" + std::to_string(i)));
  for (int i = 0; i < kNew; ++i) tally("new-" + std::to_string(i));
  EXPECT_EQ(missing, 0) << "lines lost";
  EXPECT_EQ(repeated, 0) << "lines delivered twice";
  EXPECT_TRUE(seen.empty()) << seen.size() << " unexpected records, e.g. " << seen.begin()->first;
  EXPECT_EQ(got.size(), static_cast<size_t>(kOld + kNew));
  EXPECT_TRUE(WaitUntil([&] { return run.events.Size() == 0; }));
  EXPECT_EQ(run.writer.Count({"error"}), 0);
}

struct SetupFailureCase {
  std::string name;
  int shim_exit;
  std::string out_rel;
  std::string error_has;
  bool drop_in_written;
  int restarts;
};

class RsyslogSetupFailure : public ::testing::TestWithParam<SetupFailureCase> {};

// A failed set-up is logged once; the follower is started anyway.
TEST_P(RsyslogSetupFailure, IsLoggedAndLinesStillFlow) {
  const auto& c = GetParam();
  Host host(c.shim_exit, c.out_rel);
  std::filesystem::create_directories(std::filesystem::path(host.out_).parent_path());
  ProcessorRun run(host.store_, host.ConfigPath());
  EXPECT_EQ(run.writer.Count({"ERROR", "error creating configs", c.error_has}), 1);
  EXPECT_EQ(run.writer.Count({"error tailing file"}), 0);
  EXPECT_EQ(std::filesystem::exists(host.etc_ + "/rsyslog.d/100-agent.conf"), c.drop_in_written);
  EXPECT_FALSE(std::filesystem::exists(host.etc_ + "/logrotate.d/agent"));
  EXPECT_EQ(host.ShimCalls().size(), static_cast<size_t>(c.restarts));

  utils::Time now = utils::Now().AddNanos(1000000);
  now.nsec -= now.nsec % 1000;  // the syslog form carries microseconds at most
  const std::string line = "<13>1 " + utils::FormatRFC3339Nano(now) + " host app 42 - - direct\n";
  testing::WriteFile(host.out_, line, std::ios::app);
  auto got = run.Take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "direct");
  EXPECT_EQ(got[0].OriginID, kOrigin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RsyslogSetupFailure,
    ::testing::Values(SetupFailureCase{"RestartExitsOne", 1, "out/agent.log", "exit status 1", true, 1},
                      SetupFailureCase{"UnsafeOutputPath", 0, "out dir/agent.log", "RSyslogFilePath", false, 0},
                      SetupFailureCase{"GlobOutputPath", 0, "logs/*.log", "glob", false, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace twk::services
