#include "lib/exception/exception.h"

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <utility>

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
  std::string name;
  std::string file;
  size_t line = 0;
  if (address != nullptr) {
    // A return address points after the call; one byte back lies inside it,
    // which is the line the caller sees.
    boost::stacktrace::frame f(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(reinterpret_cast<uintptr_t>(address) - 1));
    name = f.name();
    file = f.source_file();
    line = f.source_line();
  }
  if (name.empty()) name = "unknown";
  if (file.empty()) {
    file = "unknown";
    line = 0;
  }
  std::string out;
  out.reserve(name.size() + file.size() + 16);
  out += "\t\t";
  out += name;
  out += "\n\t";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += '\n';
  return out;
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
  for (size_t i = 0; i < frames; ++i) out += FormatFrame(callers_[i]);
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
