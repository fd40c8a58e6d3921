#include "lib/runtime/logger/text_line.h"

#include <charconv>

namespace twk::logger {

void AppendLogTime(std::string& out, const utils::Time& t) {
  utils::AppendDateTime(out, utils::ToCivil(t.UTC()), '/', ' ', ':');
  out.push_back('.');
  utils::AppendPadded(out, t.nsec / 1000, 6);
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
