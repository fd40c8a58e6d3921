/*
 * Helpers for identifiers, checksums, durations, on/off settings and Base64. Both id makers pass
 * sixteen bytes to UuidText, and the only state kept between calls is the per-thread pool of
 * random bytes in GetTransactionID. The two parsers return bad input as an error value, while a
 * failing random source ends the process.
 */
#include "lib/utils/utils.h"

#include <md5.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace twk::utils {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string UuidText(const unsigned char b[16]) {
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes, the
    // 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}
}  // namespace

std::string GetTransactionID() {
  // The OS's random bytes are taken a page at a time: every report sent
  // carries a new id, and one system call per id would cost more than the
  // rest of making it. Per thread, so no id shares bytes with another.
  thread_local unsigned char pool[4096];
  // Starting at the full size marks the pool as spent, so a thread's first call fills it. One fill
  // serves 256 ids; as 16 divides 4096, `used` lands exactly on the end and the equality test is
  // enough.
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the pool is full. Another error exits rather than make ids from unfilled bytes.
    while (got < sizeof pool) {
      ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
        std::exit(1);
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  // Used bytes are wiped: an id never lingers in the pool after it is made.
  std::memset(pool + used, 0, sizeof b);
  used += sizeof b;
  // Marks the id as a version 4 (random) UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return UuidText(b);
}

// Built by libuuid from the clock rather than from random bytes alone, so unlike GetTransactionID
// the id carries the time it was made.
std::string NewTimeUUID() {
  uuid_t u;
  uuid_generate_time(u);
  return UuidText(u);
}

// libmd's MD5 rather than a crypto library's: that library's
// initialisation alone cost the plugin a third of its memory and a good
// part of its start-up, and libmd has none.
std::string GetChecksum(std::string_view bytes) {
  // The length counts the closing NUL that MD5Data writes, hence the -1 below: 32 hex digits are
  // returned.
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5Data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hex);
  return std::string(hex, MD5_DIGEST_STRING_LENGTH - 1);
}

namespace {
Error DurationError(std::string_view what, std::string_view text) {
  std::string q = "\"";
  q.append(text);
  q.push_back('"');
  return MakeError(std::string("time: ") + std::string(what) + " " + q);
}
}  // namespace

