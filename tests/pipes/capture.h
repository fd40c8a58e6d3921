// Captures the process logger's text lines for the length of a test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "tests/support/log_capture.h"

namespace twk::testing_support {

// The process logger's lines for the length of a test.
class CapturedLog final : public twk::testing::LogLines {
 public:
  CapturedLog() { logger::Get().SetWriter(this); }
  ~CapturedLog() override { logger::Get().SetWriter(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string All() const { return Text(); }
};

}  // namespace twk::testing_support
