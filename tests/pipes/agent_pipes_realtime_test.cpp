// The dialler with its real pauses: nothing listens on the agent's pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "src/handler/pipes.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_parts.h"

namespace twk::handler {
namespace {

TEST(DialAgentPipeRealTime, ThreeFailuresOverAtLeastSixSecondsThenExitZero) {
  testing::TempDir dir;
  std::vector<int> exits;
  testing::LogCapture log{logger::Get()};
  entity::RunContext ctx("run-tx");
  model::ConfigStore store;
  testing::RunParts parts;
  entity::Run run{
      .Ctx = ctx, .Log = logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  run.exitProcess = [&](int code) { exits.push_back(code); };
  auto start = std::chrono::steady_clock::now();
  namedpipes::Conn c = dialAgentPipe(run, dir / "agent.sock");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(log.Count("ERROR", "error dialing pipe"), 3u) << log.Text();
  // Two full pauses lie between the three attempts (a lower bound only).
  EXPECT_GE(elapsed, 2 * kDialPause);
}

// The pause between attempts ends when the run is cancelled: the remaining
// attempts follow at once instead of 3 seconds apart.
TEST(DialAgentPipeRealTime, PauseWakesOnCancellation) {
  testing::TempDir dir;
  std::vector<int> exits;
  testing::LogCapture log{logger::Get()};
  entity::RunContext ctx("run-tx");
  model::ConfigStore store;
  testing::RunParts parts;
  entity::Run run{
      .Ctx = ctx, .Log = logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  run.exitProcess = [&](int code) { exits.push_back(code); };
  std::jthread canceller([&](std::stop_token st) {
    while (!st.stop_requested() && log.Count("ERROR", "error dialing pipe") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.CancelRun();
  });
  auto start = std::chrono::steady_clock::now();
  namedpipes::Conn c = dialAgentPipe(run, dir / "agent.sock");
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.request_stop();
  canceller.join();
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(log.Count("ERROR", "error dialing pipe"), 3u) << log.Text();
  // Without the wake-up two full pauses lie between the attempts.
  EXPECT_LT(elapsed, 2 * kDialPause);
}

}  // namespace
}  // namespace twk::handler
