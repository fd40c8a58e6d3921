// printf-style formatting with the verbs the system's messages use:
// %s (text; an error's text), %d (decimal integer), %v (default text form),
// %q (quoted text), %% (percent sign). Never fails: a verb without an argument
// is written "%!s(MISSING)", surplus arguments as "%!(EXTRA ...)".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/exception/result.h"

namespace twk::logger {

class FmtArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}                                             // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}                                           // NOLINT
  FmtArg(const char* s) : kind_(s ? Kind::kText : Kind::kNil), text_(s ? s : "") {}                        // NOLINT
  FmtArg(const twk::Error& e) : kind_(e ? Kind::kText : Kind::kNil), owned_(e.Text()) { text_ = owned_; }  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}                                                            // NOLINT
  template <std::signed_integral I>
  FmtArg(I i) : kind_(Kind::kInt), i_(i) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FmtArg(U u) : kind_(Kind::kUint), u_(u) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::kFloat), d_(d) {}                             // NOLINT

  FmtArg(const FmtArg& o) : kind_(o.kind_), text_(o.text_), owned_(o.owned_), i_(o.i_), u_(o.u_), d_(o.d_) {
    if (!owned_.empty()) text_ = owned_;
  }
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  void AppendTo(std::string& out, char verb) const;

 private:
  Kind kind_;
  std::string_view text_;
  std::string owned_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

void AppendFormatted(std::string& out, std::string_view format, std::span<const FmtArg> args);
std::string Sprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format, {});
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return Sprintf(format, args);
  }
}

}  // namespace twk::logger
