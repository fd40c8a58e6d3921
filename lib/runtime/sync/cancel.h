// The run's cancellation: one stop_source per run, plus an eventfd that
// becomes readable once the run is cancelled, so that poll()-based waits
// (sockets, inotify) wake up on cancellation like condition variables do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "lib/runtime/sync/unique_fd.h"

namespace twk::sync {

class Canceller {
 public:
  Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }
  std::stop_source& Source() { return source_; }
  // Readable (never drained) once Cancel() has been called.
  int Fd() const { return fd_.get(); }

 private:
  std::stop_source source_;
  UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Sleeps for `ms` milliseconds or until cancelled; returns false when cancelled.
bool SleepFor(const std::stop_token& token, long long ms);

}  // namespace twk::sync
