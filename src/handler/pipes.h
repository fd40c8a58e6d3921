// The two pipes between plugin and agent: opening the plugin's own pipe at
// start-up (with its failure report to the agent), dialling the agent's pipe,
// and one request/response exchange on a dialled connection.
//
// The hooks they go through (one dial, the pause between dials, the
// exchange, the process exit) and the time-outs are the run's agent link
// (entity::AgentLink), so a test stands in for the agent by building its own.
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
#include "src/entity/run.h"
#include "src/model/config.h"

namespace twk::handler {

// Fixed by the agent's protocol.
inline constexpr std::chrono::milliseconds kDialTimeout{60'000};
inline constexpr int kDialAttempts = 3;
inline constexpr std::chrono::milliseconds kDialPause{3'000};
inline constexpr std::string_view kBrokerPathEventLog = "/eventLog";
inline constexpr std::string_view kBrokerPathErrors = "/errors";

// Opens the plugin's pipe (AgentToPluginPipe of the run's paths). Returns
// only on success: on failure the error is reported to the agent once, then
// the process ends with exit status 2 and the error on standard error.
namedpipes::Listener connectAgentToPluginPipe(const entity::Run& run, const model::EventLogPluginConfig& cfg);

// Dials the agent's pipe (the path given: PluginToAgentPipe) up to three
// times, 3 seconds apart (a pause the run's cancellation cuts short),
// logging each failure; after the third failure the process ends with exit
// status 0. Returns only with a connection, whose reads and writes obey the
// run's agent time-outs and cancellation (an empty Conn only when a
// replaced exitProcess returns).
namedpipes::Conn dialAgentPipe(const entity::Run& run, const std::string& plugin_to_agent_pipe);

// One POST of `body` to `path` on `conn`, with the plugin's headers, the
// event keys (one "Brackwell-Plugin-Event-Id" line each) and the broker path;
// then the agent's whole response. Neither retries nor closes `conn`.
// `sent`, when given, runs once the request is written (or failed to be),
// before the response is waited for: work the caller owes the request (its
// log line) then overlaps the agent's answer instead of delaying the request.
// The request is written from views of the arguments (the body is copied
// only into the bytes written), through a list of header lines and a write
// buffer each thread keeps between calls.
Result<protocol::Response> exchangeWithAgent(const std::string& path, const std::string& body,
                                             const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                             const std::string& broker_path,
                                             const std::function<void()>& sent = nullptr);
// The same through the run's agent link: its exchangeWithAgent when one is
// set (`sent` then runs before it), else the function above.
Result<protocol::Response> exchangeWithAgent(const entity::Run& run, const std::string& path, const std::string& body,
                                             const std::vector<std::string>& event_keys, namedpipes::Conn& conn,
                                             const std::string& broker_path,
                                             const std::function<void()>& sent = nullptr);

// The limits an agent connection of the run works under.
namedpipes::IoLimits AgentIoLimits(const entity::Run& run);

// Builds the request exchangeWithAgent sends (a new "X-Request-Id" each call).
protocol::Request NewAgentRequest(const std::string& path, const std::string& body,
                                  const std::vector<std::string>& event_keys, const std::string& broker_path);

}  // namespace twk::handler
