/*
 * Keeps one process-wide record of paths, using the given defaults unless a non-empty argument
 * replaces them. Getters return references into it and nothing locks, so SetupOsArgs belongs
 * before concurrent reads.
 */
#include "lib/clar/service_init.h"

#include "lib/runtime/util/util.h"

namespace twk::clar {

ServiceInit& ServiceInit::Instance() {
  static ServiceInit s;
  return s;
}

void ServiceInit::SetupOsArgs(const std::string& config_path, const std::string& log_path,
                              const std::vector<std::string>& args, int config_index, int log_index) {
  configFilePath_ = config_path;
  logFilePath_ = log_path;
  configIndex_ = config_index;
  logIndex_ = log_index;
  // Null for a negative or too large index, which keeps the default.
  auto at = [&](int i) -> const std::string* {
    return i >= 0 && static_cast<size_t>(i) < args.size() ? &args[static_cast<size_t>(i)] : nullptr;
  };
  if (auto* s = at(config_index); s && !s->empty()) configFilePath_ = *s;
  if (auto* s = at(log_index); s && !s->empty()) logFilePath_ = *s;
  if (!args.empty() && !args[0].empty()) executablePath_ = util::DirName(args[0]);
}

}  // namespace twk::clar
