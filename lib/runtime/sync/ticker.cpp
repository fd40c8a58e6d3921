#include "lib/runtime/sync/ticker.h"

#include <condition_variable>
#include <mutex>

namespace twk::sync {

PeriodicTicker::PeriodicTicker(std::chrono::milliseconds period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::Wait(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, token, next_, [] { return false; });
  if (token.stop_requested()) return false;
  next_ += period_;
  // A tick handler that overran (a slow send under the lock) must not be
  // paid back with a burst of ticks that would age entries too fast.
  if (auto now = std::chrono::steady_clock::now(); next_ <= now) next_ = now + period_;
  return true;
}

}  // namespace twk::sync
