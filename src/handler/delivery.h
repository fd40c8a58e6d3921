// Delivery to the agent: the delivery task takes event records off the event
// queue and gets them to the agent, through the folding table (folding mode)
// or in timed batches (flush mode, when FlushInterval is set). Every send is
// one connection to the agent's pipe carrying one POST and its response.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "src/entity/context.h"
#include "src/handler/folding.h"
#include "src/handler/server.h"

namespace twk::handler {

inline constexpr int32_t kDefaultTimeCheck = 1000;        // milliseconds
inline constexpr int32_t kDefaultMaxTime = 5;             // minutes
inline constexpr int32_t kDefaultMaxMessageLength = 10000;  // bytes

// The delivery settings with the defaults applied: 0 takes the default, and
// so does a value that gives no usable timer period (a negative TimeCheck; a
// negative FlushInterval selects folding mode). Each such value is logged.
model::EventLogPluginConfig applyDeliveryDefaults(model::EventLogPluginConfig cfg, logger::Log& log,
                                                  const std::string& tx);

// The body of the delivery task. The caller has already counted the task in
// s.GlobalWait (so that a wait on the group can never miss it); the task
// marks it done on its way out, after its timer task has ended.
void startClient(EventLogServer s, entity::RunContext& ctx);

// Sends `records` in one request: the single record as a JSON object when
// `single` is set (only the first record is sent then), else a JSON array.
// Dials first; a 200 answer rewrites the status file. Failures are logged
// and lose the records.
void sendRequestToAgent(const EventLogServer& s, entity::RunContext& ctx,
                        std::vector<eventlog::EventLogMessage> records, bool single);

// The "Brackwell-Plugin-Event-Id" values of `records`: five per record, each
// distinct text once.
std::vector<std::string> extractEventHeaders(std::span<const eventlog::EventLogMessage> records);

// Makes the tickers of the folding timer and of flush mode; tests replace it
// to drive ticks by hand. The period is always above zero.
extern std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds period)> newTicker;

}  // namespace twk::handler
