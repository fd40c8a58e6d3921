// A mutex for short critical sections that two busy threads on different
// cores take many times a second: the event queue's lock (a put per record
// from the reading task, a take per few records from the delivery task) and
// the read position's (a hold per record, a release per batch).
#pragma once

#include <pthread.h>

namespace twk::sync {

// glibc's adaptive mutex: a thread that finds it held spins a little
// (a hundred or so pause instructions, a few microseconds, adjusted to how
// long the lock was held before) before it sleeps on the futex. A plain
// std::mutex sleeps at once, and when its holder lets go a microsecond
// later the sleeper must be woken: a system call for the holder, a context
// switch for the sleeper and, on a virtual machine whose idle processors
// halt, tens of microseconds before it runs again. Spread over many cores,
// the reading task slept on these two locks hundreds of times in a million
// lines, which is most of why the same work went slower on all of a
// machine's processors than on two.
//
// Meets the standard's Lockable requirements, so std::lock_guard and
// std::unique_lock take it as they take a std::mutex.
class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&mu_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace twk::sync
