// Log: the interface every part of the plugin logs through. Every call passes
// a transaction id first; Error and Fatal take the error's text before the
// format, and the written message is "<error text> <formatted message>".
// The level gate comes before any formatting, so suppressed records cost one
// comparison. The caller's file and line come from SourceLocation.
//
// Three forms per level: plain (transaction id), context (names ending in C;
// the identifiers come from the context) and extra depth (names ending in
// WithLevel; the record is attributed that many calls further out).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"
#include "lib/runtime/logger/format.h"
#include "lib/runtime/logger/level.h"

namespace twk::contextutil {
class Context;
}

namespace twk::logger {

struct Event;
class Option;

// The caller's source location. std::source_location would do, but clang 14
// (the fuzz builds' compiler) lacks the builtin libstdc++ needs for it; the
// __builtin_FILE/__builtin_LINE default arguments work in both compilers.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.function_ = function;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};

// A message format that remembers where it was written.
struct Fmt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Fmt(
      const S& s, SourceLocation loc = SourceLocation::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  SourceLocation where;
};

// Where records go: the rotating file, a standard stream, or a test's buffer.
class Writer {
 public:
  virtual ~Writer() = default;
  // One record per call; records never interleave.
  virtual bool Write(std::string_view bytes) = 0;
  // As Write, with the reason of a failure.
  virtual ::twk::Error WriteRecord(std::string_view bytes) {
    return Write(bytes) ? ::twk::Error() : ::twk::MakeError("short write");
  }
  virtual int Close() { return 0; }
};

// A standard stream (or any descriptor): one write(2) per record, retried
// on a short write or EINTR, so records never interleave.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view b) override;

 private:
  int fd_;
};

class Log {
 public:
  virtual ~Log() = default;

  // The configured level, INFO when none is configured.
  virtual ::twk::logger::LogLevel Level() const = 0;
  ::twk::logger::LogLevel LogLevel() const { return Level(); }
  bool Enabled(const ::twk::logger::LogLevel& l) const { return Level().order >= l.order; }

  // Writes one record that already passed the level gate. `extra_depth`
  // moves the attribution outwards for helpers that log for their caller.
  virtual void Output(const ::twk::logger::LogLevel& level, std::string_view transaction_id, std::string_view message,
                      const SourceLocation& where) = 0;
  virtual void OutputDepth(const ::twk::logger::LogLevel& level, std::string_view transaction_id,
                           std::string_view message, const SourceLocation& where, int extra_depth) = 0;
  // Output of the message `format` makes of `args`. A text line is
  // formatted straight into the line it is written as: a report's log line
  // carries the report's whole body, which would otherwise be copied once
  // into the message and once more into the line.
  virtual void OutputFormat(const ::twk::logger::LogLevel& level, std::string_view transaction_id,
                            std::string_view format, std::span<const FmtArg> args, const SourceLocation& where) {
    Output(level, transaction_id, Sprintf(format, args), where);
  }
  virtual void OutputC(const contextutil::Context& ctx, const ::twk::logger::LogLevel& level, std::string_view message,
                       const SourceLocation& where) = 0;
  // Whether an error or fatal record from `where` may be written now: a
  // record repeated many times a second is left out and counted, so that no
  // one can flood the log away. Called before formatting.
  virtual bool AdmitError(const ::twk::logger::LogLevel&, std::string_view /*transaction_id*/,
                          const SourceLocation& /*where*/) {
    return true;
  }
  // One record carrying a whole event; no level gate. `ctx` may be null.
  virtual void LogEvent(const contextutil::Context* ctx, const Event& event,
                        SourceLocation where = SourceLocation::current()) = 0;

  // Replaces the text-line output with `w` (not owned; it must outlive its
  // use) and closes the previous writer. nullptr restores the configured
  // output. JSON records keep going to the output fixed at creation or update.
  virtual void SetWriter(Writer* w) = 0;
  virtual Writer* GetWriter() const = 0;
  // Flushes the JSON record core; text lines are never buffered.
  virtual ::twk::Error Sync() = 0;
  // A copy (not registered) sharing this logger's output, with the options
  // applied in order; the receiver is unchanged.
  virtual std::unique_ptr<Log> With(const std::vector<std::shared_ptr<const Option>>& options = {}) const = 0;

