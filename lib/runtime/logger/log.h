// Log: the interface every part of the plugin logs through. Every call passes
// a transaction id first; Error and Fatal take the error's text before the
// format, and the written message is "<error text> <formatted message>".
// The level gate comes before any formatting, so suppressed records cost one
// comparison. The caller's file and line come from std::source_location.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "lib/runtime/logger/format.h"
#include "lib/runtime/logger/level.h"

namespace twk::logger {

// A message format that remembers where it was written.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// Where text lines go: the rotating file, a standard stream, or a test's buffer.
class Writer {
 public:
  virtual ~Writer() = default;
  // One record per call; records never interleave.
  virtual bool Write(std::string_view bytes) = 0;
  virtual int Close() { return 0; }
};

class Log {
 public:
  virtual ~Log() = default;

  // The configured level, INFO when none is configured.
  virtual LogLevel Level() const = 0;
  // Writes one gated, formatted record. `extra_depth` moves the attribution
  // outwards for helpers that log on behalf of their caller.
  virtual void Output(const LogLevel& level, std::string_view transaction_id, std::string_view message,
                      const std::source_location& where) = 0;
  virtual void SetWriter(Writer* w) = 0;  // not owned; nullptr restores the configured output
  virtual int Sync() { return 0; }

  bool Enabled(const LogLevel& l) const { return Level().order >= l.order; }

  template <class... A>
  void Trace(std::string_view tx, Fmt f, const A&... a) { Emit(TRACE, tx, f, a...); }
  template <class... A>
  void Debug(std::string_view tx, Fmt f, const A&... a) { Emit(DEBUG, tx, f, a...); }
  template <class... A>
  void Info(std::string_view tx, Fmt f, const A&... a) { Emit(INFO, tx, f, a...); }
  template <class... A>
  void Warn(std::string_view tx, Fmt f, const A&... a) { Emit(WARN, tx, f, a...); }
  template <class... A>
  void Error(std::string_view tx, std::string_view err, Fmt f, const A&... a) { EmitErr(ERROR, tx, err, f, a...); }
  // Writes a FATAL record and returns: the caller decides whether to stop.
  template <class... A>
  void Fatal(std::string_view tx, std::string_view err, Fmt f, const A&... a) { EmitErr(FATAL, tx, err, f, a...); }

 private:
  template <class... A>
  void Emit(const LogLevel& l, std::string_view tx, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    Output(l, tx, Format(f.text, a...), f.where);
  }
  template <class... A>
  void EmitErr(const LogLevel& l, std::string_view tx, std::string_view err, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    // The error text is part of the format: a percent sign in it reads as a verb.
    std::string joined;
    joined.reserve(err.size() + 1 + f.text.size());
    joined.append(err).push_back(' ');
    joined.append(f.text);
    Output(l, tx, Format(joined, a...), f.where);
  }
};

}  // namespace twk::logger
