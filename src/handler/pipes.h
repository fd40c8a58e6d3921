// The two pipes between plugin and agent: opening the plugin's own pipe at
// start-up (with its failure report to the agent), dialling the agent's pipe,
// and one request/response exchange on a dialled connection.
//
// dialAgentPipe, exchangeWithAgent and exitProcess are module-level function
// values: callers go through them, and tests replace them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/exception/result.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/protocol.h"
#include "lib/runtime/logger/log.h"
#include "src/entity/context.h"
#include "src/model/config.h"

namespace twk::handler {

// Fixed by the agent's protocol.
inline constexpr std::chrono::milliseconds kDialTimeout{60'000};
inline constexpr int kDialAttempts = 3;
inline constexpr std::chrono::milliseconds kDialPause{3'000};
inline constexpr std::string_view kBrokerPathEventLog = "/eventLog";
inline constexpr std::string_view kBrokerPathErrors = "/errors";

// How long an exchange with the agent may wait. An agent that moves no byte
// for Idle fails the send; once the run is cancelled, exchanges still in
// flight and those of the final flush go on only while the agent keeps
// answering, and end AfterCancel after its last sign of life (one grace for
// the whole wind-down, not one per send). Tests shorten them.
struct AgentTimeouts {
  std::chrono::milliseconds Idle{30'000};
  std::chrono::milliseconds AfterCancel{1'000};
};
extern AgentTimeouts agentTimeouts;

// Opens the plugin's pipe (AgentToPluginPipe of the path settings). Returns
// only on success: on failure the error is reported to the agent once, then
// the process ends with exit status 2 and the error on standard error.
namedpipes::Listener connectAgentToPluginPipe(entity::RunContext& ctx, logger::Log& log,
                                              const model::EventLogPluginConfig& cfg);

// Dials the agent's pipe (the path given: PluginToAgentPipe) up to three
// times, 3 seconds apart (a pause the run's cancellation cuts short),
// logging each failure; after the third failure the process ends with exit
// status 0. Returns only with a connection, whose reads and writes obey
// agentTimeouts and the run's cancellation (an empty Conn only when a
// replaced exitProcess returns).
extern std::function<namedpipes::Conn(const std::string& plugin_to_agent_pipe, logger::Log& log,
                                      entity::RunContext& ctx)>
    dialAgentPipe;

// One POST of `body` to `path` on `conn`, with the plugin's headers, the
// event keys (one "Brackwell-Plugin-Event-Id" line each) and the broker path;
// then the agent's whole response. Neither retries nor closes `conn`.
extern std::function<Result<protocol::Response>(const std::string& path, const std::string& body,
                                                const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                                const std::string& broker_path)>
    exchangeWithAgent;

// Ends the process at once (stdio flushed, no destructors run).
extern std::function<void(int)> exitProcess;

// The pieces the dialler waits and dials with, replaceable by tests so they
// need not wait 6 seconds. The pause ends early when the run is cancelled.
extern std::function<void(std::chrono::milliseconds, entity::RunContext&)> pauseBetweenDials;
extern std::function<Result<namedpipes::Conn>(const std::string& path, std::chrono::milliseconds timeout)> dialPipe;

// Builds the request exchangeWithAgent sends (a new "X-Request-Id" each call).
// The limits an agent connection of the run `ctx` works under.
namedpipes::IoLimits AgentIoLimits(entity::RunContext& ctx);

protocol::Request NewAgentRequest(const std::string& path, const std::string& body,
                                  const std::vector<std::string>& event_keys, const std::string& broker_path);

}  // namespace twk::handler
