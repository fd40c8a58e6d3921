/*
 * Turns instants into calendar fields and text, and does the arithmetic on them. A formatted time
 * goes from AppendRFC3339Nano through ToCivil, which shifts the instant by its offset and splits
 * it into a day number and a second of the day, and CivilFromDays turns that day number into a
 * date. AppendDateTime and AppendPadded then write the fields onto the end of the caller's string.
 */
#include "lib/utils/timeutil.h"

#include <time.h>

#include <limits>

namespace twk::utils {

int64_t operator-(const Time& a, const Time& b) {
  // The seconds are widened first because their difference times a billion can pass 64 bits. An
  // int64_t holds about 292 years of nanoseconds, so Now() minus the zero time gives the maximum.
  __int128 d = (static_cast<__int128>(a.sec) - b.sec) * 1'000'000'000 + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Time Time::AddNanos(int64_t ns) const {
  Time t = *this;
  // Division truncates toward zero, so `r` has the sign of `ns`. Adding -1 to a time with nsec 0
  // gives nsec -1, which borrows a second and becomes 999'999'999.
  int64_t s = ns / 1'000'000'000, r = ns % 1'000'000'000;
  t.sec += s;
  t.nsec += static_cast<int32_t>(r);
  if (t.nsec < 0) {
    t.nsec += 1'000'000'000;
    t.sec -= 1;
  } else if (t.nsec >= 1'000'000'000) {
    t.nsec -= 1'000'000'000;
    t.sec += 1;
  }
  return t;
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0};
}

Time NowLocal() {
  Time t = Now();
  time_t s = t.sec;
  struct tm lt {};
  localtime_r(&s, &lt);
  t.offset = static_cast<int32_t>(lt.tm_gmtoff);
  return t;
}

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969, day 306, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {
// Rounds down where `/` rounds toward zero: second -1 must fall on day -1 at 23:59:59, not on day
// 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Civil ToCivil(const Time& t) {
  const int64_t local = t.sec + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// `v` must not be negative, since each digit is taken from v % 10. Zero still writes one digit.
void AppendPadded(std::string& out, int64_t v, int width) {
  // Digits from the right, then one append: a time's text is made of many
  // short fields, and a push_back per digit was most of its cost.
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && p > buf);
  while (buf + sizeof buf - p < width && p > buf) *--p = '0';
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void AppendDateTime(std::string& out, const Civil& c, char date_sep, char mid, char time_sep) {
  AppendPadded(out, c.year < 0 ? 0 : c.year, 4);
  out.push_back(date_sep);
  AppendPadded(out, c.month, 2);
  out.push_back(date_sep);
  AppendPadded(out, c.day, 2);
  out.push_back(mid);
  AppendPadded(out, c.hour, 2);
  out.push_back(time_sep);
  AppendPadded(out, c.minute, 2);
  out.push_back(time_sep);
  AppendPadded(out, c.second, 2);
}

bool AppendRFC3339Nano(std::string& out, const Time& t) {
  const Civil c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) return false;
  AppendDateTime(out, c, '-', 'T', ':');
  if (t.nsec != 0) {
    char frac[10];
    // All nine digits are laid out first to keep the leading zeros: 5'000'000 ns becomes
    // "005000000", then ".005".
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is split off because AppendPadded takes no negatives: -12600 gives "-03:30".
    int32_t off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    AppendPadded(out, off / 60 % 60, 2);
  }
  return true;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string s;
  if (!AppendRFC3339Nano(s, t)) s.clear();
  return s;
}

}  // namespace twk::utils