  template <class... A>
  void Trace(std::string_view tx, Fmt f, const A&... a) {
    Emit(TRACE, tx, f, a...);
  }
  template <class... A>
  void Debug(std::string_view tx, Fmt f, const A&... a) {
    Emit(DEBUG, tx, f, a...);
  }
  template <class... A>
  void Info(std::string_view tx, Fmt f, const A&... a) {
    Emit(INFO, tx, f, a...);
  }
  template <class... A>
  void Warn(std::string_view tx, Fmt f, const A&... a) {
    Emit(WARN, tx, f, a...);
  }
  template <class... A>
  void Error(std::string_view tx, std::string_view err, Fmt f, const A&... a) {
    EmitErr(ERROR, tx, err, f, a...);
  }
  // Writes a FATAL record and returns: the caller decides whether to stop.
  template <class... A>
  void Fatal(std::string_view tx, std::string_view err, Fmt f, const A&... a) {
    EmitErr(FATAL, tx, err, f, a...);
  }

  template <class... A>
  void TraceC(const contextutil::Context& c, Fmt f, const A&... a) {
    EmitC(TRACE, c, f, a...);
  }
  template <class... A>
  void DebugC(const contextutil::Context& c, Fmt f, const A&... a) {
    EmitC(DEBUG, c, f, a...);
  }
  template <class... A>
  void InfoC(const contextutil::Context& c, Fmt f, const A&... a) {
    EmitC(INFO, c, f, a...);
  }
  template <class... A>
  void WarnC(const contextutil::Context& c, Fmt f, const A&... a) {
    EmitC(WARN, c, f, a...);
  }
  template <class... A>
  void ErrorC(const contextutil::Context& c, std::string_view err, Fmt f, const A&... a) {
    EmitErrC(ERROR, c, err, f, a...);
  }
  template <class... A>
  void FatalC(const contextutil::Context& c, std::string_view err, Fmt f, const A&... a) {
    EmitErrC(FATAL, c, err, f, a...);
  }

  template <class... A>
  void TraceWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) {
    EmitD(TRACE, tx, depth, f, a...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) {
    EmitD(DEBUG, tx, depth, f, a...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) {
    EmitD(INFO, tx, depth, f, a...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) {
    EmitD(WARN, tx, depth, f, a...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view tx, int depth, std::string_view err, Fmt f, const A&... a) {
    EmitErrD(ERROR, tx, depth, err, f, a...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view tx, int depth, std::string_view err, Fmt f, const A&... a) {
    EmitErrD(FATAL, tx, depth, err, f, a...);
  }

 private:
  // The error text is part of the format: a percent sign in it reads as a verb.
  static std::string Join(std::string_view err, std::string_view format) {
    std::string joined;
    joined.reserve(err.size() + 1 + format.size());
    joined.append(err).push_back(' ');
    joined.append(format);
    return joined;
  }
  template <class... A>
  void Emit(const ::twk::logger::LogLevel& l, std::string_view tx, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(A) == 0) {
      OutputFormat(l, tx, f.text, {}, f.where);
    } else {
      const FmtArg args[] = {FmtArg(a)...};
      OutputFormat(l, tx, f.text, args, f.where);
    }
  }
  template <class... A>
  void EmitErr(const ::twk::logger::LogLevel& l, std::string_view tx, std::string_view err, const Fmt& f,
               const A&... a) {
    if (!Enabled(l) || !AdmitError(l, tx, f.where)) return;
    Output(l, tx, Format(Join(err, f.text), a...), f.where);
  }
  template <class... A>
  void EmitC(const ::twk::logger::LogLevel& l, const contextutil::Context& c, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    OutputC(c, l, Format(f.text, a...), f.where);
  }
  template <class... A>
  void EmitErrC(const ::twk::logger::LogLevel& l, const contextutil::Context& c, std::string_view err, const Fmt& f,
                const A&... a) {
    if (!Enabled(l) || !AdmitError(l, "", f.where)) return;
    OutputC(c, l, Format(Join(err, f.text), a...), f.where);
  }
  template <class... A>
  void EmitD(const ::twk::logger::LogLevel& l, std::string_view tx, int depth, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    OutputDepth(l, tx, Format(f.text, a...), f.where, depth);
  }
  template <class... A>
  void EmitErrD(const ::twk::logger::LogLevel& l, std::string_view tx, int depth, std::string_view err, const Fmt& f,
                const A&... a) {
    if (!Enabled(l) || !AdmitError(l, tx, f.where)) return;
    OutputDepth(l, tx, Format(Join(err, f.text), a...), f.where, depth);
  }
};

}  // namespace twk::logger
