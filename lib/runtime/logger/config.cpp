/*
 * Parses destination tokens and settles the logger's defaults on first use. Most accessors test
 * their field, store a fallback when it is empty or out of range, and return the field, so later
 * calls see the same value. They write without a lock, so threads sharing one Config must order
 * their calls.
 */
#include "lib/runtime/logger/config.h"

#include <string>

#include "lib/runtime/util/util.h"

namespace twk::logger {

Destination DestinationFromJSON(std::string_view raw) {
  const std::string up = UpperTrimmedToken(raw);
  // The candidates include their quotes, so "stdout" in quotes matches while a bare stdout ends up
  // as FILE.
  for (const Destination& d : {FILE_DEST, STDOUT_DEST, STDERR_DEST, DISCARD_DEST}) {
    if (up == d.value) return d;
  }
  return FILE_DEST;
}

const std::string& Config::name() {
  if (Name.empty()) Name = util::ProcessName();
  return Name;
}

const std::string& Config::fileName() {
  if (!FileName.empty()) return FileName;
  const std::string process = util::ProcessName();
  std::string stem = process;
  // name() must run before the loop, since it fills the Name read there. Process app with Name "my
  // job" gives app-myjob.log; equal names give app.log.
  if (name() != process) {
    stem.push_back('-');
    for (char c : Name) {
      if (c != ' ') stem.push_back(c);
    }
  }
  std::string dir = util::InvocationPath();
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  FileName = dir + stem + ".log";
  return FileName;
}

int32_t Config::maxSize() {
  if (MaxSize < 1) MaxSize = 20;
  return MaxSize;
}

int32_t Config::maxAge() {
  if (MaxAge < 1) MaxAge = 30;
  return MaxAge;
}

int32_t Config::maxBackups() {
  if (MaxBackups < 1) MaxBackups = 5;
  return MaxBackups;
}

const std::string& Config::serviceName() {
  if (ServiceName.empty()) ServiceName = util::ProcessName();
  return ServiceName;
}

const std::string& Config::filler() {
  if (Filler.empty()) Filler = "-";
  return Filler;
}

Destination Config::destination() {
  // Valid() looks at the order alone, so MEMORY, with order 2, is kept.
  if (!Dest.Valid()) Dest = FILE_DEST;
  return Dest;
}

LogLevel Config::logLevel() const { return Effective(Level); }

void Config::setLogFormat() {
  if (LogFormat.empty()) LogFormat = kTextFormat;
}

}  // namespace twk::logger
