// Names, source files and lines for raw return addresses, found in a helper
// process. Resolving them in the plugin itself would load the binary's debug
// line tables into it for good (some 30 MB) the first time an error response
// is written; a short-lived helper pays that and exits.
//
// The helper is this same executable, started again with a hidden first
// argument that the exception library handles before main runs (so test
// binaries serve it too). Frames already resolved are remembered, so a
// stack seen before costs no helper at all. Safe to call from any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twk::exception {

// The first argument that puts an executable in helper mode. Its further
// arguments are "module<TAB>offset" pairs; it writes one
// "name<US>file<US>line" line per pair on standard output and exits.
inline constexpr std::string_view kSymbolizeMode = "--twk-symbolize-frames";

struct SymbolizerSettings {
  // The helper's executable; this process's own by default.
  std::string Executable = "/proc/self/exe";
  // The longest the helper may take; after that it is killed and the frames
  // are shown by address.
  std::chrono::milliseconds Limit{5000};
};
// Replaces the settings (tests point the helper elsewhere or shorten its time)
// and forgets the frames resolved so far.
void SetSymbolizer(SymbolizerSettings settings);

// One "\t\t<function>\n\t<file>:<line>\n" pair per address, in order. An
// address no function is found for (or nullptr) gives "unknown" and
// "unknown:0"; when the helper cannot run or answer in time, the function is
// shown as the address in hexadecimal and the place as "unknown:0".
std::vector<std::string> FormatFrames(std::span<void* const> addresses);

}  // namespace twk::exception
