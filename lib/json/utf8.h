// UTF-8 validity as the agent's side sees it. Its JSON decoder replaces every
// byte that does not start a valid sequence with U+FFFD (one replacement per
// byte, the rest of a broken sequence included), so the writer escapes such
// bytes as \ufffd and anything that must judge a text "as delivered" applies
// the same rule through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace twk::json {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there starts none (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c0 < 0x80) return 1;
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return cont(1) ? 2 : 0;
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c0 == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c0 == 0xF0 && c1 < 0x90) return 0;
    if (c0 == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Offset of the first byte that starts no valid sequence; s.size() when the
// whole text is valid. ASCII runs are skipped eight bytes at a time, so the
// usual line costs a handful of word tests.
inline size_t FirstInvalidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

inline bool ValidUtf8(std::string_view s) { return FirstInvalidUtf8(s) == s.size(); }

// Appends `s` with every byte that starts no valid sequence replaced by
// U+FFFD (EF BF BD).
inline void AppendReplacingInvalidUtf8(std::string& out, std::string_view s) {
  size_t i = FirstInvalidUtf8(s);
  out.append(s.data(), i);
  while (i < s.size()) {
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
}

}  // namespace twk::json
