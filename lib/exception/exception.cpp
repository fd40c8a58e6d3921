#include "lib/exception/exception.h"

#include <boost/stacktrace/safe_dump_to.hpp>
#include <utility>

#include "lib/exception/symbolize.h"

namespace twk::exception {
namespace {

// Records the return addresses of the caller of the function that calls
// this one, and outwards. Kept out of line so the frames to drop are known:
// this function and its caller (New / NewWithData).
[[gnu::noinline]] std::vector<void*> captureCallers() {
  // One slot more for the terminating null frame safe_dump_to writes.
  void* raw[kMaxCallers + 1];
  // safe_dump_to skips its own frames; 2 more drop this function and New.
  size_t n = boost::stacktrace::safe_dump_to(2, raw, sizeof(raw));
  if (n > kMaxCallers) n = kMaxCallers;
  return std::vector<void*>(raw, raw + n);
}

void appendInner(std::string& out, const Error& inner, bool detailed) {
  if (!inner) return;
  if (const Exception* e = inner.As<Exception>()) {
    out += detailed ? e->DetailedForm() : e->ValueForm();
  } else {
    out += inner.Text();
  }
  out += '\n';
}

void appendData(std::string& out, const Exception::Data& data) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
}

}  // namespace

Exception::Exception(std::string code, Error inner, std::optional<Data> data, std::vector<void*> callers)
    : code_(std::move(code)), inner_(std::move(inner)), data_(std::move(data)), callers_(std::move(callers)) {}

std::string Exception::Detailed() const { return Format(true); }

std::string FormatFrame(void* address) {
  void* one[1] = {address};
  return FormatFrames(one).front();
}

std::string Exception::Format(bool detailed) const {
  std::string out = code_;
  out += '\n';
  if (data_ && !data_->empty()) {
    out += "\tdata-";
    appendData(out, *data_);
    out += '\n';
  }
  size_t frames = detailed ? callers_.size() : std::min<size_t>(callers_.size(), 1);
  for (const std::string& frame : FormatFrames(std::span<void* const>(callers_.data(), frames))) out += frame;
  appendInner(out, inner_, detailed);
  return out;
}

[[gnu::noinline]] Error New(std::string code, Error inner) {
  auto callers = captureCallers();
  return Error(std::make_shared<Exception>(std::move(code), std::move(inner), std::nullopt, std::move(callers)));
}

[[gnu::noinline]] Error NewWithData(std::string code, Error inner, Exception::Data data) {
  auto callers = captureCallers();
  return Error(std::make_shared<Exception>(std::move(code), std::move(inner), std::move(data), std::move(callers)));
}

}  // namespace twk::exception
