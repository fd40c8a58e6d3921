#include "src/handler/server.h"

#include <thread>
#include <type_traits>
#include <utility>

#include "lib/exception/exception.h"
#include "lib/plugin/protocol/http/http.h"
#include "lib/runtime/sync/thread_name.h"
#include "lib/utils/timeutil.h"
#include "src/handler/control_loop.h"
#include "src/handler/delivery.h"
#include "src/handler/pipes.h"
#include "src/listeners/listeners.h"
#include "src/model/status.h"

namespace twk::handler {

namespace {

// A route handler over a command object, whatever way its constructor hands
// it out (by value or behind a pointer). The route table is copied into the
// server, so the command is shared.
template <class Command>
protocol::HandleRoute Handler(Command&& command) {
  auto held = std::make_shared<std::decay_t<Command>>(std::forward<Command>(command));
  return [held](protocol::Request& req) -> Result<protocol::Response> {
    if constexpr (requires { (*held)->Handle(req); }) {
      return (*held)->Handle(req);
    } else {
      return held->Handle(req);
    }
  };
}

// The answer of the two read-only requests: the counters now, in one of
// their two forms.
protocol::Response countersResponse(const model::Counters& stats, const entity::EventQueue& q, bool prometheus) {
  const model::CountersSnapshot snap = stats.Take(q.Size(), q.HighWater(), q.Capacity());
  protocol::Response r = protocol::NewResponse();
  r.Body = prometheus ? model::PrometheusText(snap) : model::StatsJSON(snap);
  r.Headers.SetKeyValue(protocol::kHeaderContentType,
                        std::string(prometheus ? model::kMetricsContentType : model::kStatsContentType));
  return r;
}

// 200 or 503 with the one-line reason: what a load balancer's or a
// supervisor's check reads without parsing anything.
protocol::Response healthResponse(const model::Counters& stats) {
  const model::Health h = model::HealthOf(stats.TakeForHealth());
  protocol::Response r = protocol::NewResponse();
  r.Status = h.Healthy ? 200 : 503;
  r.Body = h.Reason;
  r.Headers.SetKeyValue(protocol::kHeaderContentType, "text/plain");
  return r;
}

}  // namespace

std::vector<protocol::Route> registerRoutes(const EventLogServer& s, const entity::Run& run) {
  const model::PluginPath& paths = s.Cfg->PluginPath;
  std::vector<protocol::Route> routes;
  routes.reserve(7);
  routes.push_back(
      {paths.Shutdown, Handler(listeners::NewShutdown(
                           s.Cfg, run.Log, [&ctx = run.Ctx] { ctx.CancelRun(); }, run.Channels.GlobalWait))});
  routes.push_back({paths.Reload, Handler(listeners::NewReload(run))});
  routes.push_back({paths.AddRule, Handler(listeners::NewAddRule(run))});
  routes.push_back({paths.DeleteRule, Handler(listeners::NewDeleteRule(run))});
  // Matched after the configured paths: a configured path that equals one
  // of these keeps its command.
  auto serve = [stats = &run.Stats, q = &run.Channels.EventCh](bool prometheus) {
    return [stats, q, prometheus](protocol::Request&) -> Result<protocol::Response> {
      return countersResponse(*stats, *q, prometheus);
    };
  };
  routes.push_back({std::string(model::kStatsPath), serve(false)});
  routes.push_back({std::string(model::kMetricsPath), serve(true)});
  routes.push_back(
      {std::string(model::kHealthPath),
       [stats = &run.Stats](protocol::Request&) -> Result<protocol::Response> { return healthResponse(*stats); }});
  return routes;
}

void sendErrorResponse(const entity::Run& run, protocol::Server& server, int status,
                       std::optional<protocol::Response> response, const Error& err, const std::string& tx) {
  logger::Log& log = run.Log;
  log.Error(tx, err.Text(), "error details");
  protocol::Response resp = response ? std::move(*response) : protocol::NewResponse();
  log.Error(tx, "", "response failure: status %d", status);
  resp.SetError(status, err);
  if (Error e = server.SendResponse(resp)) log.Error(tx, e.Text(), "error while sending response");
}

void handleRequest(const EventLogServer& s, const entity::Run& run, namedpipes::Conn& conn,
                   Result<protocol::Request> req) {
  logger::Log& log = run.Log;
  conn.SetLimits(namedpipes::IoLimits{run.Ctx.CancelFd(), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                      nullptr, std::chrono::steady_clock::now() + kAnswerWriteTime});
  protocol::http::ServerHTTP server = protocol::http::GetServer(conn);
  server.RegisterRoutes(registerRoutes(s, run));

  if (!req) {
    // A connection closed before its first byte carried no request: no answer.
    if (protocol::http::ServerHTTP::IsEndOfStream(req.error())) return;
    sendErrorResponse(run, server, 500, std::nullopt, exception::New("ErrEventLogMsgListener", req.error()), "");
    return;
  }
  req->Route = server.Match(req->Path);
  req->PathParams = {};
  const std::string tx = req->TransactionID;
  if (req->Route == nullptr) {
    sendErrorResponse(run, server, 404, std::nullopt, MakeError("ErrInvalidPluginPath"), tx);
    return;
  }
  Result<protocol::Response> resp = req->Route->Handle(*req);
  if (!resp) {
    sendErrorResponse(run, server, 500, std::nullopt, resp.error(), tx);
    return;
  }
  if (Error e = server.SendResponse(*resp)) log.Error(tx, e.Text(), "error while sending response");

  // Exactly the configured path: a shutdown sent with a query has cancelled
  // the run all the same, and the server loop then returns on its own.
  if (req->Path == s.Cfg->PluginPath.Shutdown) {
    if (Error e = model::SetLastSuccessEventInEvtStatusFile(run.Paths.ConfigPath, run.Clock.NowLocal(),
                                                            model::kNoRecordPositions)) {
      log.Error(tx, e.Text(), " Error while writing to the file");
    }
    run.exitProcess(0);
  }
}

void Process(EventLogServer s, const entity::Run& run, namedpipes::Listener& listener) {
  entity::RunContext& ctx = run.Ctx;
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  logger::Log& log = run.Log;

  // Counted before the task exists, so that a wait on the group that starts
  // right away cannot miss it.
  run.Channels.GlobalWait.Add(1);
  std::jthread delivery([s, &run] {
    sync::NameThisThread("twk-deliver");
    startClient(s, run);
  });

  ControlLoop loop(listener, ctx.CancelFd(), ControlLoopSettings{.RequestTimeout = run.ControlRequestTimeout}, log,
                   run.Stats, tx);
  loop.Run(
      [&](ControlConn& c) {
        handleRequest(s, run, c.Conn(), c.Reader().Take());
        if (Error e = c.Conn().Close()) log.Error(tx, e.Text(), "Error while closing pipes");
      },
      [&] { return ctx.Cancelled(); });
  // The door closes before the final flush is waited for: a peer that comes
  // now is refused at once instead of being accepted and then dropped.
  if (Error e = listener.Close()) log.Error(tx, e.Text(), "Error while closing pipe: %s", run.Paths.AgentToPluginPipe);
  log.Info(tx, "server listener has been closed");
}

}  // namespace twk::handler
