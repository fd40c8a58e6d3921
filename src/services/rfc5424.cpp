#include "src/services/rfc5424.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace twk::services::rfc5424 {

namespace {

constexpr std::string_view kErrPriStart = "invalid priority: line does not start with \"<\"";
constexpr std::string_view kErrPriDigits = "invalid priority: expected 1 to 3 digits after \"<\"";
constexpr std::string_view kErrPriEnd = "invalid priority: expected \">\" after at most 3 digits";
constexpr std::string_view kErrVersion = "missing version: line ends after the priority";
constexpr std::string_view kErrTsMissing = "missing timestamp: line ends after the version";
constexpr std::string_view kErrTsDate = "invalid timestamp: expected \"-\" or a date YYYY-MM-DD";
constexpr std::string_view kErrTsT = "invalid timestamp: expected \"T\" between date and time";
constexpr std::string_view kErrTsTime = "invalid timestamp: expected a time of day hh:mm:ss";
constexpr std::string_view kErrTsFrac = "invalid timestamp: the fraction of a second needs 1 to 6 digits";
constexpr std::string_view kErrTsZone = "invalid timestamp: expected \"Z\" or an offset +hh:mm or -hh:mm";
constexpr std::string_view kErrHostname = "missing hostname: line ends after the timestamp";
constexpr std::string_view kErrAppName = "invalid APP-NAME: not followed by a space";
constexpr std::string_view kErrProcID = "invalid PROCID: longer than 128 characters or not followed by a space";
constexpr std::string_view kErrMsgID = "invalid MSGID: longer than 32 characters or not followed by a space";
constexpr std::string_view kErrSDMissing = "missing structured data: line ends after MSGID";
constexpr std::string_view kErrSDStart = "invalid structured data: expected \"-\" or \"[\"";
constexpr std::string_view kErrSDEnd = "invalid structured data: no \"]\" followed by a space or the end of the line";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `n` digits at p[0..n) (the caller has checked the bounds); -1 when
// one of them is not a digit.
inline int Digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Two digits in [lo, hi]; -1 otherwise.
inline int Ranged2(const char* p, int lo, int hi) {
  const int v = Digits(p, 2);
  return (v < lo || v > hi) ? -1 : v;
}

class Cursor {
 public:
  explicit Cursor(std::string_view considered) : b_(considered.data()), l_(considered.size()) {}

  bool AtEnd() const { return i_ >= l_; }
  size_t Left() const { return i_ < l_ ? l_ - i_ : 0; }
  char Peek() const { return b_[i_]; }
  const char* Here() const { return b_ + i_; }
  void Skip(size_t n = 1) { i_ += n; }

  // Up to the next space or the end; the cursor stops on the space.
  std::string_view UpToSpace() {
    const size_t from = i_;
    const void* sp = AtEnd() ? nullptr : std::memchr(b_ + i_, ' ', l_ - i_);
    i_ = sp ? static_cast<size_t>(static_cast<const char*>(sp) - b_) : l_;
    return {b_ + from, i_ - from};
  }

  // A field of at most `max` bytes that must be followed by a space; the
  // cursor ends after that space. False when no space comes in time.
  bool Bounded(size_t max, std::string_view& out) {
    if (AtEnd()) return false;
    const size_t window = Left() < max + 1 ? Left() : max + 1;
    const void* sp = std::memchr(b_ + i_, ' ', window);
    if (!sp) return false;
    const size_t to = static_cast<size_t>(static_cast<const char*>(sp) - b_);
    out = {b_ + i_, to - i_};
    i_ = to + 1;
    return true;
  }

  // A field of any length that must be followed by a space; the cursor
  // ends after that space. False when no space comes before the end.
  bool Unbounded(std::string_view& out) {
    if (AtEnd()) return false;
    const void* sp = std::memchr(b_ + i_, ' ', l_ - i_);
    if (!sp) return false;
    const size_t to = static_cast<size_t>(static_cast<const char*>(sp) - b_);
    out = {b_ + i_, to - i_};
    i_ = to + 1;
    return true;
  }

  // Everything from the cursor to the end.
  std::string_view Rest() const { return AtEnd() ? std::string_view() : std::string_view(b_ + i_, l_ - i_); }

