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

// The headers of every request to the agent, as views of the arguments,
// in a list kept by each thread (a request is made for every report).
std::vector<protocol::http::HeaderLine>& agentHeaderLines(std::string_view broker_path, std::string_view request_id,
                                                          const std::vector<std::string>& event_keys) {
  thread_local std::vector<protocol::http::HeaderLine> lines;
  lines.clear();
  lines.push_back({protocol::kHeaderUserAgent, protocol::kUserAgentLongRunningPlugin});
  lines.push_back({protocol::kHeaderBrokerPath, broker_path});
  lines.push_back({protocol::kHeaderPersistData, "true"});
  lines.push_back({protocol::kHeaderRequestID, request_id});
  for (const std::string& key : event_keys) lines.push_back({protocol::kHeaderEventID, key});
  return lines;
}

}  // namespace

namedpipes::Conn dialAgentPipe(const entity::Run& run, const std::string& path) {
  const std::string tx = entity::GetTransactionContextValue(&run.Ctx);
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    auto conn = run.Agent.dialPipe(path, kDialTimeout);
    if (conn.ok()) {
      conn->SetLimits(AgentIoLimits(run));
      return std::move(conn).value();
    }
    run.Log.Error(tx, conn.error().Text(), "error dialing pipe");
    run.Stats.Delivery.DialFailures.Add();
    run.Stats.NoteExchange(model::LastExchange::kNoDial, conn.error().Text());
    if (attempt == kDialAttempts) {
      // The agent starts the plugin again once it ends; the operator reading
      // the log learns here why it ended.
      run.Log.Error(tx, conn.error().Text(),
                    "the agent's socket %s could not be reached in %d attempts: the plugin ends (exit status 0) "
                    "for the agent to start it again",
                    path, kDialAttempts);
      (void)run.Log.Sync();  // the process ends next: nothing is left to report a failed flush to
      run.exitProcess(0);
      return namedpipes::Conn{};
    }
    run.Agent.pauseBetweenDials(kDialPause, run.Ctx);
  }
  return namedpipes::Conn{};
}

Result<protocol::Response> exchangeWithAgent(const std::string& path, const std::string& body,
                                             const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                             const std::string& broker_path, const std::function<void()>& sent) {
  protocol::http::ClientHTTP client = protocol::http::GetClient(conn);
  Error written;
  {
    // The request is written from views of the caller's texts: a report's
    // body of ten kilobytes and more is copied once, into the bytes written.
    const std::string request_id = utils::GetTransactionID();
    std::vector<protocol::http::HeaderLine>& lines = agentHeaderLines(broker_path, request_id, event_keys);
    written = client.SendRequest(path, lines, body);
  }
  if (sent) sent();
  if (written) return written;
  return client.ReceiveResponse();
}

Result<protocol::Response> exchangeWithAgent(const entity::Run& run, const std::string& path, const std::string& body,
                                             const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                             const std::string& broker_path, const std::function<void()>& sent) {
  if (run.Agent.exchangeWithAgent) {
    if (sent) sent();
    return run.Agent.exchangeWithAgent(path, body, event_keys, conn, broker_path);
  }
  return exchangeWithAgent(path, body, event_keys, conn, broker_path, sent);
}

namedpipes::IoLimits AgentIoLimits(const entity::Run& run) {
  entity::RunContext& ctx = run.Ctx;
  // One record of the agent's liveness per run: its stop state tells runs
  // apart even when a later run's context reuses an earlier one's address.
  static std::mutex mu;
  static std::stop_token last_run;
  static std::shared_ptr<namedpipes::PeerProgress> progress;
  std::lock_guard lk(mu);
  if (!progress || !(ctx.Token() == last_run)) {
    last_run = ctx.Token();
    progress = std::make_shared<namedpipes::PeerProgress>();
  }
  const entity::AgentTimeouts& t = run.Agent.Timeouts;
  return namedpipes::IoLimits{ctx.CancelFd(), t.Idle, t.AfterCancel, progress};
}

protocol::Request NewAgentRequest(const std::string& path, const std::string& body,
                                  const std::vector<std::string>& event_keys, const std::string& broker_path) {
  protocol::Request req = protocol::NewRequest();
  req.Path = path;
  req.Body = body;
  const std::string request_id = utils::GetTransactionID();
  for (const protocol::http::HeaderLine& h : agentHeaderLines(broker_path, request_id, event_keys)) {
    req.Headers.AddKeyValue(h.Name, std::string(h.Value));
  }
  return req;
}

namedpipes::Listener connectAgentToPluginPipe(const entity::Run& run, const model::EventLogPluginConfig& cfg) {
  logger::Log& log = run.Log;
  namedpipes::PipeOptions opts;
  if (cfg.EnableSecDescOnNamedPipe) opts.SecurityDescriptor = std::string(namedpipes::kSecurityDescriptorSystemOnly);
  opts.Log = &log;
  const entity::Paths& paths = run.Paths;
  auto listener = namedpipes::CreatePipe(paths.AgentToPluginPipe, opts);
  if (listener.ok()) return std::move(listener).value();

  const Error& err = listener.error();
  const std::string tx = entity::GetTransactionContextValue(&run.Ctx);
  log.Error(tx, err.Text(), "Error while creating pipe");
  // One attempt to tell the agent why the plugin is about to stop.
  auto conn = run.Agent.dialPipe(paths.PluginToAgentPipe, kDialTimeout);
  if (conn.ok()) {
    conn->SetLimits(AgentIoLimits(run));
    auto resp = exchangeWithAgent(run, cfg.AgentPath.Data, err.Text(), {}, *conn, std::string(kBrokerPathErrors));
    Error exchange_err = resp.ok() ? Error() : resp.error();
    log.Info(tx, "sent error to agent: %s, got response: %s", exchange_err, describeResponse(resp));
    if (Error c = conn->Close()) log.Error(tx, c.Text(), "Error while closing pipes");
  }
  (void)log.Sync();  // the process ends next; the error goes to standard error below
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  run.exitProcess(2);
  return namedpipes::Listener{};
}

}  // namespace twk::handler
