/*
 * Turns a stop request into a readable eventfd for poll() and an early end to sleeps.
 */
#include "lib/runtime/sync/cancel.h"

#include <sys/eventfd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace twk::sync {

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_.get();
  // Declared after fd_, so destroyed before it: the callback never writes to a closed descriptor.
  on_stop_.emplace(source_.get_token(), std::function<void()>([fd] {
                     uint64_t one = 1;
                     [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                   }));
}

bool SleepFor(const std::stop_token& token, long long ms) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The wait yields false on timeout and stop alike; the token tells them apart.
  return !cv.wait_for(lk, token, std::chrono::milliseconds(ms), [] { return false; }) && !token.stop_requested();
}

}  // namespace twk::sync
