// The bounded blocking queues between the run's tasks: the event queue
// from the reading task to the delivery task, the reload queue from the
// request handlers to the event processor. Every blocking wait also ends on
// the stop token it is given, and on the queue's close. ReadyFd() is
// readable while items are queued and published, for a consumer that
// multiplexes it with poll().
//
// Waking a sleeping thread costs a system call and a context switch, far
// more than queuing a record; a busy producer and consumer would pay it for
// every item. So a producer may put items without waking the consumer
// (PutBatchedFrom) and wake it once for the lot (Publish), and a consumer
// may take several items under one lock (PopBatch). The capacity bounds the
// queued items however they were put.
#pragma once

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lib/runtime/sync/brief_mutex.h"
#include "lib/runtime/sync/unique_fd.h"
#include "lib/runtime/sync/wake_word.h"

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
  void push_back(T&& item) {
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
  explicit BoundedQueue(size_t capacity) : BoundedQueue(capacity, 1) {}
  // A producer that waits for room is woken once `room_wake` slots are free
  // (at least one, at most the capacity), not as soon as one is: with a
  // consumer that takes one slow item at a time (a report to the agent), a
  // producer woken for every item sleeps and wakes once per item, each
  // wake-up a system call on the consumer's side and a context switch on
  // its own. A consumer must then keep taking items until the queue is
  // empty (or closed), as every consumer here does.
  BoundedQueue(size_t capacity, size_t room_wake)
      : capacity_(capacity),
        room_at_(capacity > room_wake ? capacity - std::max<size_t>(room_wake, 1) : 0),
        items_(capacity) {}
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
    const bool wake = not_empty_.ClaimLocked();
    lk.unlock();
    if (wake) not_empty_.WakeOne();
    return true;
  }
  // As Put, but a consumer waiting for items is only woken once three
  // quarters of the capacity are queued (or the queue is full), not for
  // every item: a consumer that keeps up sleeps once per three quarters of a
  // queue (a quarter, then a half, were measurably slower end to end; the
  // last quarter still leaves the producer room while the consumer wakes).
  // The producer must call Publish() before it stops putting for a while
  // (before it waits for input of its own), or a waiting consumer may not
  // see the last items until the next batch.
  //
  // For items that own heap storage (texts): `item` is moved into the
  // queue and, when the consumer has given storage back (Recycle), refilled
  // with a used item whose contents are unspecified and whose storage the
  // producer writes its next item into. A producer that overwrites every
  // field then neither allocates once warm nor has the consumer's thread
  // free what it allocated (a free from another thread goes to the
  // allocating thread's arena under its lock, and the producer's next
  // allocation waits for that lock).
  bool PutBatchedFrom(T& item, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!(closed_ || items_.size() < capacity_)) {
      // Whoever takes items must know of them before the producer sleeps.
      WakeConsumerLocked(lk);
      lk.lock();
    }
    if (!WaitForRoomLocked(lk, token, /*yield_to_consumer=*/true)) return false;
    items_.push_back(std::move(item));
    level_.store(items_.size(), std::memory_order_relaxed);
    producing_ = true;
    producing_seen_.store(true, std::memory_order_relaxed);
    if (!spare_.empty()) {
      item = std::move(spare_.back());
      spare_.pop_back();
    }
    if (items_.size() > high_water_) high_water_ = items_.size();
    if (items_.size() >= wake_at_) WakeConsumerLocked(lk);
    return true;
  }

  // Takes the consumer's used items (moved from or not) as storage for
  // PutBatchedFrom, up to the capacity; the rest are destroyed. `used` is
  // left empty.
  void Recycle(std::vector<T>& used) {
    {
      std::lock_guard lk(mu_);
      for (T& u : used) {
        if (spare_.size() >= capacity_) break;
        spare_.push_back(std::move(u));
      }
    }
    used.clear();
  }

  // Wakes a waiting consumer for the items PutBatchedFrom has queued since.
  // The producer stops putting for a while: a consumer that finds the
  // queue empty from now on sleeps at once.
  void Publish() {
    std::unique_lock lk(mu_);
    producing_ = false;
    producing_seen_.store(false, std::memory_order_relaxed);
    if (publish_wakes_) {
      WakeConsumerLocked(lk);
    } else {
      SignalReadyLocked();
    }
  }
  // For a consumer that need not see items as soon as they are published
  // (flush mode's: records only have to join the batch before the next
  // tick, which wakes it through Interrupt): Publish then wakes nobody, and
  // a sleeping consumer is woken by PutBatchedFrom once three quarters of
  // the capacity are queued, before the producer sleeps on a full queue, by
  // Put, Interrupt, Close or its stop token. On a steady stream that is one
  // wake-up per three quarters of a queue instead of one per batch the
  // producer publishes.
  void WakeConsumerOnPublish(bool on) {
    std::lock_guard lk(mu_);
    publish_wakes_ = on;
  }
  // A sleeping consumer is woken by PutBatchedFrom once `n` items are
  // queued (at least one, at most three quarters of the capacity, which is
  // also where it starts): for a consumer that knows it will need to act on
  // one of the next few items (a batch near its size bound, sent by the
  // record that reaches it), so that the item is not left waiting behind the
  // rest of a three-quarter queue.
  void WakeConsumerAt(size_t n) {
    std::lock_guard lk(mu_);
    wake_at_ = std::clamp<size_t>(n, 1, wake_at_default_);
  }

  // Put without cancellation: waits for room however long it takes.
  bool Put(T item) { return Put(std::move(item), std::stop_token{}); }

  // Waits for an item; nullopt when the token is stopped or the queue closed and empty.
  std::optional<T> Pop(const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!WaitForItemsLocked(lk, token)) return std::nullopt;
    return PopLocked(lk);
  }

  // Waits like Pop, then moves up to `max` items (at least one) onto the end
  // of `out`. False when the token is stopped or the queue is closed and
  // empty.
  bool PopBatch(std::vector<T>& out, size_t max, const std::stop_token& token) {
    std::unique_lock lk(mu_);
    if (!WaitForItemsLocked(lk, token)) return false;
    return TakeLocked(out, max, lk) > 0;
  }

  // As PopBatch, but also returns, with or without items, once
  // `interrupted()` holds: for a consumer that waits for a second kind of
  // event beside the items (a timer's tick). Whoever makes it hold calls
  // Interrupt() afterwards. False when the token is stopped or the queue is
  // closed and empty.
  template <class Pred>
  bool PopBatchOr(std::vector<T>& out, size_t max, const std::stop_token& token, Pred interrupted) {
    std::unique_lock lk(mu_);
    if (!WaitLocked(
            lk, not_empty_, token, [&] { return closed_ || !items_.empty() || interrupted(); },
            [&] { return producing_; }, [&] { return ItemsNear(); }))
      return false;
    const bool more = !closed_ || !items_.empty();
    TakeLocked(out, max, lk);
    return more;
  }
  // Wakes every consumer waiting in PopBatchOr to test its condition again.
  // Needs no lock.
  void Interrupt() { not_empty_.WakeAll(); }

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
    not_empty_.WakeAll();
    not_full_.WakeAll();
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
  // With `yield_to_consumer`, a producer whose consumer is at work watches
  // for room for a little while before it sleeps (see WaitLocked).
  bool WaitForRoomLocked(std::unique_lock<BriefMutex>& lk, const std::stop_token& token,
                         bool yield_to_consumer = false) {
    if (!WaitLocked(
            lk, not_full_, token, [&] { return closed_ || items_.size() < capacity_; },
            [&] { return yield_to_consumer && not_empty_.AllAwakeLocked(); },
            [&] { return level_.load(std::memory_order_relaxed) < capacity_; }))
      return false;
    return !closed_;
  }
  // Waits while the queue is empty and open; false when the token is stopped
  // first.
  bool WaitForItemsLocked(std::unique_lock<BriefMutex>& lk, const std::stop_token& token) {
    return WaitLocked(
        lk, not_empty_, token, [&] { return closed_ || !items_.empty(); }, [&] { return producing_; },
        [&] { return ItemsNear(); });
  }
  // Sleeps on `word` until `ready()` holds (true) or the token is stopped
  // (false).
  //
  // While `partner_busy()` holds (the other side is in the middle of a
  // batch: a producer still putting, a consumer still taking), the waiter
  // first watches, without the lock, for `near()` (room, or a few items to
  // take) for up to kSpinBeforeSleep, giving the processor away between
  // looks: what it waits for is microseconds away. A sleep and the wake-up
  // that ends it cost each side a system call and a context switch, and on
  // a virtual machine whose idle processors halt, tens of microseconds
  // before the sleeper runs again; spread over many cores, a producer and a
  // consumer that each slept for the other on every batch spent more time
  // getting up than working. Where both share a core or two, the yields
  // hand that core to the partner at once. Only then, or when the partner is
  // idle (a steady stream, which is published batch by batch), does the
  // waiter sleep, at once: a consumer waiting for the next batch of a quiet
  // stream costs nothing while it waits.
  template <class Ready, class Busy, class Near>
  bool WaitLocked(std::unique_lock<BriefMutex>& lk, WakeWord& word, const std::stop_token& token, Ready ready,
                  Busy partner_busy, Near near) {
    if (ready()) return true;
    // Stopping never takes the queue's lock (the callback may run right
    // here, in this thread, while the lock is held).
    std::optional<std::stop_callback<WakeWord::WakeAllOnStop>> on_stop;
    if (token.stop_possible()) on_stop.emplace(token, WakeWord::WakeAllOnStop{&word});
    std::optional<std::chrono::steady_clock::time_point> spin_end;
    for (;;) {
      // The word first, the condition second: whoever makes the condition
      // hold without the lock (a tick's flag) wakes after, so a wake-up that
      // lands between the two has moved the word and the sleep returns at
      // once. Tested the other way round, that wake-up would be slept
      // through.
      const uint32_t seen = word.Seen();
      if (ready()) return true;
      if (token.stop_requested()) return false;
      if (partner_busy()) {
        const auto now = std::chrono::steady_clock::now();
        if (!spin_end) spin_end = now + kSpinBeforeSleep;
        if (now < *spin_end) {
          lk.unlock();
          Watch(word, seen, near, *spin_end);
          lk.lock();
          continue;
        }
      }
      word.SleepLocked(lk, seen);
    }
  }
  // Returns once `near()` holds, the word has moved (a wake-up, a stop, a
  // close) or `until` has passed.
  template <class Near>
  static void Watch(const WakeWord& word, uint32_t seen, Near near, std::chrono::steady_clock::time_point until) {
    for (unsigned i = 1;; ++i) {
      if (near() || word.Seen() != seen) return;
      if (i % kPausesPerLook == 0) {
        if (std::chrono::steady_clock::now() >= until) return;
        ::sched_yield();
      } else {
        Pause();
      }
    }
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  // A consumer watching a producer at work wakes for a few items at a time,
  // not for each: every take is a lock the producer then waits for.
  bool ItemsNear() const {
    const size_t n = level_.load(std::memory_order_relaxed);
    return n >= kItemsWorthATake || (n > 0 && !producing_seen_.load(std::memory_order_relaxed));
  }
  // ReadyFd's counter is non-zero exactly while published items are queued.
  void SignalReadyLocked() const {
    if (!ready_ || ready_signalled_ || items_.empty()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ready_.get(), &one, sizeof one);
    ready_signalled_ = true;
  }
  void PushLocked(T&& item) {
    items_.push_back(std::move(item));
    level_.store(items_.size(), std::memory_order_relaxed);
    if (items_.size() > high_water_) high_water_ = items_.size();
    SignalReadyLocked();
  }
  // Unlocks `lk`.
  void WakeConsumerLocked(std::unique_lock<BriefMutex>& lk) {
    SignalReadyLocked();
    const bool wake = !items_.empty() && not_empty_.ClaimLocked();
    lk.unlock();
    if (wake) not_empty_.WakeOne();
  }
  // Unlocks `lk`.
  void AfterPopLocked(std::unique_lock<BriefMutex>& lk) {
    level_.store(items_.size(), std::memory_order_relaxed);
    if (items_.empty() && ready_signalled_) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(ready_.get(), &v, sizeof v);
      ready_signalled_ = false;
    }
    const bool wake = items_.size() <= room_at_ && not_full_.ClaimLocked();
    lk.unlock();
    if (wake) not_full_.WakeOne();
  }
  // Unlocks `lk`.
  size_t TakeLocked(std::vector<T>& out, size_t max, std::unique_lock<BriefMutex>& lk) {
    size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    AfterPopLocked(lk);
    return n;
  }
  std::optional<T> PopLocked(std::unique_lock<BriefMutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    AfterPopLocked(lk);
    return item;
  }

  static constexpr std::chrono::microseconds kSpinBeforeSleep{20};
  static constexpr unsigned kPausesPerLook = 32;
  static constexpr size_t kItemsWorthATake = 16;

  const size_t capacity_;
  const size_t room_at_;  // a producer waiting for room is woken at this many items or fewer
  const size_t wake_at_default_ = capacity_ * 3 / 4 > 0 ? capacity_ * 3 / 4 : 1;
  size_t wake_at_ = wake_at_default_;  // WakeConsumerAt
  mutable BriefMutex mu_;
  WakeWord not_empty_, not_full_;
  Ring<T> items_;
  std::vector<T> spare_;  // storage given back by the consumer (Recycle)
  size_t high_water_ = 0;
  bool closed_ = false;
  // PutBatchedFrom has put items that no Publish has followed yet: the
  // producer is in the middle of a batch.
  bool producing_ = false;
  bool publish_wakes_ = true;  // WakeConsumerOnPublish
  // Copies of the item count and of producing_, stored under the lock and
  // read without it by a waiter watching for its partner (WaitLocked).
  std::atomic<size_t> level_{0};
  std::atomic<bool> producing_seen_{false};
  mutable bool ready_signalled_ = false;
  mutable UniqueFd ready_;
};

}  // namespace twk::sync
