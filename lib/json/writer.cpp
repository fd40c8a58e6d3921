#include "lib/json/writer.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/json/utf8.h"

namespace twk::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

struct Style {
  bool escape_html;
  bool log_form;  // the log records' narrower escaping
};

// Word tests on eight bytes at once: which bytes are zero, which equal `b`.
static_assert(std::endian::native == std::endian::little, "the word tests read the first byte as the lowest");
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
inline uint64_t ZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t ByteIs(uint64_t w, uint8_t b) { return ZeroByte(w ^ (kOnes * b)); }

// How many of the eight bytes (in memory order) need no escaping and no
// UTF-8 check before the first that does: 8 for the usual stretch of a
// message, which is then passed without looking at each byte. Each test
// flags its lowest matching byte exactly (a borrow only runs upward from a
// byte that matched), so the lowest flag of all is the first special byte.
inline unsigned PlainBytes(uint64_t w, bool escape_html) {
  uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | ByteIs(w, '"') | ByteIs(w, '\\');
  if (escape_html) special |= ByteIs(w, '<') | ByteIs(w, '>') | ByteIs(w, '&');
  return special == 0 ? 8 : static_cast<unsigned>(std::countr_zero(special)) / 8;
}

#if defined(__SSE2__)
// The same test on sixteen bytes: a signed compare below 0x20 flags control
// characters and every byte from 0x80 up in one step.
inline unsigned PlainBytes16(const char* p, bool escape_html) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (escape_html) {
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  return mask == 0 ? 16 : static_cast<unsigned>(std::countr_zero(mask));
}
#endif

// How many bytes from s[i] on need no escaping and no UTF-8 check, looked at
// a block at a time; 0 when s[i] needs a look of its own or too few are left.
inline unsigned PlainRun(std::string_view s, size_t i, bool escape_html) {
#if defined(__SSE2__)
  if (s.size() - i >= 16) return PlainBytes16(s.data() + i, escape_html);
#endif
  if (s.size() - i < 8) return 0;
  uint64_t w;
  std::memcpy(&w, s.data() + i, 8);
  return PlainBytes(w, escape_html);
}

template <class Out>
void AppendStyled(Out& out, std::string_view s, Style st) {
  out.push_back('"');
  size_t start = 0, i = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    if (const unsigned plain = PlainRun(s, i, st.escape_html); plain > 0) {
      i += plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(st.escape_html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
        case '\f':
          if (!st.log_form) {
            out.append(c == '\b' ? "\\b" : "\\f");
            break;
          }
          [[fallthrough]];
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript parsers.
    if (!st.log_form && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  AppendStyled(out, s, Style{escape_html, false});
}

void AppendString(ByteCount& out, std::string_view s, bool escape_html) {
  AppendStyled(out, s, Style{escape_html, false});
}

void AppendLogString(std::string& out, std::string_view s) { AppendStyled(out, s, Style{false, true}); }

namespace {
void Newline(std::string& out, const EncodeOptions& o, int depth) {
  out.push_back('\n');
  out.append(o.prefix);
  for (int i = 0; i < depth; ++i) out.append(o.indent);
}

void EncodeValue(std::string& out, const Value& v, const EncodeOptions& o, int depth) {
  const bool pretty = !o.indent.empty() || !o.prefix.empty();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x, o.escape_html);
        } else if constexpr (std::is_same_v<T, Value::Raw>) {
          out.append(x.text);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out.push_back('[');
          if (x.empty()) {
            out.push_back(']');
            return;
          }
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            if (pretty) Newline(out, o, depth + 1);
            EncodeValue(out, x[i], o, depth + 1);
          }
          if (pretty) Newline(out, o, depth);
          out.push_back(']');
        } else {
          out.push_back('{');
          if (x.empty()) {
            out.push_back('}');
            return;
          }
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            if (pretty) Newline(out, o, depth + 1);
            AppendString(out, x[i].first, o.escape_html);
            out.push_back(':');
            if (pretty) out.push_back(' ');
            EncodeValue(out, x[i].second, o, depth + 1);
          }
          if (pretty) Newline(out, o, depth);
          out.push_back('}');
        }
      },
      v.variant());
}
}  // namespace

void Encode(std::string& out, const Value& v, const EncodeOptions& opts) { EncodeValue(out, v, opts, 0); }

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string s;
  Encode(s, v, opts);
  return s;
}

}  // namespace twk::json
