// A small bounded blocking queue with the capacities the tasks agree on
// (EventCh: 100, ReloadEventProcCh: 1). Every blocking wait also wakes on
// the stop token it is given. ReadyFd() is readable while items are queued
// and published, for consumers that multiplex it with poll().
//
// Waking a sleeping thread costs a system call and a context switch, far
// more than queuing a record; a busy producer and consumer would pay it for
// every item. So a producer may put items without waking the consumer
// (PutBatched) and wake it once for the lot (Publish), and a consumer may
// take several items under one lock (PopBatch). The capacity bounds the
// queued items however they were put.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lib/runtime/sync/unique_fd.h"

namespace twk::sync {

// The queue's storage: `capacity` slots made once, used round. A deque
// would allocate and free a node per item (an event record is larger than
// its node), on two threads.
template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return slots_[head_]; }
  // The caller keeps size() below the capacity.
  void push_back(T item) {
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), items_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  // Made on first use: a queue nobody polls keeps its put and pop free of
  // the descriptor's system calls.
  int ReadyFd() const {
    std::lock_guard lk(mu_);
    if (!ready_) {
      ready_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      ready_signalled_ = false;
      SignalReadyLocked();
    }
    return ready_.get();
  }

  // Waits while the queue is full. Returns false (item not queued) when the
  // token is stopped first or the queue is closed.
  bool Put(T item, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!WaitForRoomLocked(lk, token)) return false;
    PushLocked(std::move(item));
    const bool wake = waiting_consumers_ > 0;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }
  // As Put, but a consumer waiting for items is only woken once a quarter
  // of the capacity is queued (or the queue is full), not for every item.
  // The producer must call Publish() before it stops putting for a while
  // (before it waits for input of its own), or a waiting consumer may not
  // see the last items until the next batch.
  bool PutBatched(T item, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!(closed_ || items_.size() < capacity_)) {
      // Whoever takes items must know of them before the producer sleeps.
      WakeConsumerLocked(lk);
      lk.lock();
    }
    if (!WaitForRoomLocked(lk, token)) return false;
    items_.push_back(std::move(item));
    if (items_.size() > high_water_) high_water_ = items_.size();
    if (items_.size() >= wake_at_) WakeConsumerLocked(lk);
    return true;
  }

  // Wakes a waiting consumer for the items PutBatched has queued since.
  void Publish() {
    std::unique_lock lk(mu_);
    WakeConsumerLocked(lk);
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

  // Waits like Pop, then moves up to `max` items (at least one) onto the end
  // of `out`. False when the token is stopped or the queue is closed and
  // empty.
  bool PopBatch(std::vector<T>& out, size_t max, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_consumers_;
      const bool ok = not_empty_.wait(lk, token, [&] { return closed_ || !items_.empty(); });
      --waiting_consumers_;
      if (!ok) return false;
    }
    return TakeLocked(out, max, lk) > 0;
  }

  // Moves up to `max` queued items onto the end of `out` without waiting;
  // returns how many.
  size_t TryPopBatch(std::vector<T>& out, size_t max) {
    std::unique_lock lk(mu_);
    return TakeLocked(out, max, lk);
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
  // Waits while the queue is full; false when the token is stopped first or
  // the queue is (or becomes) closed.
  bool WaitForRoomLocked(std::unique_lock<std::mutex>& lk, const std::stop_token& token) {
    if (!(closed_ || items_.size() < capacity_)) {
      ++waiting_producers_;
      const bool ok = not_full_.wait(lk, token, [&] { return closed_ || items_.size() < capacity_; });
      --waiting_producers_;
      if (!ok) return false;
    }
    return !closed_;
  }
  // ReadyFd's counter is non-zero exactly while published items are queued.
  void SignalReadyLocked() const {
    if (!ready_ || ready_signalled_ || items_.empty()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ready_.get(), &one, sizeof one);
    ready_signalled_ = true;
  }
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    if (items_.size() > high_water_) high_water_ = items_.size();
    SignalReadyLocked();
  }
  // Unlocks `lk`.
  void WakeConsumerLocked(std::unique_lock<std::mutex>& lk) {
    SignalReadyLocked();
    const bool wake = waiting_consumers_ > 0 && !items_.empty();
    lk.unlock();
    if (wake) not_empty_.notify_one();
  }
  // Unlocks `lk`.
  void AfterPopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty() && ready_signalled_) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(ready_.get(), &v, sizeof v);
      ready_signalled_ = false;
    }
    const bool wake = waiting_producers_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
  }
  // Unlocks `lk`.
  size_t TakeLocked(std::vector<T>& out, size_t max, std::unique_lock<std::mutex>& lk) {
    size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    AfterPopLocked(lk);
    return n;
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    AfterPopLocked(lk);
    return item;
  }

  const size_t capacity_;
  const size_t wake_at_ = capacity_ / 4 > 0 ? capacity_ / 4 : 1;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_, not_full_;
  Ring<T> items_;
  size_t high_water_ = 0;
  bool closed_ = false;
  mutable bool ready_signalled_ = false;
  int waiting_consumers_ = 0;
  int waiting_producers_ = 0;
  mutable UniqueFd ready_;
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
