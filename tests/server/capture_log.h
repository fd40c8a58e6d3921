// Captures the text lines a logger writes, for tests that check the
// records of the server and delivery side.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"

namespace twk::testing {

class CaptureWriter final : public logger::Writer {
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
  // Lines at `level` ("ERROR", "INFO", ...) whose message is exactly `message`.
  size_t Count(std::string_view level, std::string_view message) const {
    const std::string tail = " " + std::string(message) + "\n";
    const std::string lvl = " " + std::string(level) + " ";
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0 &&
           l.find(lvl) != std::string::npos;
    }
    return n;
  }
  bool Has(std::string_view level, std::string_view message) const { return Count(level, message) > 0; }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A registered DEBUG-level logger of its own whose lines are captured for
// the guard's lifetime; `attach_process_logger` captures logger::Get() too
// (the control commands log through it).
class ScopedCapture {
 public:
  explicit ScopedCapture(bool attach_process_logger = false, const std::string& name = "capture") {
    logger::Config c;
    c.Name = name;
    c.ServiceName = "TEST";
    c.Level = logger::DEBUG;
    c.Dest = logger::DISCARD_DEST;
    auto r = logger::Update(c);
    log_ = r ? *r : &logger::Get();
    log_->SetWriter(&writer_);
    if (attach_process_logger && &logger::Get() != log_) {
      process_ = &logger::Get();
      process_->SetWriter(&writer_);
    }
  }
  ~ScopedCapture() {
    log_->SetWriter(nullptr);
    if (process_) process_->SetWriter(nullptr);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  logger::Log& log() { return *log_; }
  CaptureWriter& out() { return writer_; }

 private:
  CaptureWriter writer_;
  logger::Log* log_ = nullptr;
  logger::Log* process_ = nullptr;
};

}  // namespace twk::testing
