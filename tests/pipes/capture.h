// Captures the process logger's text lines for the length of a test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"

namespace twk::testing_support {

class CapturedLog final : public logger::Writer {
 public:
  CapturedLog() { logger::Get().SetWriter(this); }
  ~CapturedLog() override { logger::Get().SetWriter(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bool Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(bytes);
    return true;
  }
  // Lines holding the level word and ending with `message`.
  size_t Count(std::string_view level, std::string_view message) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      std::string_view v(l);
      if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      if (v.find(std::string(" ") + std::string(level) + " ") == std::string_view::npos) continue;
      if (v.size() >= message.size() && v.substr(v.size() - message.size()) == message) ++n;
    }
    return n;
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace twk::testing_support
