/*
 * Counts error records per call site in a hash table guarded by mu_ and hands each finished count
 * to write_ at most once. Admit takes the count when the same site logs again after its window;
 * the background task takes it when the site stays silent. Whichever gets the lock first clears
 * the count as it copies it, then writes after unlocking.
 */
#include "lib/runtime/logger/repeat_limit.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "lib/runtime/sync/thread_name.h"

namespace twk::logger {

RepeatLimit::~RepeatLimit() {
  if (summariser_.joinable()) {
    // The stop request also ends a wait on cv_, so join does not sit out a window. Counts whose
    // windows are still open are dropped.
    summariser_.request_stop();
    summariser_.join();
  }
}

int64_t RepeatLimit::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RepeatLimit::Reset() {
  std::lock_guard lk(mu_);
  for (Slot& s : slots_) s = Slot{};
}

std::string RepeatLimit::Text(uint64_t left_out) {
  return "... " + std::to_string(left_out) +
         (left_out == 1 ? " similar line was left out in the last second"
                        : " similar lines were left out in the last second");
}

bool RepeatLimit::Admit(const SourceLocation& where, std::string_view tx, bool fatal) {
  const char* file = where.file_name();
  const unsigned line = where.line();
  const int64_t now = NowNanos();
  Summary owed;
  bool admit = true;
  {
    std::lock_guard lk(mu_);
    const size_t h = (reinterpret_cast<uintptr_t>(file) >> 3) ^ (line * 0x9e3779b1u);
    Slot* slot = nullptr;
    Slot* reusable = nullptr;
    for (size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[(h + i) % kSlots];
      // Compares the address of the file name, not its text, which keeps the search cheap.
      if (s.file == file && s.line == line) {
        slot = &s;
        break;
      }
      // A free slot, or one whose window has ended with nothing owed.
      if (reusable == nullptr && (s.file == nullptr || (now - s.start >= kWindowNanos && s.owed.left_out == 0))) {
        reusable = &s;
      }
      // Slots are overwritten in place and freed only all together by Reset, so a site cannot lie
      // beyond a free slot.
      if (s.file == nullptr) break;
    }
    if (slot == nullptr) {
      if (reusable == nullptr) return true;  // the table is full: not limited
      slot = reusable;
      *slot = Slot{};
      slot->file = file;
      slot->line = line;
      slot->start = now;
    }
    if (now - slot->start >= kWindowNanos) {
      if (slot->owed.left_out > 0) {
        owed = slot->owed;
        slot->owed = Summary{};
      }
      slot->start = now;
      slot->written = 0;
    }
    // With 25 records in one window, 10 pass and 15 are counted; the site's next record after the
    // window brings out a summary of 15.
    if (slot->written < kPerWindow) {
      ++slot->written;
    } else {
      admit = false;
      Summary& s = slot->owed;
      if (s.left_out++ == 0) {
        s.file = file;
        s.line = line;
        s.fatal = fatal;
        // An id longer than 64 bytes is left empty rather than cut short.
        s.tx_len = tx.size() <= sizeof s.tx ? tx.size() : 0;
        std::memcpy(s.tx, tx.data(), s.tx_len);
        if (!summariser_.joinable()) {
          summariser_ = std::jthread([this](std::stop_token st) { summarise(st); });
        }
        ++wakes_;
        cv_.notify_one();
      }
    }
  }
  if (owed.left_out > 0) write_(owed);
  return admit;
}

// Writes the summaries of windows that ended with records left out and no
// later record of their call site to close them.
void RepeatLimit::summarise(std::stop_token st) {
  sync::NameThisThread("twk-log-repeat");
  std::vector<Summary> due;
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    // Read under the same lock as the scan, so a count that starts after the scan is noticed by
    // the wait below.
    const uint64_t seen = wakes_;
    const int64_t now = NowNanos();
    int64_t next = 0;  // the earliest end of a window that owes a summary
    for (Slot& s : slots_) {
      if (s.file == nullptr || s.owed.left_out == 0) continue;
      const int64_t end = s.start + kWindowNanos;
      if (end <= now) {
        due.push_back(s.owed);
        s.owed = Summary{};
      } else if (next == 0 || end < next) {
        next = end;
      }
    }
    if (!due.empty()) {
      lk.unlock();
      for (const Summary& s : due) write_(s);
      due.clear();
      lk.lock();
      // The slots may have changed while the lock was released, so the scan starts again.
      continue;
    }
    // Until a window ends, or a first record left out starts another.
    const auto woken = [&] { return wakes_ != seen; };
    if (next == 0) {
      cv_.wait(lk, st, woken);
    } else {
      // The deadline can move forward: while this waits for a window ending at 1.0 s, a site whose
      // window ends at 0.6 s may leave out its first record.
      cv_.wait_until(lk, st, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)), woken);
    }
  }
}

}  // namespace twk::logger
