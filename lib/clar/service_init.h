// ServiceInit: the per-process record of the configuration and log paths
// taken from argument positions.
#pragma once

#include <string>
#include <vector>

namespace twk::clar {

class ServiceInit {
 public:
  static ServiceInit& Instance();

  void SetupOsArgs(const std::string& config_path, const std::string& log_path, const std::vector<std::string>& args,
                   int config_index, int log_index);
  const std::string& GetConfigPath() const { return configFilePath_; }
  const std::string& GetLogFilePath() const { return logFilePath_; }
  const std::string& GetExecutablePath() const { return executablePath_; }

 private:
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

}  // namespace twk::clar
