// Lines per second of following a file from its start: the follower alone,
// then the follower through `tailing` (parse, rule walk, event queue with a
// draining consumer), each next to `wc -l` on the same file.
//
// Usage: bench_follow [megabytes]   (default 1024; TWK_BENCH_FOLLOW_MB too)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "src/model/config.h"
#include "src/services/follower.h"
#include "src/services/matcher.h"
#include "tests/support/run_parts.h"

// Writes a synthetic log into a temporary directory, then measures two passes over it, both on the
// main thread. The first pass only takes lines from the follower; the second hands each line to
// `tailing` while a separate thread empties the queue, so a full queue is not what gets measured.
// Each pass opens its own follower and stops after the generated number of lines. Wall time is set
// against `wc -l`, run before and after the passes, and the table is printed before the directory
// is removed.
extern char** environ;

namespace {

using namespace twk;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the calling thread: on a shared, loaded machine the wall time
// includes waiting for a core; this does not.
double ThreadCpu() {
  // Both readings of a span must come from the same thread. Work done on other threads, such as
  // the queue's consumer, is not in the difference.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// rsyslog-style lines of about 200 bytes; one in eight is facility 1 (the
// rule's) with a time after the start, the rest are rejected by the rules.
size_t Generate(const std::string& path, size_t megabytes) {
  static const char* kApps[] = {"sshd", "CRON", "kernel", "systemd", "postfix/smtpd", "app-daemon", "nginx", "dbus"};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::vector<char> buf(1 << 20);
  // The buffer has to be set before the first write and must outlive the stream, which is closed
  // before `buf` goes out of scope.
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  const size_t target = megabytes << 20;
  size_t bytes = 0, lines = 0;
  char line[512];
  while (bytes < target) {
    // The number is facility * 8 + severity: 13 is facility 1, severity 5. The others run from 16
    // to 165, which is facility 2 to 20, so none of them can fall under facility 1.
    const int pri = (lines % 8 == 0) ? 13 : static_cast<int>(16 + (lines * 37) % 150);
    int n = std::snprintf(line, sizeof line,
                          "<%d>1 2099-12-15T04:%02zu:%02zu.%06zu+00:00 vm-prod-web-01 %s %zu - -  connection %zu from "
                          "192.0.2.%zu port %zu: session opened for user alice by (uid=0) on the nightly job\n",
                          pri, lines / 60 % 60, lines % 60, (lines * 7919) % 1000000, kApps[lines % 8],
                          1000 + lines % 30000, lines, lines % 250, 1024 + lines % 60000);
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    bytes += static_cast<size_t>(n);
    ++lines;
  }
  std::fclose(f);
  return lines;
}

double TimeWc(const std::string& path) {
  const char* argv[] = {"wc", "-l", path.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // Started before the spawn, so the figure includes creating the process and waiting for its
  // exit, not just the reading.
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, "wc", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int st;
  waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  return Seconds(t0, Clock::now());
}

// Ends the process when the follower cannot start, so callers use the result without a check.
std::unique_ptr<services::Follower> Open(const std::string& path, model::Counters& stats) {
  services::FollowerOptions o;
  o.Diag = [](std::string_view) {};
  auto f = services::Follower::Start(path, stats, o);
  if (!f) {
    std::fprintf(stderr, "follow: %s\n", f.error().Text().c_str());
    std::exit(1);
  }
  return std::move(f).value();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 1024;
  if (const char* e = std::getenv("TWK_BENCH_FOLLOW_MB")) mb = std::strtoul(e, nullptr, 10);
  // Read after the environment variable, so the argument wins when both are given.
  if (argc > 1) mb = std::strtoul(argv[1], nullptr, 10);

  // mkdtemp replaces the X's in place, so the string must be writable and is copied into `dir`
  // only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "twk-follow-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl, path = dir + "/agent.log";
  const size_t lines = Generate(path, mb);
  const double mbytes = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  const double wc1 = TimeWc(path);  // also warms the page cache

  // 1. The follower alone.
  double follow_s, follow_cpu;
  {
    model::Counters stats;
    auto f = Open(path, stats);
    std::string_view line;
    // The count is what ends the loop: a follower at the end of the file waits for more, and the
    // empty stop token never fires.
    size_t n = 0;
    auto t0 = Clock::now();
    double c0 = ThreadCpu();
    while (n < lines && f->Wait(line, {}) == services::Follower::Next::kLine) ++n;
    follow_s = Seconds(t0, Clock::now());
    follow_cpu = ThreadCpu() - c0;
    (void)f->Stop();
  }

  // 2. Through tailing into the event queue, drained by another thread.
  model::EventLogPluginConfig cfg;
  model::Rule rule;
  rule.Collector = "syslog";
  rule.OriginID = "bench";
  rule.EventDetails.Facility = 1;
  // All eight severities are listed, so facility alone decides: one line in eight is selected.
  rule.EventDetails.Severity = {0, 1, 2, 3, 4, 5, 6, 7};
  cfg.Rules.push_back(rule);
  model::ConfigStore store;
  store.Store(cfg);
  logger::Config lc;
  lc.Name = "follow-bench";
  lc.ServiceName = "BENCH";
  lc.Dest = logger::DISCARD_DEST;
  auto log = logger::Create(lc);
  if (!log) return 1;

  entity::RunContext ctx("bench");
  twk::testing::RunParts parts;
  const entity::Run run{.Ctx = ctx, .Log = **log, .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  entity::EventQueue& events = run.Channels.EventCh;
  // Declared before the thread that captures it by reference, so it is destroyed after that thread
  // has been joined.
  std::atomic<size_t> delivered{0};
  std::jthread drain([&](std::stop_token st) {
    while (events.Pop(st)) delivered.fetch_add(1, std::memory_order_relaxed);
  });
  double tail_s, tail_cpu;
  {
    auto f = Open(path, run.Stats);
    const utils::Time start = utils::Now();
    std::string_view line;
    size_t n = 0;
    auto t0 = Clock::now();
    double c0 = ThreadCpu();
    while (n < lines && f->Wait(line, {}) == services::Follower::Next::kLine) {
      services::tailing(run, line, start);
      ++n;
    }
    // Called before the clocks are read, so its cost belongs to the measured pass.
    events.Publish();
    tail_s = Seconds(t0, Clock::now());
    tail_cpu = ThreadCpu() - c0;
    (void)f->Stop();
  }
  while (delivered.load() < (lines + 7) / 8 && events.Size() > 0) std::this_thread::yield();
  drain.request_stop();
  drain.join();
  const double wc2 = TimeWc(path);
  // The faster run is the baseline, being the one less disturbed by other load.
  const double wc = std::min(wc1, wc2);

  std::printf("%-28s %12s %12s %10s %14s\n", "follow benchmark", "lines/s wall", "lines/s cpu", "x wc -l",
              "wall s / cpu s");
  std::printf("%-28s %11.2fM %12s %10s %7.3f / -\n", "wc -l", lines / wc / 1e6, "-", "1.00", wc);
  // The third column is a ratio of wall times: 2.00 means twice as long as `wc -l`.
  std::printf("%-28s %11.2fM %11.2fM %10.2f %7.3f / %.3f\n", "follower alone", lines / follow_s / 1e6,
              lines / follow_cpu / 1e6, follow_s / wc, follow_s, follow_cpu);
  std::printf("%-28s %11.2fM %11.2fM %10.2f %7.3f / %.3f\n", "follower+tailing+queue", lines / tail_s / 1e6,
              lines / tail_cpu / 1e6, tail_s / wc, tail_s, tail_cpu);
  std::printf("(%zu lines, %.0f MB, %zu queued records)\n", lines, mbytes, delivered.load());

  // With an error code, a failed removal does not throw after the results are out.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
