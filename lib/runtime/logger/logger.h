// The process's logger: a registry of named loggers, each with its own
// configuration and output. Text lines:
//   "2024/03/05 09:07:02.004512 host SERVICE txid dir/file.cpp:88: INFO   message\n"
#pragma once

#include <memory>
#include <string>

#include "lib/exception/result.h"
#include "lib/runtime/logger/log.h"

namespace twk::logger {

struct Destination {
  int order = 0;
  std::string_view value;
  friend bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};
inline constexpr Destination FILE_DEST{1, "\"FILE\""};
inline constexpr Destination STDOUT_DEST{2, "\"STDOUT\""};
inline constexpr Destination STDERR_DEST{3, "\"STDERR\""};
inline constexpr Destination DISCARD_DEST{4, "\"DISCARD\""};
inline constexpr Destination MEMORY_DEST{2, "\"MEMORY\""};

struct Config {
  std::string Name;
  std::string FileName;
  int MaxSize = 0;     // megabytes
  int MaxAge = 0;      // days
  int MaxBackups = 0;
  std::string ServiceName;
  std::string Filler;
  LogLevel Level{};
  Destination Dest{};
  std::string LogFormat;
};

// Creates and registers a logger; a name already registered returns that
// logger with the error "LoggerAlreadyInitialized for name :: %s and File :: %s".
Result<Log*> Create(const Config& cfg);
// Re-configures the registered logger of that name, or creates it.
Result<Log*> Update(const Config& cfg);
// The process's logger (named after the process), created on first use.
Log& Get();

}  // namespace twk::logger
