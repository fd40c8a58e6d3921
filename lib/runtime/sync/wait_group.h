// The run's wait group: the tasks the run counts in before they start and
// out when they end (the delivery tasks), so that the run's end and a
// shutdown request can wait until none is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace twk::sync {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // True when the group finished within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace twk::sync
