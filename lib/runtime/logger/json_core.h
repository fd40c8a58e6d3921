// The JSON record core: the structured-logging back end of the "JSON" format.
// It gates entries by its own threshold, writes each one as a single line
// {"Caller":"dir/file:line","Event":{...},"Host":{...},"Service":{...},"Resource":{...}}
// and reports failed writes on standard error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/runtime/logger/config.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/logger/records.h"

namespace twk::logger {

// The core's own levels; critical sits above error and stops nothing.
enum class CoreLevel : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kCritical = 3 };

enum class CoreTarget { kNone, kStdout, kStderr, kMemory };

struct CoreSettings {
  CoreLevel threshold = CoreLevel::kInfo;
  bool json_encoder = false;  // the "JSON" format's encoder; text formats never reach the core
  CoreTarget target = CoreTarget::kNone;
};

// The core level of a record level: TRACE and DEBUG debug, INFO info, WARN
// warning, ERROR error, FATAL critical, anything else info.
CoreLevel CoreLevelOf(const LogLevel& l);

// Threshold from the configured level (OFF, unset or unknown: info), encoder
// from the format, output target from the destination.
CoreSettings GetCoreConfig(const Config& cfg);

class JsonCore {
 public:
  // `out` may be null: entries are then encoded and dropped.
  JsonCore(const CoreSettings& settings, std::shared_ptr<Writer> out, bool sampled);

  bool Enabled(CoreLevel l) const { return static_cast<int>(l) >= static_cast<int>(settings_.threshold); }
  // `caller` empty: the location is unknown and "Caller" is left out.
  void Write(CoreLevel l, std::string_view caller, const Event& event, const Host& host, const Service& service,
             const Resource& resource);
  ::twk::Error Sync() { return {}; }  // every entry is written when Write returns

 private:
  bool Sample(CoreLevel l);

  CoreSettings settings_;
  std::shared_ptr<Writer> out_;
  bool sampled_;
  std::mutex sample_mu_;
  int64_t sample_tick_ = 0;
  std::array<int64_t, 5> sample_counts_{};
};

// The core of the FILE destination: writes into the logger's file writer,
// without sampling.
std::shared_ptr<JsonCore> buildLoggerSyncWriter(std::shared_ptr<Writer> out, const CoreSettings& settings);
// A core from the settings alone, writing to the settings' target with
// sampling (per level and second, the first 100 then every 100th). Fails for
// the MEMORY target, whose sink the system does not provide.
Result<std::shared_ptr<JsonCore>> BuildCore(const CoreSettings& settings);

}  // namespace twk::logger
