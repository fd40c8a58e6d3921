#include "lib/runtime/logger/caller.h"

#ifndef BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_LINK
#endif
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <string_view>

namespace twk::logger {

namespace {
// Frames are told apart by the function that holds their return address,
// not by the source line: a logging template inlined into its caller leaves
// a line of this module's header in the caller's own frame.
bool InLogger(const std::string& name) {
  const auto paren = name.find('(');
  const auto ns = name.find("twk::logger::");
  return ns != std::string::npos && (paren == std::string::npos || ns < paren);
}
}  // namespace

bool CallerOutwards(int extra, std::string& file, int& line) {
  if (extra < 0) extra = 0;
  boost::stacktrace::stacktrace st(1, static_cast<std::size_t>(64));
  std::size_t i = 0;
  while (i < st.size() && InLogger(st[i].name())) ++i;
  i += static_cast<std::size_t>(extra);
  if (i >= st.size()) return false;
  // A return address points after the call, often onto the next line.
  const auto pc = reinterpret_cast<std::uintptr_t>(st[i].address());
  const boost::stacktrace::frame call(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc - 1));
  file = call.source_file();
  line = static_cast<int>(call.source_line());
  return !file.empty() && line > 0;
}

}  // namespace twk::logger
