// `tarnwick --check-config FILE`: reads a configuration file (and the TWK_
// environment) with the plugin's own loader and reports what the plugin
// would refuse or silently get wrong, without starting anything: no socket,
// no file written, no log file.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/runtime/logger/log.h"

namespace twk::check {

struct Finding {
  enum Kind { kError, kWarning };
  Kind kind = kError;
  std::optional<std::size_t> offset;  // into the file's text, when the finding has a place there
  std::string message;
};

struct ConfigCheck {
  std::string path;
  std::string text;               // the file's contents, as read
  bool loads = false;             // the plugin's loader accepts the file
  std::size_t rules = 0;          // rules of the loaded record
  std::vector<Finding> findings;  // those without a place first, then in file order

  std::size_t Count(Finding::Kind kind) const;
};

// Everything the check finds in the configuration at `path`. The plugin's
// loader logs through `log`.
ConfigCheck CheckConfigFile(const std::string& path, logger::Log& log);

// One line per finding, "FILE:LINE:COLUMN: error: message" (or "FILE: ..."
// without a place), then "FILE: ok, N rules" when nothing stops the file.
void WriteFindings(const ConfigCheck& check, bool strict, std::ostream& out);

// The option's whole run over its arguments (those after "--check-config"):
// FILE and "--strict" in any order. Returns the exit status: 0 when the
// plugin would load the file (and, with --strict, nothing was found), else 1.
int CheckConfigMain(const std::vector<std::string>& args, logger::Log& log, std::ostream& out, std::ostream& err);

// Usage lines shown by the help page and on a usage error.
inline constexpr const char* kCheckConfigArgs = "FILE [--strict]";
inline constexpr const char* kCheckConfigUsage = "check FILE as the plugin reads it, print every problem, and exit";

}  // namespace twk::check
