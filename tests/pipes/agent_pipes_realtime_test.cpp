// The dialler with its real pauses: nothing listens on the agent's pipe.
#include <gtest/gtest.h>

#include <chrono>

#include "lib/runtime/logger/logger.h"
#include "src/handler/pipes.h"
#include "tests/pipes/capture.h"
#include "tests/protocol/subprocess.h"

namespace twk::handler {
namespace {

TEST(DialAgentPipeRealTime, ThreeFailuresOverAtLeastSixSecondsThenExitZero) {
  testing_support::TempDir dir;
  std::vector<int> exits;
  auto saved = exitProcess;
  exitProcess = [&](int code) { exits.push_back(code); };
  testing_support::CapturedLog log;
  entity::RunContext ctx("run-tx");
  auto start = std::chrono::steady_clock::now();
  namedpipes::Conn c = dialAgentPipe(dir / "agent.sock", logger::Get(), ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  exitProcess = saved;
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(log.Count("ERROR", "error dialing pipe"), 3u) << log.All();
  // Two full pauses lie between the three attempts (a lower bound only).
  EXPECT_GE(elapsed, 2 * kDialPause);
}

}  // namespace
}  // namespace twk::handler
