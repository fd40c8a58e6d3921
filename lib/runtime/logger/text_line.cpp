#include "lib/runtime/logger/text_line.h"

#include <charconv>

namespace twk::logger {

namespace {
void PutN(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}
}  // namespace

void AppendLogTime(std::string& out, const utils::Time& t) {
  int64_t days = t.sec / 86400, secs = t.sec % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  utils::CivilFromDays(days, y, m, d);
  PutN(out, y < 0 ? 0 : y, 4);
  out.push_back('/');
  PutN(out, m, 2);
  out.push_back('/');
  PutN(out, d, 2);
  out.push_back(' ');
  PutN(out, secs / 3600, 2);
  out.push_back(':');
  PutN(out, secs / 60 % 60, 2);
  out.push_back(':');
  PutN(out, secs % 60, 2);
  out.push_back('.');
  PutN(out, t.nsec / 1000, 6);
}

std::string_view ShortCaller(std::string_view path) {
  int seen = 0;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++seen == 2) return path.substr(i + 1);
  }
  return path;
}

void AppendTextLine(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                    std::string_view tx, std::string_view file, int line, std::string_view level_name,
                    std::string_view message) {
  out.reserve(out.size() + 128 + message.size());
  AppendLogTime(out, now);
  out.push_back(' ');
  out.append(host).push_back(' ');
  out.append(service).push_back(' ');
  out.append(tx).push_back(' ');
  if (file.empty()) {
    out.append("????:0:");
  } else {
    out.append(ShortCaller(file)).push_back(':');
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, line);
    out.append(buf, r.ptr).push_back(':');
  }
  out.push_back(' ');
  out.append(level_name).push_back(' ');
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

}  // namespace twk::logger