 private:
  const char* b_;
  size_t l_;
  size_t i_ = 0;
};

std::string_view ParsePriority(Cursor& c, Record& r) {
  if (c.AtEnd() || c.Peek() != '<') return kErrPriStart;
  c.Skip();
  int v = 0, n = 0;
  while (!c.AtEnd() && IsDigit(c.Peek())) {
    if (++n > 3) return kErrPriEnd;
    v = v * 10 + (c.Peek() - '0');
    c.Skip();
  }
  if (n == 0) return kErrPriDigits;
  if (c.AtEnd() || c.Peek() != '>') return kErrPriEnd;
  c.Skip();
  r.priority = v;
  r.facility = v / 8;
  r.severity = v % 8;
  return {};
}

// How a parse may go: with the shortcuts (SSE2 shape checks and the date
// cache), or by the plain rules alone.
enum class Way : uint8_t { kFast, kPlain };

int64_t DaysOf(int year, int month, int day) {
  return utils::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// The instant of checked fields.
template <Way W>
void SetTime(utils::Time& t, int year, int month, int day, int hour, int minute, int second, int32_t nsec,
             int32_t offset) {
  int64_t days;
  if constexpr (W == Way::kFast) {
    // Lines come in time order, so the date is nearly always the previous
    // line's: one comparison instead of a calendar computation per line.
    // Keyed by the whole date, so a hit gives what the computation would.
    thread_local int last_date = -1;
    thread_local int64_t last_days = 0;
    const int date = (year * 100 + month) * 100 + day;
    if (date != last_date) {
      last_days = DaysOf(year, month, day);
      last_date = date;
    }
    days = last_days;
  } else {
    days = DaysOf(year, month, day);
  }
  t.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  t.offset = offset;
}

// rsyslog writes every timestamp in one shape, YYYY-MM-DDThh:mm:ss.ffffff
// and an offset +hh:mm or -hh:mm, 32 bytes, then the space before the
// hostname. That shape is checked and read sixteen bytes at a time here
// (SSE2); any other text (Z, a shorter fraction, a byte out of place, a
// field out of range) is left to the byte-by-byte rules below, which also
// word every error.
constexpr size_t kCommonShape = 32;

// The shape, position by position: d a digit, ? the sign, anything else
// itself.
constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddd?dd:dd";
static_assert(kShape.size() == kCommonShape);
// Bit i set for each position i whose byte is of the kind asked for.
constexpr uint32_t ShapeMask(bool digits) {
  uint32_t m = 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (digits ? kShape[i] == 'd' : kShape[i] != 'd' && kShape[i] != '?') m |= 1u << i;
  }
  return m;
}
constexpr uint32_t kShapeDigits = ShapeMask(true), kShapeFixed = ShapeMask(false);

#if defined(__SSE2__)
// The two-digit numbers starting at the even bytes of `d` (digit values,
// 0..9 each): lane j of `lo` holds 10 * d[2j] + d[2j + 1] for bytes 0..7,
// of `hi` for bytes 8..15.
struct Pairs {
  __m128i lo, hi;
};
inline Pairs EvenPairs(__m128i d) {
  const __m128i zero = _mm_setzero_si128(), tens = _mm_set1_epi32(0x0001000A);
  return {_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), tens), _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), tens)};
}
// Lane j of a pair vector (each lane's value fits in its low 16 bits).
template <int J>
inline int Lane(__m128i v) {
  return _mm_extract_epi16(v, 2 * J);
}

bool CommonShape(Cursor& c, utils::Time& t) {
  if (c.Left() <= kCommonShape) return false;
  const char* p = c.Here();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  // A digit is a byte that lies 0..9 above "0" (unsigned, so the bytes
  // below "0" wrap above 9).
  const __m128i da = _mm_sub_epi8(a, zero_char), db = _mm_sub_epi8(b, zero_char);
  const uint32_t digits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(da, nine), da))) |
                          (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(db, nine), db))) << 16);
  const __m128i fixed_a = _mm_setr_epi8(0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0);
  const __m128i fixed_b = _mm_setr_epi8(':', 0, 0, '.', 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', 0, 0);
  const uint32_t fixed = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, fixed_a))) |
                         (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, fixed_b))) << 16);
  if ((digits & kShapeDigits) != kShapeDigits || (fixed & kShapeFixed) != kShapeFixed ||
      (p[26] != '+' && p[26] != '-') || p[32] != ' ')
    return false;
  // Numbers that start at an even position come from the bytes as they
  // are, those at an odd one from the bytes moved down by one.
  const auto [a0, a1] = EvenPairs(da);                       // 0 YY, 2 YY | 8 DD, 14 mm
  const auto [b0, b1] = EvenPairs(db);                       // 20 ff, 22 ff | 24 ff, 30 mm
  const auto [ao0, ao1] = EvenPairs(_mm_srli_si128(da, 1));  // 5 MM | 11 hh
  const auto [bo0, bo1] = EvenPairs(_mm_srli_si128(db, 1));  // 17 ss | 27 hh
  const int year = Lane<0>(a0) * 100 + Lane<1>(a0), month = Lane<2>(ao0), day = Lane<0>(a1);
  const int hour = Lane<1>(ao1), minute = Lane<3>(a1), second = Lane<0>(bo0);
  const int oh = Lane<1>(bo1), om = Lane<3>(b1);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || oh > 23 || om > 59)
    return false;
  const int32_t nsec = (Lane<2>(b0) * 10'000 + Lane<3>(b0) * 100 + Lane<0>(b1)) * 1'000;
  const int32_t offset = (oh * 3600 + om * 60) * (p[26] == '-' ? -1 : 1);
  SetTime<Way::kFast>(t, year, month, day, hour, minute, second, nsec, offset);
  c.Skip(kCommonShape);
  return true;
}
#else
// Without SSE2 every timestamp takes the byte-by-byte rules.
bool CommonShape(Cursor&, utils::Time&) { return false; }
#endif

