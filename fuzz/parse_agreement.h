// Whether the two ways of parsing a line agree (rfc5424::Parse with its
// shortcuts, rfc5424::ParsePlain by the byte-by-byte rules). Shared by the
// differential fuzz target and the parser's unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/services/rfc5424.h"

namespace twk::services::rfc5424 {

// Empty when Parse and ParsePlain agree on `line`: the same failure and the
// same error text and, unless the header failed (the record is then
// unspecified), the same numbers, the same instant and offset, and views
// with the same bytes at the same place in the line. Otherwise the first
// difference, in words.
inline std::string ParseDisagreement(std::string_view line) {
  Record fast, plain;
  const ParseResult rf = Parse(line, fast);
  const ParseResult rp = ParsePlain(line, plain);
  if (rf.failure != rp.failure || rf.error != rp.error) {
    return "result: \"" + std::string(rf.error) + "\" (failure " + std::to_string(static_cast<int>(rf.failure)) +
           ") against \"" + std::string(rp.error) + "\" (failure " + std::to_string(static_cast<int>(rp.failure)) + ")";
  }
  if (!rf.HeaderOK()) return {};
  auto number = [](const char* name, int64_t a, int64_t b) {
    return a == b ? std::string() : std::string(name) + ": " + std::to_string(a) + " against " + std::to_string(b);
  };
  for (const std::string& d :
       {number("priority", fast.priority, plain.priority), number("facility", fast.facility, plain.facility),
        number("severity", fast.severity, plain.severity), number("version", fast.version, plain.version),
        number("timestamp seconds", fast.timestamp.sec, plain.timestamp.sec),
        number("timestamp nanoseconds", fast.timestamp.nsec, plain.timestamp.nsec),
        number("timestamp offset", fast.timestamp.offset, plain.timestamp.offset)}) {
    if (!d.empty()) return d;
  }
  auto place = [&line](std::string_view v) -> int64_t {
    return v.empty() ? -1 : static_cast<int64_t>(v.data() - line.data());
  };
  const struct {
    const char* name;
    std::string_view a, b;
  } texts[] = {{"hostname", fast.hostname, plain.hostname},
               {"app_name", fast.app_name, plain.app_name},
               {"proc_id", fast.proc_id, plain.proc_id},
               {"msg_id", fast.msg_id, plain.msg_id},
               {"structured_data", fast.structured_data, plain.structured_data},
               {"message", fast.message, plain.message}};
  for (const auto& t : texts) {
    if (t.a != t.b || place(t.a) != place(t.b)) {
      return std::string(t.name) + ": \"" + std::string(t.a) + "\" at " + std::to_string(place(t.a)) + " against \"" +
             std::string(t.b) + "\" at " + std::to_string(place(t.b));
    }
  }
  return {};
}

}  // namespace twk::services::rfc5424
