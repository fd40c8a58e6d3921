#include "lib/runtime/sync/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

namespace twk {
namespace {

// The flushing loop's ticker sets its flag and calls Interrupt() without the
// queue's lock, so a tick can land between the consumer's test of its
// condition and its sleep. That tick must end the wait, or the batch it
// stands for goes out one interval late. The window is widened here by
// having the condition itself deliver the tick, from another thread, just
// after it has found none. A wait that sleeps through it never returns (the
// test's timeout then ends it).
TEST(Queue, TickLandingJustBeforeTheSleepEndsTheWait) {
  sync::BoundedQueue<int> q(4);
  std::atomic<bool> ticked{false};
  int tests = 0;
  auto interrupted = [&] {
    const bool seen = ticked.load();
    // The first test is the wait's quick look before it sets up; the second
    // is the last one before it sleeps.
    if (++tests == 2) {
      std::thread([&] {
        ticked = true;
        q.Interrupt();
      }).join();
    }
    return seen;
  };
  std::vector<int> out;
  EXPECT_TRUE(q.PopBatchOr(out, 4, std::stop_token{}, interrupted));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ticked.load());
}

}  // namespace
}  // namespace twk
