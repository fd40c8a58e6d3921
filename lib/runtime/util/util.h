// The program's name, its directory and the host name, as the logger names
// its files and columns. Argument 0 is recorded once by main().
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace twk::util {

// Records the program's invocation path (argument 0, unchanged).
void SetInvocation(std::string_view argv0);
std::string_view Invocation();

// Last element of the invocation path.
std::string ProcessName();
// The invocation path without its last element; "." when it has none.
std::string InvocationPath();
// The kernel's node name, cached once read; `fallback` (uncached) on failure.
std::string Hostname(std::string_view fallback);

// A host name read through `query` (true with the name, false on failure)
// and cached once read; `fallback`, uncached, while the query fails. The
// process's Hostname() is one over the kernel's node name.
class HostnameSource {
 public:
  explicit HostnameSource(std::function<bool(std::string&)> query) : query_(std::move(query)) {}
  std::string Get(std::string_view fallback);

 private:
  std::function<bool(std::string&)> query_;
  std::mutex mu_;
  std::string cached_;
};

// Replaceable sources, for tests.
extern std::function<std::string(std::string_view)> BaseName;
extern std::function<std::string(std::string_view)> DirName;

// Lexical path clean-up: repeated separators, "." and ".." resolved.
std::string CleanPath(std::string_view path);

}  // namespace twk::util
