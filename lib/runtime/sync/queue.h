// A small bounded blocking queue with the capacities the tasks agree on
// (EventCh: 100, ReloadEventProcCh: 1). Every blocking wait also wakes on
// the stop token it is given. ReadyFd() is readable while items are queued,
// for consumers that multiplex it with poll().
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/runtime/sync/unique_fd.h"

namespace twk::sync {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  int ReadyFd() const { return ready_.get(); }

  // Waits while the queue is full. Returns false (item not queued) when the
  // token is stopped first or the queue is closed.
  bool Put(T item, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!(closed_ || items_.size() < capacity_)) {
      ++waiting_producers_;
      const bool ok = not_full_.wait(lk, token, [&] { return closed_ || items_.size() < capacity_; });
      --waiting_producers_;
      if (!ok) return false;
    }
    if (closed_) return false;
    PushLocked(std::move(item));
    const bool wake = waiting_consumers_ > 0;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }
  // Put without cancellation: waits for room however long it takes.
  bool Put(T item) { return Put(std::move(item), std::stop_token{}); }

  bool TryPut(T item) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(item));
    const bool wake = waiting_consumers_ > 0;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when the token is stopped or the queue closed and empty.
  std::optional<T> Pop(const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_consumers_;
      const bool ok = not_empty_.wait(lk, token, [&] { return closed_ || !items_.empty(); });
      --waiting_consumers_;
      if (!ok) return std::nullopt;
    }
    return PopLocked(lk);
  }

  // As Pop, but gives up at `deadline` too.
  template <class Clock, class Dur>
  std::optional<T> PopUntil(const std::stop_token& token, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_consumers_;
      const bool ok = not_empty_.wait_until(lk, token, deadline, [&] { return closed_ || !items_.empty(); });
      --waiting_consumers_;
      if (!ok) return std::nullopt;
    }
    return PopLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // The most items the queue has held at once.
  size_t HighWater() const {
    std::lock_guard lk(mu_);
    return high_water_;
  }

 private:
  // ReadyFd's counter is non-zero exactly while items are queued.
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    if (items_.size() > high_water_) high_water_ = items_.size();
    if (items_.size() == 1) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(ready_.get(), &one, sizeof one);
    }
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (items_.empty()) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(ready_.get(), &v, sizeof v);
    }
    const bool wake = waiting_producers_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_, not_full_;
  std::deque<T> items_;
  size_t high_water_ = 0;
  bool closed_ = false;
  int waiting_consumers_ = 0;
  int waiting_producers_ = 0;
  UniqueFd ready_;
};

// The run's wait group of counted tasks (GlobalWait).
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
