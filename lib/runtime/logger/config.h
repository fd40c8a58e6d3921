// The logger configuration, its value types and its fallbacks. The fallbacks
// are written back into the record, so a logger's configuration shows the
// values actually in force.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/logger/level.h"

namespace twk::logger {

// Where records go. MEMORY shares the order of STDOUT; `value` tells them apart.
struct Destination {
  int order = 0;
  std::string_view value;  // the JSON form, quotes included

  bool Valid() const { return order >= 1 && order <= 4; }
  friend bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};
inline constexpr Destination FILE_DEST{1, "\"FILE\""};
inline constexpr Destination STDOUT_DEST{2, "\"STDOUT\""};
inline constexpr Destination STDERR_DEST{3, "\"STDERR\""};
inline constexpr Destination DISCARD_DEST{4, "\"DISCARD\""};
inline constexpr Destination MEMORY_DEST{2, "\"MEMORY\""};

// Reads a destination from its raw JSON token (a string keeps its quotes):
// white space around the token is removed, letter case ignored; FILE, STDOUT,
// STDERR and DISCARD are recognised, anything else (MEMORY included) is FILE.
Destination DestinationFromJSON(std::string_view raw_token);
// The JSON form: the destination word as a JSON string.
inline std::string_view DestinationToJSON(const Destination& d) { return d.value; }
// The JSON form of a level: the level word as a JSON string.
inline std::string_view LevelToJSON(const LogLevel& l) { return l.value; }

inline constexpr std::string_view kJSONFormat = "JSON";
inline constexpr std::string_view kTextFormat = "Text";

// Base attribution depths of the two formats, counted from where the caller's
// location is read; RelativeCallDepth adds to them.
inline constexpr int kTextBaseDepth = 5;
inline constexpr int kJSONBaseDepth = 3;

// JSON keys: "name", "filename", "maxsize", "maxage", "maxbackups",
// "servicename", "serviceversion", "serviceowner", "commitid", "buildnumber",
// "buildversion", "environment", "filler", "logLevel", "destination",
// "format", "RelativeCallDepth".
struct Config {
  std::string Name;
  std::string FileName;
  int32_t MaxSize = 0;  // megabytes of 1,048,576 bytes
  int32_t MaxAge = 0;   // days
  int32_t MaxBackups = 0;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;
  LogLevel Level{};    // "logLevel"
  Destination Dest{};  // "destination"
  std::string LogFormat;
  int32_t RelativeCallDepth = 0;
  // Not part of the JSON form. When set, the log file's rotated backups are
  // never deleted (by count or by age), only compressed: for a logger that
  // runs before the configuration that owns those backups is known.
  bool KeepAllBackups = false;

  // Each returns the value in force and writes a fallback back.
  const std::string& name();         // ProcessName when empty
  const std::string& fileName();     // derived from the name when empty
  int32_t maxSize();                 // 20 when below 1
  int32_t maxAge();                  // 30 when below 1
  int32_t maxBackups();              // 5 when below 1
  const std::string& serviceName();  // ProcessName when empty
  const std::string& filler();       // "-" when empty
  Destination destination();         // FILE when invalid
  LogLevel logLevel() const;         // INFO when unset; not written back
  void setLogFormat();               // empty becomes "Text"
  int calldepth(int base) const { return base + (RelativeCallDepth >= 1 ? RelativeCallDepth : 0); }
  Config Clone() const { return *this; }
};

}  // namespace twk::logger
