// Errors as values: every operation that can fail returns Result<T> (or Error
// alone). An Error is a shared, immutable description: its text (what log
// records show) and, for coded errors, the extra forms an error response
// carries. Copying an Error is cheap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace twk {

class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The error's text: for a coded error, its code alone.
  virtual std::string Text() const = 0;
  // The detailed form used as the body of error responses; the text by default.
  virtual std::string Detailed() const { return Text(); }
};

// Not to be dropped unread: a caller that means to ignore one says why, with
// a (void) and a comment or a helper whose name says it.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorDetail> d) : d_(std::move(d)) {}

  explicit operator bool() const { return d_ != nullptr; }
  std::string Text() const { return d_ ? d_->Text() : std::string(); }
  std::string Detailed() const { return d_ ? d_->Detailed() : std::string(); }
  const ErrorDetail* Detail() const { return d_.get(); }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(d_.get());
  }

 private:
  std::shared_ptr<const ErrorDetail> d_;
};

// A plain error with a fixed text ("rule already exist", "taskInput is blank").
class PlainError final : public ErrorDetail {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

inline Error MakeError(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return std::get<Error>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace twk

#define TWK_CONCAT_INNER(a, b) a##b
#define TWK_CONCAT(a, b) TWK_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr): expr yields an Error; returns it when set.
#define RETURN_IF_ERROR(expr)       \
  do {                              \
    ::twk::Error twk_err_ = (expr); \
    if (twk_err_) return twk_err_;  \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): expr yields a Result<T>.
#define ASSIGN_OR_RETURN(lhs, expr)                                                   \
  auto TWK_CONCAT(twk_res_, __LINE__) = (expr);                                       \
  if (!TWK_CONCAT(twk_res_, __LINE__)) return TWK_CONCAT(twk_res_, __LINE__).error(); \
  lhs = std::move(TWK_CONCAT(twk_res_, __LINE__)).value()
