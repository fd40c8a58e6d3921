// The plugin against a troubled agent: one that answers slowly, one that
// refuses every report with 500, and none at all. Memory is sampled from
// /proc while lines flow; what reaches the agent is checked line by line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

// The plugin may hold a bounded amount beyond what it needs at rest: the
// event queue, one folded entry, a read buffer. Far less than the data that
// flows past it, so that buffering the stream would show.
constexpr long kGrowthLimitKb = 16 * 1024;

struct TroubledAgentCase {
  const char* name;
  int status;
  int delay_ms;
  int64_t lines;
  bool drain;  // wait for every line to pass (else stop while it still flows)
};

class TroubledAgentSoak : public ::testing::TestWithParam<TroubledAgentCase> {};

// A slow agent holds the plugin back: it stops reading the file (the event
// queue is bounded, the follower blocks) instead of buffering; an agent
// answering 500 drops each report (nothing is retried) but the plugin keeps
// going. Either way memory stays flat and SIGINT still ends it with 0.
TEST_P(TroubledAgentSoak, MemoryStaysFlatAndNothingIsMixedUp) {
  const TroubledAgentCase& c = GetParam();
  SoakRun run("", c.status, c.delay_ms);
  ASSERT_TRUE(run.agent.Running());
  // The whole stream is in the file before the plugin starts: it could read
  // all of it at once, so only its own bounds keep it from doing so.
  constexpr int64_t kWriteBatch = 5000;
  for (int64_t i = 0; i < c.lines; i += kWriteBatch)
    ASSERT_TRUE(AppendFile(run.layout.syslog_file, SeqLines(run.clock, i, std::min(c.lines, i + kWriteBatch))));
  const int64_t file_bytes = FileSize(run.layout.syslog_file);
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());

  // The resting size: once the first report has reached the agent.
  ASSERT_TRUE(WaitUntil([&] { return !ReadAgentLines(run.layout.agent_out).empty(); }, seconds(60)));
  const long base_kb = ProcStatusKb(run.pid, "VmRSS");
  ASSERT_GT(base_kb, 0);

  int64_t unread_bytes = -1;
  if (c.drain) {
    ASSERT_NO_FATAL_FAILURE(run.WaitForEndMarker());
  } else {
    // Sampled at a steady pace while the agent holds the plugin back.
    for (int i = 0; i < 40; ++i) {
      run.mem.Sample(run.pid);
      std::this_thread::sleep_for(milliseconds(150));
    }
    auto pos = FollowerPos(run.pid, run.layout.syslog_file);
    ASSERT_TRUE(pos.has_value());
    unread_bytes = file_bytes - *pos;
    EXPECT_GT(unread_bytes, 0) << "a slow agent should hold the reader back";
  }
  run.mem.Sample(run.pid);
  ASSERT_TRUE(run.plugin.Running()) << ReadFile(run.layout.plugin_stderr);
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  const long growth_kb = run.mem.hwm_kb - base_kb;
  EXPECT_LT(growth_kb, kGrowthLimitKb) << "base " << base_kb << " kB, peak " << run.mem.hwm_kb << " kB";
  EXPECT_LT(growth_kb * 1024, file_bytes / 2) << "memory grew with the data";

  Tally t = Account(run.layout.agent_out, c.lines);
  if (c.drain) {
    // The agent logs every report it refused: all of them arrived once.
    ExpectExactlyOnce(t);
  } else {
    // Stopped mid-stream: what arrived is the stream's beginning, whole.
    EXPECT_GT(t.Prefix(), 0);
    EXPECT_EQ(t.Accounted(), t.Prefix()) << Describe(t);
    EXPECT_EQ(t.Repeated(), 0) << Describe(t);
    EXPECT_EQ(t.corrupt + t.unexpected, 0) << Describe(t);
    EXPECT_EQ(t.records, t.pieces) << Describe(t);
  }
  const int64_t accounted = t.Accounted();
  Report(TestName(), c.lines, accounted, c.drain ? t.Lost() : 0, run.mem.hwm_kb,
         "rss_base_kb=" + std::to_string(base_kb) + " rss_growth_kb=" + std::to_string(growth_kb) +
             " file_bytes=" + std::to_string(file_bytes) + " requests=" + std::to_string(t.requests) +
             (c.drain ? "" : " unread_at_stop_bytes=" + std::to_string(unread_bytes) + " (not yet read: not lost)") +
             (c.status != 200 ? " refused_by_agent=" + std::to_string(accounted) : ""));
}

INSTANTIATE_TEST_SUITE_P(Agents, TroubledAgentSoak,
                         ::testing::Values(TroubledAgentCase{"SlowAgent", 200, 100, 300000, false},
                                           TroubledAgentCase{"AgentAnswers500", 500, 0, 150000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbsentAgentCase {
  const char* name;
  bool stale_socket;  // a socket file nobody listens on, or no file at all
};

class AbsentAgentSoak : public ::testing::TestWithParam<AbsentAgentCase> {};

// No agent: the first report makes three dial attempts, each logged, and the
// plugin then ends with exit status 0 (the agent restarts it; the line stays
// in the file and is read again within its rule's window).
TEST_P(AbsentAgentSoak, ThreeDialsThenExitZero) {
  const AbsentAgentCase& c = GetParam();
  SoakRun run("", 200, 0, /*start_agent=*/false);
  if (c.stale_socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", run.layout.agent_pipe.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // the file stays; connecting to it is refused
    ASSERT_TRUE(IsSocket(run.layout.agent_pipe));
  }
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
  run.mem.Sample(run.pid);
  ASSERT_TRUE(AppendFile(run.layout.syslog_file, SeqLine(run.clock, 0)));
  // Three attempts 3 s apart, each connect failing at once.
  Exit e = run.plugin.Wait(seconds(90));
  ASSERT_TRUE(e.exited) << "plugin still running with no agent";
  EXPECT_EQ(e.code, 0) << ReadFile(run.layout.plugin_stderr);
  const std::string log = ReadFile(run.layout.log);
  EXPECT_EQ(CountOccurrences(log, "error dialing pipe"), 3u) << log;
  Report(TestName(), 1, 0, 1, run.mem.hwm_kb,
         "dial_attempts=" + std::to_string(CountOccurrences(log, "error dialing pipe")) +
             " exit=" + std::to_string(e.code) + " (by design: the agent is gone)");
}

INSTANTIATE_TEST_SUITE_P(Agents, AbsentAgentSoak,
                         ::testing::Values(AbsentAgentCase{"NoSocketFile", false},
                                           AbsentAgentCase{"StaleSocketFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::soak
