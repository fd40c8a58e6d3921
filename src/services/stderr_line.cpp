#include "src/services/stderr_line.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace twk::services {

void WriteStderrLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text).push_back('\n');
  // One write per line, so concurrent diagnostics never interleave mid-line.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace twk::services
