// The command-line application every plugin of the family starts through:
// its own "Version" command, help ("help", "h", "--help", "-h"), the version
// option ("--version", "-v"), and otherwise the default action. Option
// parsing stops at the first argument that does not begin with a hyphen, so
// the agent's path arguments never reach the option parser.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"

namespace twk::app {

// The default action; it receives the arguments left after option parsing.
using Execute = std::function<::twk::Error(const std::vector<std::string>&)>;

// An option that runs a tool of the program's own instead of the default
// action, such as "--check-config FILE". Named among the options before the
// first argument that does not begin with a hyphen, it receives every other
// argument after argument 0 (other options included, in order; a
// "--name=value" form gives "value" in its place) and its result is the
// process's exit status. The help page lists the tools under "CHECKS:".
struct Tool {
  std::string option;      // "--check-config"
  std::string args_usage;  // "FILE [--strict]"
  std::string usage;       // one line
  std::function<int(const std::vector<std::string>&)> run;
};

// The tool `args` (argument 0 included) calls for, or nullptr. A caller
// that must prepare differently for a tool (no log file) asks this first.
const Tool* FindTool(const std::vector<std::string>& args, const std::vector<Tool>& tools);

// Builds the application around `action` and runs it over the full argument
// list (argument 0 included); returns the application's error. Help, version
// and usage errors are written to standard output; the action does not run
// for them.
::twk::Error Create(Execute action, int argc, char** argv);
// As Create, writing to `out`. The "Version" command closes standard output
// only when `out` is std::cout.
::twk::Error Run(Execute action, const std::vector<std::string>& args, std::ostream& out);
// As above with the program's tools: when one runs, `exit_status` receives
// its result; otherwise it is left alone. `arguments_usage`, when given, is
// how the default action is called ("CONFIG_FILE LOG_FILE ..."): the help
// page shows it as the first usage line.
::twk::Error Create(Execute action, int argc, char** argv, const std::vector<Tool>& tools, int& exit_status,
                    std::string_view arguments_usage = {});
::twk::Error Run(Execute action, const std::vector<std::string>& args, std::ostream& out,
                 const std::vector<Tool>& tools, int& exit_status, std::string_view arguments_usage = {});

}  // namespace twk::app
