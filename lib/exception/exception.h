// Coded errors: an error whose text is a short code ("ErrEventLogMsgListener"),
// with an optional wrapped cause, optional data and the call stack at the
// point where it was made. Log records show the code alone; error responses
// carry the detailed form (code, every stack frame, the wrapped error).
//
// The stack is kept as raw return addresses and symbolised only when a form
// that shows it is asked for, so making a coded error on a hot path costs an
// unwind and nothing more; the names are looked up in a helper process
// (symbolize.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/exception/result.h"

namespace twk::exception {

// At most this many frames are recorded; deeper stacks lose their outermost frames.
inline constexpr size_t kMaxCallers = 32;

class Exception final : public ErrorDetail {
 public:
  // Data values are kept in their text form; no error of the plugin carries data.
  using Data = std::map<std::string, std::string>;

  Exception(std::string code, Error inner, std::optional<Data> data, std::vector<void*> callers);

  // The code alone, without a line feed.
  std::string Text() const override { return code_; }
  // Code line, every recorded frame, the wrapped error in its detailed form.
  std::string Detailed() const override;

  const std::string& GetErrorCode() const { return code_; }
  const Error& GetInnerError() const { return inner_; }
  const std::optional<Data>& GetData() const { return data_; }
  // Raw return addresses, innermost first: the function that made the error comes first.
  const std::vector<void*>& Callers() const { return callers_; }

  // The code followed by a line feed.
  std::string ShortForm() const { return code_ + "\n"; }
  // Code line, the first recorded frame only, the wrapped error in value form.
  std::string ValueForm() const { return Format(false); }
  std::string DetailedForm() const { return Format(true); }

 private:
  std::string Format(bool detailed) const;

  std::string code_;
  Error inner_;
  std::optional<Data> data_;
  std::vector<void*> callers_;
};

// Makes a coded error with `code`, the wrapped error `inner` (may be none),
// no data, and the caller's stack (New's own frames are not recorded).
Error New(std::string code, Error inner = {});
// The same with a data map.
Error NewWithData(std::string code, Error inner, Exception::Data data);

// The coded error inside `err`, or nullptr for a plain error or no error.
inline const Exception* AsException(const Error& err) { return err.As<Exception>(); }
// True when `err` is a coded error with this code.
inline bool HasCode(const Error& err, std::string_view code) {
  const Exception* e = AsException(err);
  return e != nullptr && e->GetErrorCode() == code;
}

// One stack line pair as the forms write it: "\t\t<function>\n\t<file>:<line>\n",
// with "unknown" and 0 for a frame that cannot be resolved.
std::string FormatFrame(void* address);

}  // namespace twk::exception
