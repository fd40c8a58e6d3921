// Periodic ticks that race the run's cancellation: the folding timer and the
// flush mode's batches wait on one. The run's clock hands them out, so a test
// can drive ticks by hand instead of waiting for the steady clock.
#pragma once

#include <chrono>
#include <stop_token>

namespace twk::sync {

// Waits for the next tick. Returns false when `token` is stopped first.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const std::stop_token& token) = 0;
};

// A ticker on the steady clock with a fixed period (> 0); missed ticks are
// dropped rather than fired in a burst.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::milliseconds period);
  bool Wait(const std::stop_token& token) override;

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace twk::sync
