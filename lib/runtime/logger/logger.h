// The process's loggers: a registry of named loggers, each with its own
// configuration, output and record format. Text lines:
//   "2024/03/05 09:07:02.004512 host SERVICE txid dir/file.cpp:88: INFO   message\n"
//
// Threads: Create and Update belong to start-up, before the tasks that log
// are running; afterwards any task may log and call Get. Records are built on
// the calling task and reach the output in one write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/contextutil/context.h"
#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "lib/runtime/logger/config.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/logger/records.h"
#include "lib/utils/timeutil.h"

namespace twk::logger {

// The logger's clock: the current time in UTC.
using Clock = utils::Time (*)();

// What an option may change on the logger that With makes.
class OptionTarget {
 public:
  virtual ~OptionTarget() = default;
  // Every JSON record carries `data` under `key`.
  virtual void SetData(std::string key, json::Value data) = 0;
  // JSON records of the plain and extra-depth forms take their identifiers from `ctx`.
  virtual void SetContext(contextutil::Context ctx) = 0;
  virtual void SetHostName(std::string name) = 0;
  virtual void SetClock(Clock clock) = 0;
};

class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(OptionTarget& logger) const = 0;
};

std::shared_ptr<const Option> WithData(std::string key, json::Value data);
std::shared_ptr<const Option> WithContext(contextutil::Context ctx);
std::shared_ptr<const Option> WithHostName(std::string name);
std::shared_ptr<const Option> WithClock(Clock clock);

// Creates and registers a logger. A name already registered returns the
// error "LoggerAlreadyInitialized for name :: %s and File :: %s" and leaves
// that logger unchanged.
Result<Log*> Create(const Config& cfg);
// As above; `out` receives the registered logger in both cases.
::twk::Error Create(const Config& cfg, Log*& out);
// Re-configures the registered logger of that name, or creates it. The host
// name, the filler and an empty format are not re-applied.
Result<Log*> Update(const Config& cfg);
// The logger of that name ("" means the process's name). The process's logger
// is created with built-in settings on first use; any other name that was
// never registered is a programming error (std::logic_error, "logger with
// Name: %s does not exist").
Log& GetViaName(std::string_view name);
// The process's logger (named after the process).
Log& Get();

// The capacity of the calling thread's kept text-line buffer (for tests:
// it must not keep the size of one large line).
size_t KeptLineCapacity();

// The configuration in force of a logger made by this module, with its
// fallbacks written back.
Config GetConfig(const Log& log);

}  // namespace twk::logger