template <Way W>
std::string_view ParseTimestamp(Cursor& c, utils::Time& t) {
  if (c.AtEnd()) return kErrTsMissing;
  if (c.Peek() == '-') {
    c.Skip();
    t = utils::Time{};
    return {};
  }
  if constexpr (W == Way::kFast) {
    if (CommonShape(c, t)) return {};
  }
  // YYYY-MM-DD
  if (c.Left() < 10) return kErrTsDate;
  const char* p = c.Here();
  const int year = Digits(p, 4);
  if (year < 0 || p[4] != '-' || p[7] != '-') return kErrTsDate;
  const int month = Ranged2(p + 5, 1, 12);
  const int day = Ranged2(p + 8, 1, 31);
  if (month < 0 || day < 0) return kErrTsDate;
  c.Skip(10);
  if (c.AtEnd() || c.Peek() != 'T') return kErrTsT;
  c.Skip();
  // hh:mm:ss
  if (c.Left() < 8) return kErrTsTime;
  p = c.Here();
  if (p[2] != ':' || p[5] != ':') return kErrTsTime;
  const int hour = Ranged2(p, 0, 23);
  const int minute = Ranged2(p + 3, 0, 59);
  const int second = Ranged2(p + 6, 0, 59);
  if (hour < 0 || minute < 0 || second < 0) return kErrTsTime;
  c.Skip(8);
  // Optional fraction: 1 to 6 digits. A seventh digit is left for the zone
  // check below, which rejects it.
  int32_t nsec = 0;
  if (!c.AtEnd() && c.Peek() == '.') {
    c.Skip();
    int n = 0;
    int32_t frac = 0;
    while (n < 6 && !c.AtEnd() && IsDigit(c.Peek())) {
      frac = frac * 10 + (c.Peek() - '0');
      c.Skip();
      ++n;
    }
    if (n == 0) return kErrTsFrac;
    static constexpr int32_t kScale[] = {1, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000};
    nsec = frac * kScale[n];
    if (!c.AtEnd() && IsDigit(c.Peek())) return kErrTsFrac;
  }
  // Z | +hh:mm | -hh:mm
  if (c.AtEnd()) return kErrTsZone;
  int32_t offset = 0;
  const char z = c.Peek();
  if (z == 'Z') {
    c.Skip();
  } else if (z == '+' || z == '-') {
    if (c.Left() < 6) return kErrTsZone;
    p = c.Here();
    const int oh = Ranged2(p + 1, 0, 23);
    const int om = Ranged2(p + 4, 0, 59);
    if (p[3] != ':' || oh < 0 || om < 0) return kErrTsZone;
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    c.Skip(6);
  } else {
    return kErrTsZone;
  }
  SetTime<W>(t, year, month, day, hour, minute, second, nsec, offset);
  return {};
}

// The spaces that end HOSTNAME, APP-NAME, PROCID and MSGID lie within the
// next 64 bytes on nearly every line: one pass marks every space there,
// sixteen bytes a step, instead of a memchr call per field. Lines where they
// do not (long fields, fewer than 64 bytes left, a MSGID over its limit) are
// left to the field-by-field rules below, which also word every error.
constexpr size_t kFieldWindow = 64;
static_assert(kMaxProcID >= kFieldWindow, "a PROCID within the window is never too long");

