// The process entry and the start-up action: argument positions, logger
// creation, configuration, the run's context, and the wind-down.
#pragma once

#include <string>
#include <vector>

namespace twk::startup {

// Runs the whole process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace twk::startup
