// The request server on the plugin's pipe: one request per connection,
// routed to the four control commands. Requests are read from many
// connections at once, each within its own deadline; the commands run one at
// a time on the server's task, in the order their requests came whole.
// Before it serves it starts the delivery task (delivery.h), which works from
// the same run and start-up record.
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
#include "lib/runtime/sync/wait_group.h"
#include "src/entity/context.h"
#include "src/entity/run.h"
#include "src/model/config.h"
#include "src/model/counters.h"

namespace twk::handler {}  // namespace twk::handler

namespace twk::model {
class PositionTracker;
}  // namespace twk::model

namespace twk::handler {

// What the request server and the delivery side start from beyond the run
// (its logger, cancellation, wait group, queues, paths and counters). Cfg is
// the record loaded at start-up: a later reload replaces the record in force
// but not this one, so the control paths and delivery settings hold for the
// run.
struct EventLogServer {
  std::shared_ptr<const model::EventLogPluginConfig> Cfg;
  // The read position's keeper, owned by the event processor; null when the
  // position is off. Delivery releases the holds of the records it has
  // done with (answered, dropped, or folded into an older one).
  model::PositionTracker* Positions = nullptr;
};

// How long writing one answer may take in all: a peer that does not read
// cannot hold the server past it. Answers are a few kilobytes and fit in the
// socket's buffer, so only such a peer ever waits for this.
inline constexpr std::chrono::milliseconds kAnswerWriteTime{2'000};

// Starts the delivery task, then serves `listener` until the run is
// cancelled. Each connection's whole request (head and body) must come
// within the run's ControlRequestTimeout from its accept; one that has not
// is closed unanswered (logged), whatever its bytes do in between. A pending
// wait ends on cancellation; the connections still open are closed
// unanswered. Then it closes the listener (removing the socket file, so
// that late peers are refused at once) and joins the delivery task before
// returning. After answering a request on exactly the configured shutdown
// path it writes the status file and ends the process (the run's
// exitProcess). `run` outlives the call.
void Process(EventLogServer s, const entity::Run& run, namedpipes::Listener& listener);

// Answers one request read from `conn` (`req`: the request, or why it could
// not be read), runs its command and writes the answer within
// kAnswerWriteTime.
void handleRequest(const EventLogServer& s, const entity::Run& run, namedpipes::Conn& conn,
                   Result<protocol::Request> req);

// The route table, in order: shutdown, reload, add rule, delete rule, with
// the paths of s.Cfg, then the read-only requests (the run's counters, its
// health) on their fixed paths, so that a configured path equal to one of
// those wins. Each command logs through the run's logger.
std::vector<protocol::Route> registerRoutes(const EventLogServer& s, const entity::Run& run);

// Answers with an error response (status, error code header, the error's
// detailed form as body). `response` is the response to turn into one, or
// none for a fresh one.
void sendErrorResponse(const entity::Run& run, protocol::Server& server, int status,
                       std::optional<protocol::Response> response, const Error& err, const std::string& tx);

}  // namespace twk::handler