#if defined(__SSE2__)
bool CommonFields(Cursor& c, Record& r) {
  if (c.Left() < kFieldWindow) return false;
  const char* p = c.Here();
  const __m128i space = _mm_set1_epi8(' ');
  uint64_t spaces = 0;
  for (size_t i = 0; i < kFieldWindow; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    spaces |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)))) << i;
  }
  size_t at[4];
  for (size_t& a : at) {
    // (Not std::popcount first: without POPCNT in the baseline it is a
    // library call.)
    if (spaces == 0) return false;
    a = static_cast<size_t>(std::countr_zero(spaces));
    spaces &= spaces - 1;
  }
  if (at[3] - at[2] - 1 > kMaxMsgID) return false;
  r.hostname = {p, at[0]};
  r.app_name = {p + at[0] + 1, at[1] - at[0] - 1};
  r.proc_id = {p + at[1] + 1, at[2] - at[1] - 1};
  r.msg_id = {p + at[2] + 1, at[3] - at[2] - 1};
  c.Skip(at[3] + 1);
  return true;
}
#else
// Without SSE2 every line takes the field-by-field rules.
bool CommonFields(Cursor&, Record&) { return false; }
#endif

// The run of structured data closes at the first "]" that lies outside a
// quoted parameter value and is followed by a space or by the end, so "]"
// inside values and "][" between elements do not close it. Inside a value a
// backslash takes the next byte with it: \" \\ and \] neither end the value
// nor the run. Returns the length of the run, or npos when it never closes
// (a quote left open, for instance).
size_t StructuredDataEnd(std::string_view rest) {
  bool quoted = false;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char ch = rest[i];
    if (quoted) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        quoted = false;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ']' && (i + 1 == rest.size() || rest[i + 1] == ' ')) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The older, quote-blind rule: the first "]" followed by a space or the
// end. Kept for runs whose quotes do not balance, which it has always
// split this way.
size_t FirstBracketBeforeSpace(std::string_view rest) {
  for (size_t i = rest.find(']', 1); i != std::string_view::npos; i = rest.find(']', i + 1)) {
    if (i + 1 == rest.size() || rest[i + 1] == ' ') return i + 1;
  }
  return std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

template <Way W>
ParseResult ParseBy(std::string_view line, Record& r) {
  Cursor c(line.substr(0, kMaxConsidered));
  auto header = [](std::string_view err) { return ParseResult{Failure::kHeader, err}; };

  if (auto e = ParsePriority(c, r); !e.empty()) return header(e);

  if (c.AtEnd()) return header(kErrVersion);
  r.version = IsDigit(c.Peek()) ? c.Peek() - '0' : kNoVersion;
  c.Skip();
  c.Skip();  // the separator after the version, whatever it is

  if (auto e = ParseTimestamp<W>(c, r.timestamp); !e.empty()) return header(e);
  c.Skip();  // separator

  if (c.AtEnd()) return header(kErrHostname);
  bool found = false;
  if constexpr (W == Way::kFast) found = CommonFields(c, r);
  if (!found) {
    r.hostname = c.UpToSpace();
    c.Skip();  // the space (or past the end)

    // rsyslog writes a tag longer than RFC 5424's 48 characters whole;
    // cutting or refusing it would lose the record, so only the space must
    // come.
    if (!c.Unbounded(r.app_name)) return header(kErrAppName);
    if (!c.Bounded(kMaxProcID, r.proc_id)) return header(kErrProcID);
    if (!c.Bounded(kMaxMsgID, r.msg_id)) return header(kErrMsgID);
  }

  r.structured_data = {};
  r.message = {};
  auto sd_failure = [](std::string_view err) { return ParseResult{Failure::kStructuredData, err}; };
  if (c.AtEnd()) return sd_failure(kErrSDMissing);
  if (c.Peek() == '-') {
    r.structured_data = std::string_view(c.Here(), 1);
    c.Skip();
  } else if (c.Peek() == '[') {
    const std::string_view rest = c.Rest();
    size_t end = StructuredDataEnd(rest);
    if (end == std::string_view::npos) end = FirstBracketBeforeSpace(rest);
    if (end == std::string_view::npos) return sd_failure(kErrSDEnd);
    r.structured_data = rest.substr(0, end);
    c.Skip(end);
  } else {
    return sd_failure(kErrSDStart);
  }

  c.Skip();  // the separator before MSG
  r.message = TrimSpaces(c.Rest());
  return {};
}

}  // namespace

ParseResult Parse(std::string_view line, Record& out) { return ParseBy<Way::kFast>(line, out); }

ParseResult ParsePlain(std::string_view line, Record& out) { return ParseBy<Way::kPlain>(line, out); }

}  // namespace twk::services::rfc5424
