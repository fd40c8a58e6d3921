// The limit on repeated error records: a user who can make the plugin log an
// error at will (a bad syslog line) must not be able to push everything
// else out of the size-rotated log. Per call site, at most kPerWindow error
// records pass in a window of one second; the rest of that window is only
// counted, and once it has ended one summary record says how many were left
// out. The table is small and fixed (no allocation on the hot path); a call
// site that finds no free slot is not limited.
//
// Threads: Admit may be called from any task. Summaries of windows that no
// later record closes are written by a task of the limit's own, started at
// the first record left out and stopped by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/runtime/logger/log.h"

namespace twk::logger {

class RepeatLimit {
 public:
  static constexpr uint32_t kPerWindow = 10;
  static constexpr int64_t kWindowNanos = 1'000'000'000;
  static constexpr size_t kSlots = 64;

  // What a summary record needs: the call site of the records left out, the
  // first one's transaction id (when short enough to keep) and their number.
  struct Summary {
    const char* file = nullptr;
    unsigned line = 0;
    bool fatal = false;
    uint64_t left_out = 0;
    char tx[64] = {};
    size_t tx_len = 0;
    std::string_view Tx() const { return {tx, tx_len}; }
  };
  using Writer = std::function<void(const Summary&)>;

  // `write` writes one summary record; it is called without the lock held.
  explicit RepeatLimit(Writer write) : write_(std::move(write)) {}
  ~RepeatLimit();
  RepeatLimit(const RepeatLimit&) = delete;
  RepeatLimit& operator=(const RepeatLimit&) = delete;

  // Whether an error record from `where` may be written now. The summary of
  // the call site's previous window, when it is owed, is written first.
  bool Admit(const SourceLocation& where, std::string_view tx, bool fatal);

  // Forgets every call site, and what was left out: a new output starts
  // with a clean slate.
  void Reset();

  // "... 9990 similar lines were left out in the last second"
  static std::string Text(uint64_t left_out);

 private:
  struct Slot {
    const char* file = nullptr;  // null: free
    unsigned line = 0;
    int64_t start = 0;  // of the window, steady clock
    uint32_t written = 0;
    Summary owed;  // left_out > 0: records left out in the window
  };
  static int64_t NowNanos();
  void summarise(std::stop_token st);

  Writer write_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t wakes_ = 0;  // counts first records left out, for the summariser's wait
  Slot slots_[kSlots];
  std::jthread summariser_;  // last: stopped before the members above go
};

}  // namespace twk::logger
