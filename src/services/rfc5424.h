// The RFC 5424 line parser for the lines rsyslog writes with the plugin's
// template (and whatever else ends up in that file).
//
// Contract:
// - Only the first kMaxConsidered bytes of a line are looked at; the rest is
//   ignored, so the message of a longer line is cut there.
// - The record's texts are views into the caller's line: the line must
//   outlive the record. Parsing allocates nothing.
// - A failure inside the header (PRI up to MSGID) leaves no usable record.
//   A failure at the structured data keeps the complete header; structured
//   data and message are then empty.
// - APP-NAME has no length limit of its own: rsyslog writes a longer tag
//   whole, and such a record is kept. PROCID and MSGID keep theirs.
// - Structured data honours the escapes of parameter values (\" \\ \]).
// - Error texts are static strings.
// - Two ways of reading, one set of rules. Parse takes shortcuts for the
//   shape rsyslog writes: with SSE2, the 32-byte timestamp
//   YYYY-MM-DDThh:mm:ss.ffffff+hh:mm and the spaces of the four header fields
//   after it (when they fall within 64 bytes) are checked sixteen bytes at a
//   time, and anything else falls back to the byte-by-byte rules.
//   ParsePlain takes only the byte-by-byte rules. On every line both give
//   the same failure and error text and, unless the header failed, the same
//   values and the same views.
// - Per-thread state: Parse keeps the last date it turned into a day number
//   (one pair of integers per thread), because lines come in date order and
//   the calendar computation would otherwise be paid on every line. It is
//   keyed by the whole date, so it only spares work and never changes a
//   result; each thread has its own, so any thread may call Parse at any
//   time. ParsePlain keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/utils/timeutil.h"

namespace twk::services::rfc5424 {

inline constexpr size_t kMaxConsidered = 3048;
inline constexpr size_t kMaxProcID = 128;
inline constexpr size_t kMaxMsgID = 32;

// Version value of a line whose version position holds a non-digit.
inline constexpr int kNoVersion = -1;

struct Record {
  int32_t priority = 0;
  int32_t facility = 0;  // priority / 8
  int32_t severity = 0;  // priority % 8
  int32_t version = kNoVersion;
  utils::Time timestamp;  // the zero time for a nil timestamp
  std::string_view hostname;
  std::string_view app_name;
  std::string_view proc_id;
  std::string_view msg_id;
  std::string_view structured_data;  // brackets included; "-" when nil
  std::string_view message;
};

enum class Failure : uint8_t {
  kNone,
  kHeader,          // nothing usable was parsed
  kStructuredData,  // header complete; structured data and message empty
};

struct ParseResult {
  Failure failure = Failure::kNone;
  std::string_view error;  // empty when failure is kNone

  bool ok() const { return failure == Failure::kNone; }
  bool HeaderOK() const { return failure != Failure::kHeader; }
};

// Parses `line` (without its line feed) into `out`. `out` is overwritten
// field by field; after a header failure its contents are unspecified.
ParseResult Parse(std::string_view line, Record& out);

// Parse by the byte-by-byte rules alone, without the shortcuts or the date
// kept between calls: the reference Parse is held to (tests, fuzzing).
// Slower; the plugin itself calls Parse.
ParseResult ParsePlain(std::string_view line, Record& out);

}  // namespace twk::services::rfc5424
