// The seven log levels, their order, column names and JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace twk::logger {

struct LogLevel {
  int order = 0;
  std::string_view name;   // six characters, padded: the level column of a text line
  std::string_view value;  // the JSON form, quotes included

  // The zero record (empty name) stands for INFO wherever a level is read.
  bool IsZero() const { return name.empty(); }
  friend bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order == b.order && a.name == b.name && a.value == b.value;
  }
};

inline constexpr LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

// Every level, from the quietest to the most talkative.
inline constexpr LogLevel kLevels[] = {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE};

// A raw JSON token as the level and destination readers compare it: white
// space around it removed, letters in upper case (a string keeps its quotes).
std::string UpperTrimmedToken(std::string_view raw_token);

// Reads a level from its raw JSON token (a string keeps its quotes): white
// space around the token is removed, letter case ignored; anything else is INFO.
LogLevel LevelFromJSON(std::string_view raw_token);
// The level the token names, read as LevelFromJSON reads it; none for a
// token that names no level (which LevelFromJSON takes for INFO).
std::optional<LogLevel> NamedLevel(std::string_view raw_token);

// The level in force for a configured level: INFO for the zero record.
inline LogLevel Effective(const LogLevel& l) { return l.IsZero() ? INFO : l; }

}  // namespace twk::logger
