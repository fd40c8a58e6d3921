#include "lib/runtime/logger/text_line.h"

#include <charconv>
#include <cstdint>

#include "lib/json/utf8.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace twk::logger {

namespace {

bool Plain(unsigned char c, bool keep_lf) { return (c >= 0x20 && c < 0x7F) || (keep_lf && c == '\n'); }

// The length of the leading run of bytes that are written as they are.
size_t PlainRun(const char* p, size_t n, bool keep_lf) {
  size_t i = 0;
#if defined(__SSE2__)
  // Signed bytes: one "less than 0x20" finds the control bytes and every
  // byte of 0x80 and above, which need a closer look.
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i odd = _mm_or_si128(_mm_cmpgt_epi8(space, v), _mm_cmpeq_epi8(v, del));
    if (keep_lf) odd = _mm_andnot_si128(_mm_cmpeq_epi8(v, lf), odd);
    if (const int mask = _mm_movemask_epi8(odd); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && Plain(static_cast<unsigned char>(p[i]), keep_lf)) ++i;
  return i;
}

}  // namespace

namespace {

// The length of the leading run of `s` that AppendEscaped writes as it is.
size_t KeptRun(std::string_view s, bool keep_lf) {
  size_t i = 0;
  while (i < s.size()) {
    i += PlainRun(s.data() + i, s.size() - i, keep_lf);
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) break;
    const size_t n = json::Utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, bool keep_lf) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = KeptRun(s.substr(i), keep_lf);
    out.append(s.data() + i, run);
    i += run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const char esc[4] = {'#', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
    out.append(esc, 4);
    ++i;
  }
}

void EscapeTail(std::string& out, size_t from, bool keep_lf) {
  if (from >= out.size()) return;
  const size_t kept = from + KeptRun(std::string_view(out).substr(from), keep_lf);
  if (kept == out.size()) return;
  // Rare (a control byte, or bytes that are not UTF-8): the rest is copied
  // once and written back escaped.
  const std::string rest = out.substr(kept);
  out.resize(kept);
  AppendEscaped(out, rest, keep_lf);
}

void AppendLogTime(std::string& out, const utils::Time& t) {
  // The date and time of day are made once a second for each thread: a
  // busy stream logs many records a second, each with a calendar
  // conversion otherwise.
  thread_local int64_t second = INT64_MIN;
  thread_local std::string date_time;
  const utils::Time utc = t.UTC();
  if (utc.sec != second || date_time.empty()) {
    date_time.clear();
    utils::AppendDateTime(date_time, utils::ToCivil(utc), '/', ' ', ':');
    second = utc.sec;
  }
  out.append(date_time);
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

void AppendTextLineHead(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                        std::string_view tx, std::string_view file, int line, std::string_view level_name) {
  AppendLogTime(out, now);
  out.push_back(' ');
  out.append(host).push_back(' ');
  out.append(service).push_back(' ');
  AppendEscaped(out, tx, false);
  out.push_back(' ');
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
}

void EndTextLine(std::string& out, size_t message_at) {
  if (out.size() <= message_at || out.back() != '\n') out.push_back('\n');
}

void AppendTextLine(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                    std::string_view tx, std::string_view file, int line, std::string_view level_name,
                    std::string_view message) {
  out.reserve(out.size() + 128 + message.size());
  AppendTextLineHead(out, now, host, service, tx, file, line, level_name);
  const size_t message_at = out.size();
  AppendEscaped(out, message, true);
  EndTextLine(out, message_at);
}

}  // namespace twk::logger
