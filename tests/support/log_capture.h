// Keeps the text lines a logger writes (one Write per record), for tests that
// check what was logged. Lines look like
//   "date time host SERVICE txid dir/file.cpp:88: ERROR  message\n".
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"

namespace twk::testing {

class LogLines : public logger::Writer {
 public:
  bool Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  int Writes() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(lines_.size());
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

  // Records holding every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    int n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // The messages of the records at `level` ("ERROR", ...), in order.
  std::vector<std::string> Messages(std::string_view level) const {
    std::string column(level);
    column.resize(6, ' ');
    const std::string marker = ": " + column + " ";
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      const size_t at = l.find(marker);
      if (at == std::string::npos) continue;
      std::string m = l.substr(at + marker.size());
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  // Records at `level` whose message ends with `suffix`.
  size_t Count(std::string_view level, std::string_view suffix) const {
    size_t n = 0;
    for (const auto& m : Messages(level)) n += std::string_view(m).ends_with(suffix);
    return n;
  }
  bool Has(std::string_view level, std::string_view suffix) const { return Count(level, suffix) > 0; }
  // Some record holds `text`.
  bool Has(std::string_view text) const { return Count({text}) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A DEBUG logger of its own (a fresh registry name per call), writing its
// text lines into `w`; its JSON records go to `dest`.
inline logger::Log& CapturedDebugLog(logger::Writer& w, const std::string& prefix = "test-log-",
                                     logger::Destination dest = logger::STDERR_DEST) {
  static std::atomic<int> seq{0};
  logger::Config c;
  c.Name = prefix + std::to_string(seq++);
  c.ServiceName = "TEST";
  c.Level = logger::DEBUG;
  c.Dest = dest;
  logger::Log* log = nullptr;
  auto r = logger::Create(c);
  log = r.ok() ? r.value() : &logger::Get();
  log->SetWriter(&w);
  return *log;
}

// Whether a LogCapture of its own logger also takes over logger::Get(), for
// code that logs through both (the control commands use the process logger).
enum class ProcessLog { kLeave, kCapture };

// Keeps a logger's text lines for the lifetime of the object.
class LogCapture final : public LogLines {
 public:
  // Takes over `log`.
  explicit LogCapture(logger::Log& log) : log_(log) { log_.SetWriter(this); }
  // A DEBUG logger of its own (see Log()) whose JSON records are dropped.
  explicit LogCapture(ProcessLog process = ProcessLog::kLeave)
      : log_(CapturedDebugLog(*this, "capture-", logger::DISCARD_DEST)) {
    if (process == ProcessLog::kCapture && &logger::Get() != &log_) {
      process_ = &logger::Get();
      process_->SetWriter(this);
    }
  }
  ~LogCapture() override {
    log_.SetWriter(nullptr);
    if (process_ != nullptr) process_->SetWriter(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  logger::Log& Log() const { return log_; }

 private:
  logger::Log& log_;
  logger::Log* process_ = nullptr;
};

}  // namespace twk::testing
