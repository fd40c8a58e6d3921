#include "src/handler/pipes.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

#include "lib/plugin/protocol/http/http.h"
#include "lib/runtime/sync/cancel.h"
#include "lib/utils/utils.h"
#include "src/entity/run.h"
#include "src/model/counters.h"

namespace twk::handler {
namespace {

// How a response shows in the start-up report's log record: one line, so the
// agent's body (free text) is given by its length only.
std::string describeResponse(const Result<protocol::Response>& r) {
  if (!r.ok()) return "none";
  return "status " + std::to_string(r->Status) + ", " + std::to_string(r->Body ? r->Body->size() : 0) + " body bytes";
}

namedpipes::Conn defaultDialAgentPipe(const std::string& path, logger::Log& log, entity::RunContext& ctx) {
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    auto conn = dialPipe(path, kDialTimeout);
    if (conn.ok()) {
      conn->SetLimits(AgentIoLimits(ctx));
      return std::move(conn).value();
    }
    log.Error(tx, conn.error().Text(), "error dialing pipe");
    if (ctx.Stats()) ctx.Stats()->Delivery.DialFailures.Add();
    if (attempt == kDialAttempts) {
      log.Sync();
      exitProcess(0);
      return namedpipes::Conn{};
    }
    pauseBetweenDials(kDialPause, ctx);
  }
  return namedpipes::Conn{};
}

Result<protocol::Response> defaultExchangeWithAgent(const std::string& path, const std::string& body,
                                                    const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                                    const std::string& broker_path) {
  protocol::Request req = NewAgentRequest(path, body, event_keys, broker_path);
  protocol::http::ClientHTTP client = protocol::http::GetClient(conn);
  RETURN_IF_ERROR(client.SendRequest(req));
  return client.ReceiveResponse();
}

void defaultExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

std::function<namedpipes::Conn(const std::string&, logger::Log&, entity::RunContext&)> dialAgentPipe =
    defaultDialAgentPipe;
std::function<Result<protocol::Response>(const std::string&, const std::string&, const std::vector<std::string>&,
                                         namedpipes::Conn&, const std::string&)>
    exchangeWithAgent = defaultExchangeWithAgent;
std::function<void(int)> exitProcess = defaultExitProcess;
std::function<void(std::chrono::milliseconds, entity::RunContext&)> pauseBetweenDials =
    [](std::chrono::milliseconds d, entity::RunContext& ctx) { (void)sync::SleepFor(ctx.Token(), d.count()); };
AgentTimeouts agentTimeouts;

namedpipes::IoLimits AgentIoLimits(entity::RunContext& ctx) {
  // One record of the agent's liveness per run: its stop state tells runs
  // apart even when a later run's context reuses an earlier one's address.
  static std::mutex mu;
  static std::stop_token run;
  static std::shared_ptr<namedpipes::PeerProgress> progress;
  std::lock_guard lk(mu);
  if (!progress || !(ctx.Token() == run)) {
    run = ctx.Token();
    progress = std::make_shared<namedpipes::PeerProgress>();
  }
  return namedpipes::IoLimits{ctx.CancelFd(), agentTimeouts.Idle, agentTimeouts.AfterCancel, progress};
}
std::function<Result<namedpipes::Conn>(const std::string&, std::chrono::milliseconds)> dialPipe = namedpipes::DialPipe;

protocol::Request NewAgentRequest(const std::string& path, const std::string& body,
                                  const std::vector<std::string>& event_keys, const std::string& broker_path) {
  protocol::Request req = protocol::NewRequest();
  req.Path = path;
  req.Body = body;
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, std::string(protocol::kUserAgentLongRunningPlugin));
  req.Headers.SetKeyValue(protocol::kHeaderBrokerPath, broker_path);
  req.Headers.SetKeyValue(protocol::kHeaderPersistData, "true");
  req.Headers.SetKeyValue(protocol::kHeaderRequestID, utils::GetTransactionID());
  if (!event_keys.empty()) req.Headers.SetKeyValues(protocol::kHeaderEventID, event_keys);
  return req;
}

namedpipes::Listener connectAgentToPluginPipe(entity::RunContext& ctx, logger::Log& log,
                                              const model::EventLogPluginConfig& cfg) {
  namedpipes::PipeOptions opts;
  if (cfg.EnableSecDescOnNamedPipe) opts.SecurityDescriptor = std::string(namedpipes::kSecurityDescriptorSystemOnly);
  opts.Log = &log;
  const entity::Paths& paths = entity::Settings();
  auto listener = namedpipes::CreatePipe(paths.AgentToPluginPipe, opts);
  if (listener.ok()) return std::move(listener).value();

  const Error& err = listener.error();
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  log.Error(tx, err.Text(), "Error while creating pipe");
  // One attempt to tell the agent why the plugin is about to stop.
  auto conn = dialPipe(paths.PluginToAgentPipe, kDialTimeout);
  if (conn.ok()) {
    conn->SetLimits(AgentIoLimits(ctx));
    auto resp = exchangeWithAgent(cfg.AgentPath.Data, err.Text(), {}, *conn, std::string(kBrokerPathErrors));
    Error exchange_err = resp.ok() ? Error() : resp.error();
    log.Info(tx, "sent error to agent: %s, got response: %s", exchange_err, describeResponse(resp));
    if (Error c = conn->Close()) log.Error(tx, c.Text(), "Error while closing pipes");
  }
  log.Sync();
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  exitProcess(2);
  return namedpipes::Listener{};
}

}  // namespace twk::handler
