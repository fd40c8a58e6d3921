// The rhythm of a thread that writes a changing state to a file at most once
// per interval: the status file's writer and the read position's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace twk::sync {

// A stream of changes (changes within the last interval) is written once
// per interval: the writer sleeps out the next interval right after a write
// and writes the newest state at its end, one wake-up (the timer's) per
// write, while the changes meanwhile wake nobody (a wake-up per change would
// cost a system call on every thread that makes one). Otherwise the writer
// waits for a change, which wakes it; after a quiet spell it writes at once,
// and a lone change costs no timer's wake-up after it.
//
// The fields are guarded by the owner's lock, the one Run() is given.
struct Cadence {
  explicit Cadence(std::chrono::steady_clock::duration every) : every(every) {}

  // Runs the writer until `token` is stopped. `lk` holds the owner's lock;
  // `changed()` (called under it) says whether there is something to write,
  // `write()` is called with the lock let go of. A change must notify
  // `on_change` when `idle` holds; the interval's sleep on `interval` ends
  // only at its end or on a stop.
  template <class Lock, class Changed, class Write>
  void Run(std::unique_lock<Lock>& lk, const std::stop_token& token, std::condition_variable_any& on_change,
           std::condition_variable_any& interval, Changed changed, Write write) {
    bool stream = false;
    for (;;) {
      if (!stream && !changed()) {
        idle = asleep = true;
        ++sleeps;
        const bool go = on_change.wait(lk, token, changed);
        idle = asleep = false;
        if (!go) return;
      }
      bool waited = false;
      if (std::chrono::steady_clock::now() < next) {
        asleep = true;
        ++sleeps;
        const auto not_before = next;
        interval.wait_until(lk, token, not_before, [] { return false; });
        asleep = false;
        if (token.stop_requested()) return;
        waited = true;
      }
      if (!changed()) {
        // An interval of a stream that brought no change: quiet again.
        stream = false;
        continue;
      }
      lk.unlock();
      write();
      lk.lock();
      next = std::chrono::steady_clock::now() + every;
      // Changes that came while the writer waited or wrote make a stream.
      stream = waited || changed();
    }
  }

  const std::chrono::steady_clock::duration every;
  bool idle = false;                             // waits for a first change (and only then needs waking)
  bool asleep = false;                           // in either sleep; for tests
  uint64_t sleeps = 0;                           // sleeps so far, each ended by a wake-up; for tests
  std::chrono::steady_clock::time_point next{};  // the earliest next write
};

}  // namespace twk::sync
