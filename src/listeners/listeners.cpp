#include "src/listeners/listeners.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "lib/utils/utils.h"
#include "src/model/rules.h"

namespace twk::listeners {

namespace {

// The reload signal is put without a stop token: when a signal is already
// waiting, the command waits until the event processor has taken it. The
// queue refuses the signal only once it is closed, i.e. when the event
// processor is gone and nobody would take it anyway.
void SignalReload(entity::ReloadQueue& reload, logger::Log& log, std::string_view tx) {
  if (!reload.Put(entity::ReloadSignal{})) log.Debug(tx, "reload queue closed, no reload signal sent");
}

// The longest bounded wait: steady_clock counts nanoseconds in 64 bits from
// boot, so a longer timeout would overflow the deadline into the past and end
// the wait at once.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// A command's outcome: refused, or accepted with a new record in force.
void CountReload(model::Counters& stats, bool accepted) {
  (accepted ? stats.Control.ReloadsAccepted : stats.Control.ReloadsRefused).Add();
  if (accepted) stats.Control.ConfigGeneration.Add();
}
void CountRuleEdit(model::Counters& stats, bool accepted) {
  (accepted ? stats.Control.RuleEditsAccepted : stats.Control.RuleEditsRefused).Add();
  if (accepted) stats.Control.ConfigGeneration.Add();
}

size_t RuleCount(const model::ConfigStore& store) {
  const model::ConfigStore::Snapshot cfg = store.Load();
  return cfg ? cfg->Rules.size() : 0;
}

uint64_t Generation(const model::Counters& stats) { return stats.Control.ConfigGeneration.Get(); }

// What a change did, for the operator who wonders why the plugin now selects
// other records than an hour ago.
void LogChange(logger::Log& log, std::string_view tx, const std::string& what, size_t before, size_t after,
               const model::Counters& stats) {
  log.Info(tx, "%s: %d rules before, %d after; configuration generation %d", what, before, after, Generation(stats));
}

}  // namespace

template <>
Result<protocol::Response> Reload::Handle(protocol::Request& request) {
  const std::string& tx = request.TransactionID;
  log_.Debug(tx, "received config reload call");
  auto cfg = model::ReadConfigFromJSON(run_.Paths.ConfigPath, log_);
  if (!cfg) {
    CountReload(stats_, false);
    return errorResponse(log_, cfg.error(), tx);
  }
  // Serialised with the rule edits by the store, so an edit in progress
  // can't publish its copy of the old record over the reloaded one.
  const size_t before = RuleCount(run_.Config);
  run_.Config.Replace(std::move(cfg).value());
  CountReload(stats_, true);
  LogChange(log_, tx, "configuration reloaded from " + run_.Paths.ConfigPath, before, RuleCount(run_.Config), stats_);
  SignalReload(reload_, log_, tx);
  log_.Debug(tx, "send response after reload");
  return CreateResponseBody("RELOADED", 200);
}

template <>
Result<protocol::Response> AddRule::Handle(protocol::Request& request) {
  const std::string& tx = request.TransactionID;
  auto rule = readRuleRequest(log_, request);
  if (!rule) {
    CountRuleEdit(stats_, false);
    return errorResponse(log_, rule.error(), tx);
  }
  const size_t before = RuleCount(run_.Config);
  const std::string what = "rule " + std::to_string(rule->RuleID) + " (origin \"" + rule->OriginID + "\") added";
  Error e = model::AddRule(run_.Config, run_.Paths.ConfigPath, std::move(rule).value());
  CountRuleEdit(stats_, !e);
  if (e) return errorResponse(log_, e, tx);
  LogChange(log_, tx, what, before, RuleCount(run_.Config), stats_);
  SignalReload(reload_, log_, tx);
  log_.Debug(tx, "send response after add rule");
  return CreateResponseBody("RULE ADDED", 200);
}

template <>
Result<protocol::Response> DeleteRule::Handle(protocol::Request& request) {
  const std::string& tx = request.TransactionID;
  auto rule = readRuleRequest(log_, request);
  if (!rule) {
    CountRuleEdit(stats_, false);
    return errorResponse(log_, rule.error(), tx);
  }
  const size_t before = RuleCount(run_.Config);
  Error e = model::DeleteRule(run_.Config, run_.Paths.ConfigPath, *rule);
  CountRuleEdit(stats_, !e);
  if (e) return errorResponse(log_, e, tx);
  LogChange(log_, tx, "rule " + std::to_string(rule->RuleID) + " (origin \"" + rule->OriginID + "\") deleted", before,
            RuleCount(run_.Config), stats_);
  SignalReload(reload_, log_, tx);
  log_.Debug(tx, "send response after delete rule");
  return CreateResponseBody("RULE DELETED", 200);
}

Result<protocol::Response> Shutdown::Handle(protocol::Request& request) {
  const std::string& tx = request.TransactionID;
  log_.Debug(tx, "received shutdown call, waiting for graceful shutdown");
  if (stop_) stop_();
  auto timeout = utils::ParseDuration(cfg_ ? std::string_view(cfg_->ShutdownTimeout) : std::string_view());
  if (!timeout) {
    log_.Error(tx, timeout.error().Text(), "shutdownTimeout cannot be parsed");
    wait_.Wait();
  } else {
    // The group's own timed wait stands in for a task that waits for the
    // group: nothing is left running after the command returns.
    const auto limit = std::min(std::chrono::nanoseconds(*timeout), kLongestWait);
    if (!wait_.WaitFor(limit)) log_.Error(tx, "", "shutdown exceeded limit");
  }
  log_.Debug(tx, "send response after shutdown");
  return CreateResponseBody("STOP NOW", 200);
}

Reload NewReload(const entity::Run& run) { return Reload(run); }

AddRule NewAddRule(const entity::Run& run) { return AddRule(run); }

DeleteRule NewDeleteRule(const entity::Run& run) { return DeleteRule(run); }

Shutdown NewShutdown(std::shared_ptr<const model::EventLogPluginConfig> cfg, logger::Log& log,
                     std::function<void()> stop, sync::WaitGroup& wait) {
  return Shutdown(std::move(cfg), log, std::move(stop), wait);
}

Result<model::Rule> readRuleRequest(logger::Log& log, protocol::Request& request) {
  const std::string& tx = request.TransactionID;
  std::string input;
  if (request.Headers.Has(protocol::kHeaderTaskInput)) {
    // Present but empty counts as given: the body is not looked at.
    input = request.Headers.GetKeyValue(protocol::kHeaderTaskInput);
  } else if (request.Body || request.PendingBody) {
    // Only here is the body read at all: the other commands never fail on it.
    Result<std::string> body = request.ReadBody();
    if (!body) {
      log.Error(tx, body.error().Text(), "error reading task input");
      return body.error();
    }
    input = std::move(body).value();
  }
  if (input.empty()) return MakeError(std::string(kTaskInputBlank));
  auto decoded = utils::Base64Decode(input);
  if (!decoded) return decoded.error();
  log.Debug(tx, "input of request %s", *decoded);
  return model::DecodeRuleJSON(*decoded);
}

protocol::Response CreateResponseBody(std::string body, protocol::ResponseStatus status) {
  protocol::Response r = protocol::NewResponse();
  r.Body = std::move(body);
  r.Headers.SetKeyValue(protocol::kHeaderContentType, std::string(protocol::kContentTypeJSON));
  r.Status = status;
  return r;
}

Error errorResponse(logger::Log& log, Error err, std::string_view transaction_id) {
  log.Error(transaction_id, err.Text(), "Response error");
  return err;
}

}  // namespace twk::listeners