// Reads an optional sign, then number and unit pairs that are added up, in whatever order and with
// repeats allowed: "1h30m" is 5'400'000'000'000. The sum is kept as a magnitude and the sign
// applied at the end.
Result<int64_t> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return int64_t{0};
  if (s.empty()) return DurationError("invalid duration", orig);
  unsigned __int128 total = 0;
  // 2^63 is one more than int64_t can hold as a positive value, but it is the magnitude of its
  // minimum, which a negative duration may reach.
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return DurationError("invalid duration", orig);
    // Integer part.
    unsigned __int128 v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // The flag stays set, so a very long run of digits that wraps `v` around cannot look small
      // again.
      if (v > limit) overflow = true;
      ++i;
    }
    bool pre = i > 0;
    if (overflow) return DurationError("invalid duration", orig);
    s.remove_prefix(i);
    // Fraction.
    unsigned __int128 f = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits past the eighteenth are consumed but ignored, which keeps f * mult within 128
        // bits.
        if (scale < static_cast<unsigned __int128>(1'000'000'000'000'000'000ULL)) {
          f = f * 10 + static_cast<unsigned>(s[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return DurationError("invalid duration", orig);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return DurationError("missing unit in duration", orig);
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    // Microseconds may also be written with the micro sign (U+00B5) or the Greek mu (U+03BC), both
    // in UTF-8.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1'000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000ULL;
    else if (unit == "m")
      mult = 60'000'000'000ULL;
    else if (unit == "h")
      mult = 3'600'000'000'000ULL;
    else {
      return MakeError("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(orig) + "\"");
    }
    // Compared by division before multiplying, so the product cannot exceed the limit.
    if (v > limit / mult) return DurationError("invalid duration", orig);
    v *= mult;
    // The fraction is cut to whole nanoseconds. For "1.5h", f is 5 and scale 10, adding
    // 1'800'000'000'000; "0.5ns" adds 0.
    if (f > 0) v += f * mult / scale;
    total += v;
    if (total > limit) return DurationError("invalid duration", orig);
  }
  if (!neg && total > limit - 1) return DurationError("invalid duration", orig);
  // Only a negative duration gets here with 2^63. It is returned directly because that magnitude
  // has no positive int64_t to negate.
  if (total == limit) return std::numeric_limits<int64_t>::min();
  const int64_t r = static_cast<int64_t>(total);
  return neg ? -r : r;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty setting counts as on. So does an unrecognised word, but `unknown`, when given, is set
// so that the caller can tell: "no" returns true with *unknown true.
bool SwitchOn(std::string_view setting, bool* unknown) {
  if (unknown) *unknown = false;
  if (setting.empty() || EqualFoldASCII(setting, "on")) return true;
  if (EqualFoldASCII(setting, "off")) return false;
  if (unknown) *unknown = true;
  return true;
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form 24 bits, written as four 6-bit digits: "Man" becomes "TWFu".
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlpha[n >> 18]);
    out.push_back(kAlpha[(n >> 12) & 63]);
    out.push_back(kAlpha[(n >> 6) & 63]);
    out.push_back(kAlpha[n & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // The missing bytes count as zero bits and "=" fills the group up to four: "M" becomes "TQ==".
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlpha[n >> 18]);
    out.push_back(kAlpha[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlpha[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Decodes groups of four characters, skipping CR and LF wherever they stand. Padding is required,
// and an empty input gives an empty string.
Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  std::vector<size_t> pos;  // offsets in the original text, for error messages
  pos.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean.push_back(in[i]);
    pos.push_back(i);
  }
  auto corrupt = [&](size_t at) {
    // Maps an index in `clean` back to the caller's text, line breaks included; an index past the
    // end reports the input's length.
    size_t off = at < pos.size() ? pos[at] : in.size();
    return MakeError("illegal base64 data at input byte " + std::to_string(off));
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  size_t i = 0;
  while (i < clean.size()) {
    int q[4];
    int have = 0;
    size_t start = i;
    for (; have < 4 && i < clean.size(); ++have, ++i) {
      if (clean[i] == '=') break;
      q[have] = val(clean[i]);
      if (q[have] < 0) return corrupt(i);
    }
    if (have == 4) {
      uint32_t n = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
      out.push_back(static_cast<char>(n >> 16));
      out.push_back(static_cast<char>((n >> 8) & 255));
      out.push_back(static_cast<char>(n & 255));
      continue;
    }
    // A short quantum must be padded up to four characters and end the input.
    if (have < 2) return corrupt(i < clean.size() ? i : start + static_cast<size_t>(have));
    // Two digits carry one byte and need two "=", three carry two bytes and need one.
    size_t pads = 4 - static_cast<size_t>(have);
    for (size_t k = 0; k < pads; ++k, ++i) {
      if (i >= clean.size() || clean[i] != '=') return corrupt(i);
    }
    // Padding ends the data, so "TQ==TQ==" is refused at byte 4.
    if (i != clean.size()) return corrupt(i);
    // For "TQ==" the digits 19 and 16 give 77, "M". "TR==" would give the same byte but leaves a
    // stray bit set, so the check below refuses it.
    uint32_t n = (q[0] << 18) | (q[1] << 12) | (have == 3 ? (q[2] << 6) : 0);
    // Bits beyond the decoded bytes must be zero (strict decoding).
    if ((have == 2 && (q[1] & 15)) || (have == 3 && (q[2] & 3))) return corrupt(i - pads - 1);
    out.push_back(static_cast<char>(n >> 16));
    if (have == 3) out.push_back(static_cast<char>((n >> 8) & 255));
  }
  return out;
}

}  // namespace twk::utils
