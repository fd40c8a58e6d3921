// The command-line application every plugin of the family starts through:
// its own "Version" command, help ("help", "h", "--help", "-h"), the version
// option ("--version", "-v"), and otherwise the default action. Option
// parsing stops at the first argument that does not begin with a hyphen, so
// the agent's path arguments never reach the option parser.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/exception/result.h"

namespace twk::app {

// The default action; it receives the arguments left after option parsing.
using Execute = std::function<::twk::Error(const std::vector<std::string>&)>;

// Builds the application around `action` and runs it over the full argument
// list (argument 0 included); returns the application's error. Help, version
// and usage errors are written to standard output; the action does not run
// for them.
::twk::Error Create(Execute action, int argc, char** argv);
// As Create, writing to `out`. The "Version" command closes standard output
// only when `out` is std::cout.
::twk::Error Run(Execute action, const std::vector<std::string>& args, std::ostream& out);

}  // namespace twk::app
