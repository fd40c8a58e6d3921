// The process entry and the start-up action: argument positions, logger
// creation, configuration, the run's context, and the wind-down.
#pragma once

#include <string>
#include <vector>

namespace twk::startup {

// Process-wide path settings, fixed before any task starts.
struct Paths {
  std::string ConfigPath = "../tarnwick_cfg.json";
  std::string LogFileName = "tarnwick.log";
  std::string AgentToPluginPipe = "\\\\.\\pipe\\CoreToEventlog";
  std::string PluginToAgentPipe = "\\\\.\\pipe\\EventlogToCore";
  std::string LoggerPipe = "\\\\.\\pipe\\logger";
  std::string LogFilePath;
};
Paths& Settings();

// Runs the whole process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace twk::startup
