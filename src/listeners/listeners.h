// The four control commands of the plugin's pipe: shut down, reload the
// configuration, add a rule, delete a rule. The request server makes one
// listener per connection and calls Handle on its own task; a returned error
// is answered with an error response, the Response is then not used.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/plugin/protocol/protocol.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/wait_group.h"
#include "src/entity/run.h"
#include "src/model/config.h"
#include "src/model/counters.h"

namespace twk::listeners {

inline constexpr std::string_view kTaskInputBlank = "taskInput is blank";

// The commands work on the run's store and configuration file, log through
// the run's logger and count into its counters; the run outlives them.

// The three commands that change the configuration in force: each reads
// or edits it, counts its outcome, logs what changed and signals the event
// processor. They differ only in what they do to the configuration, so one
// class serves all three and `Kind` picks the operation.
enum class ConfigCommandKind {
  // Reads the configuration file anew; on success it becomes the record in
  // force and one signal goes on the reload queue. "RELOADED".
  kReload,
  // Adds the request's rule to the record in force and writes the file back.
  // "RULE ADDED".
  kAddRule,
  // Deletes the first rule that is the same as the request's rule and writes
  // the file back. "RULE DELETED".
  kDeleteRule,
};

template <ConfigCommandKind Kind>
class ConfigCommand {
 public:
  explicit ConfigCommand(const entity::Run& run)
      : run_(run), reload_(run.Channels.ReloadEventProcCh), log_(run.Log), stats_(run.Stats) {}
  Result<protocol::Response> Handle(protocol::Request& request);

 private:
  const entity::Run& run_;
  entity::ReloadQueue& reload_;
  logger::Log& log_;
  model::Counters& stats_;
};

template <>
Result<protocol::Response> ConfigCommand<ConfigCommandKind::kReload>::Handle(protocol::Request& request);
template <>
Result<protocol::Response> ConfigCommand<ConfigCommandKind::kAddRule>::Handle(protocol::Request& request);
template <>
Result<protocol::Response> ConfigCommand<ConfigCommandKind::kDeleteRule>::Handle(protocol::Request& request);

using Reload = ConfigCommand<ConfigCommandKind::kReload>;
using AddRule = ConfigCommand<ConfigCommandKind::kAddRule>;
using DeleteRule = ConfigCommand<ConfigCommandKind::kDeleteRule>;

// Cancels the run and waits for the wait group, at most ShutdownTimeout of
// the start-up record (without limit when it is not a duration). "STOP NOW".
class Shutdown {
 public:
  Shutdown(std::shared_ptr<const model::EventLogPluginConfig> cfg, logger::Log& log, std::function<void()> stop,
           sync::WaitGroup& wait)
      : cfg_(std::move(cfg)), log_(log), stop_(std::move(stop)), wait_(wait) {}
  Result<protocol::Response> Handle(protocol::Request& request);

 private:
  std::shared_ptr<const model::EventLogPluginConfig> cfg_;
  logger::Log& log_;
  std::function<void()> stop_;
  sync::WaitGroup& wait_;
};

// Each counts its outcome (accepted or refused) and every configuration it
// puts in force into the run's counters, and signals the run's reload queue.
Reload NewReload(const entity::Run& run);
AddRule NewAddRule(const entity::Run& run);
DeleteRule NewDeleteRule(const entity::Run& run);
Shutdown NewShutdown(std::shared_ptr<const model::EventLogPluginConfig> cfg, logger::Log& log,
                     std::function<void()> stop, sync::WaitGroup& wait);

// The rule a request carries: the "Brackwell-Plugin-Task-Input" header when
// present (even empty), else the body; base64 (line breaks skipped) of the
// rule's JSON form.
Result<model::Rule> readRuleRequest(logger::Log& log, protocol::Request& request);

// A reply with `body`, "Content-Type: text/json" and `status`.
protocol::Response CreateResponseBody(std::string body, protocol::ResponseStatus status);

// Logs "Response error" with the error's text and gives the error back for
// the command to fail with.
Error errorResponse(logger::Log& log, Error err, std::string_view transaction_id);

}  // namespace twk::listeners
