// Helpers shared by the parsing and matching tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"

namespace twk::testing {

// A wall-clock time at `offset` seconds east of UTC.
inline utils::Time At(int64_t y, unsigned mo, unsigned d, int h, int mi, int s, int32_t nsec = 0,
                      int32_t offset = 0) {
  const int64_t local = utils::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return utils::Time{local - offset, nsec, offset};
}

// Takes over a logger's text lines for the lifetime of the object. Lines look
// like "date time host SERVICE txid file.cpp:88: ERROR  message\n".
class LogCapture final : public logger::Writer {
 public:
  explicit LogCapture(logger::Log& log) : log_(log) { log_.SetWriter(this); }
  ~LogCapture() override { log_.SetWriter(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(bytes);
    return true;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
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

 private:
  logger::Log& log_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace twk::testing
