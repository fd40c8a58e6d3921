// Captures the text lines a logger writes, for tests that check the
// records of the server and delivery side.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "tests/support/log_capture.h"

namespace twk::testing {

using CaptureWriter = LogLines;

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
