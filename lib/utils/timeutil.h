// A point in time with the zone offset it was written with (like an RFC 3339
// text keeps it), and the calendar arithmetic the JSON and log formats need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twk::utils {

struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z (the instant)
  int32_t nsec = 0;        // 0..999'999'999
  int32_t offset = 0;      // zone offset in seconds east of UTC (display only)

  // The zero time: 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800LL;

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  Time UTC() const { return Time{sec, nsec, 0}; }
  // Instant comparison, whatever the offsets.
  friend bool operator<(const Time& a, const Time& b) { return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  // Instant difference in nanoseconds (saturating).
  friend int64_t operator-(const Time& a, const Time& b);
  Time AddNanos(int64_t ns) const;
};

Time Now();       // UTC
Time NowLocal();  // with the offset of the process's local zone

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Calendar fields of an instant, seen at the time's own zone offset.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
Civil ToCivil(const Time& t);
// Appends `v` in decimal, zero-padded on the left to at least `width` digits.
void AppendPadded(std::string& out, int64_t v, int width);
// Appends year (at least four digits; negative years as 0000), month and day
// joined by `date_sep`, then `mid`, then hour, minute and second joined by `time_sep`.
void AppendDateTime(std::string& out, const Civil& c, char date_sep, char mid, char time_sep);

// RFC 3339 with up to nine fraction digits, trailing zeros (and the dot)
// removed, "Z" for offset zero. False (nothing appended) when the year lies
// outside 0..9999.
bool AppendRFC3339Nano(std::string& out, const Time& t);
std::string FormatRFC3339Nano(const Time& t);  // "" when not encodable

}  // namespace twk::utils
