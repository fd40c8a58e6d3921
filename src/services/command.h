// Running a command to completion as a child process: how the set-up
// restarts rsyslog. An interface, so tests can stand in for the command.
#pragma once

#include <string>
#include <vector>

#include "lib/exception/result.h"

namespace twk::services {

// Runs a command to completion. Implementations may be replaced in tests.
class CMDer {
 public:
  virtual ~CMDer() = default;
  // The combined standard output and standard error of the finished command;
  // an error when it cannot be started or exits with a non-zero status.
  virtual Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) = 0;
};

// Runs the command as a child process, looked up in PATH, without a shell.
class CMD final : public CMDer {
 public:
  Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) override;
};

}  // namespace twk::services
