// The request server on the plugin's pipe: one connection at a time, one
// request per connection, routed to the four control commands. Before it
// serves it starts the delivery task (delivery.h), which works from the
// same settings record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/exception/result.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/protocol.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/queue.h"
#include "src/entity/context.h"
#include "src/entity/run.h"
#include "src/model/config.h"
#include "src/model/counters.h"

namespace twk::handler {

// The request server's settings, shared with the delivery side. Cfg is the
// record loaded at start-up: a later reload replaces the record in force but
// not this one, so the control paths and delivery settings hold for the run.
struct EventLogServer {
  std::shared_ptr<const model::EventLogPluginConfig> Cfg;
  logger::Log* Logger = nullptr;
  std::function<void()> CancelFunc;
  sync::WaitGroup* GlobalWait = nullptr;
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  entity::ReloadQueue* ReloadEventProcCh = nullptr;
  entity::EventQueue* EventCh = nullptr;
  // The run's counters, owned by start-up. When set, the server also answers
  // GET kStatsPath and kMetricsPath, and delivery counts its sends into them.
  model::Counters* Stats = nullptr;
};

// Starts the delivery task, then serves `listener` until the run is
// cancelled, each connection under the run's ControlIdleTimeout; a pending
// wait for a connection, and a read or write on the connection being served,
// end on cancellation. Then it closes the listener (removing the socket file,
// so that late peers are refused at once) and joins the delivery task before
// returning. After answering a request on exactly the configured shutdown
// path it writes the status file and ends the process (the run's
// exitProcess). `run` outlives the call.
void Process(EventLogServer s, const entity::Run& run, namedpipes::Listener& listener);

// Serves one connection: reads one request, runs its command and answers.
// The connection's limits (namedpipes::IoLimits) bound every wait.
void handleRequest(const EventLogServer& s, const entity::Run& run, namedpipes::Conn& conn);

// The route table, in order: shutdown, reload, add rule, delete rule, with
// the paths of s.Cfg, then (when s.Stats is set) the two read-only requests
// on their fixed paths, so that a configured path equal to one of those wins.
// Each command logs through the run's logger.
std::vector<protocol::Route> registerRoutes(const EventLogServer& s, const entity::Run& run);

// Answers with an error response (status, error code header, the error's
// detailed form as body). `response` is the response to turn into one, or
// none for a fresh one.
void sendErrorResponse(const EventLogServer& s, protocol::Server& server, int status,
                       std::optional<protocol::Response> response, const Error& err, const std::string& tx);

}  // namespace twk::handler
