// The word the event queue's waiters sleep on, with the count of who
// sleeps and who has a wake-up on its way; its own header because it is the
// one place that makes futex calls.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

namespace twk::sync {

// Where the queue's waiters sleep: a word bumped by every wake-up, slept on
// with a futex. Not std::atomic's wait: libstdc++ spins first, calling
// sched_yield a dozen times or more before it sleeps, and on a consumer that
// mostly finds nothing to take that spinning was a quarter of its time off
// the processor, and a core kept busy for nothing. A waiter here sleeps at
// once (the queue yields first only where that pays: see
// BoundedQueue::WaitLocked in queue.h); a
// waker makes its system call only when someone sleeps.
// A condition_variable_any takes a mutex of its own on each wait and
// notify, and a thread it wakes often sleeps once more on that mutex while
// its waker still holds it: three or four system calls per hand-over where
// one or two will do.
//
// The counts are the queue's, guarded by its lock. A waiter reads the word
// under the lock before it tests its condition and lets go of the lock, so
// a wake-up that comes after the read is never lost: the word has moved and
// the futex returns at once (it compares the word with the value read).
// A waker claims a wake-up under the lock only while there are more
// sleepers than wake-ups already on their way, so a producer that puts
// item after item into a queue whose consumer is still getting up makes
// one system call, not one per item.
class WakeWord {
 public:
  uint32_t Seen() const { return word_.load(); }
  // Lets go of `lk`, sleeps until the word has moved from `seen` (a wake-up
  // since it was read), and takes `lk` again. The caller checks its
  // condition again: the wake-up may have been for another waiter (or the
  // sleep may end for no reason at all, as futexes may).
  template <class Lock>
  void SleepLocked(Lock& lk, uint32_t seen) {
    ++sleepers_;
    lk.unlock();
    FutexWait(seen);
    lk.lock();
    --sleepers_;
    // Whether or not that wake-up was meant for this sleeper, one fewer is
    // on its way: too low a count costs a spare system call, too high a
    // lost wake-up.
    if (claimed_ > 0) --claimed_;
  }
  // True when a sleeper waits that no claimed wake-up is on its way to; the
  // caller then calls WakeOne() (once it has let go of the lock).
  bool ClaimLocked() {
    if (sleepers_ <= claimed_) return false;
    ++claimed_;
    return true;
  }
  // True when nobody sleeps here without a wake-up on its way: whoever
  // waits on this word is at work, or about to be.
  bool AllAwakeLocked() const { return sleepers_ <= claimed_; }
  void WakeOne() {
    word_.fetch_add(1);
    FutexWake(1);
  }
  // Needs no lock: the run's cancellation calls it from wherever it is.
  void WakeAll() {
    word_.fetch_add(1);
    FutexWake(INT_MAX);
  }
  // A stop callback that wakes every sleeper.
  struct WakeAllOnStop {
    WakeWord* word;
    void operator()() const { word->WakeAll(); }
  };

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  uint32_t* Addr() { return reinterpret_cast<uint32_t*>(&word_); }
  void FutexWait(uint32_t seen) {
    // Private: the word never leaves this process. EAGAIN (the word moved
    // already) and EINTR both return to the caller's loop.
    ::syscall(SYS_futex, Addr(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  void FutexWake(int n) { ::syscall(SYS_futex, Addr(), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

  std::atomic<uint32_t> word_{0};
  int sleepers_ = 0;
  int claimed_ = 0;
};

}  // namespace twk::sync
