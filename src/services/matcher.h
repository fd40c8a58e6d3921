// Rule matching: turns one followed line into at most one queued event
// record. Everything here runs on the event processor's task.
//
// `tailing` reads the rule list of the run's record in force as one
// snapshot per line, so a reload or rule edit takes effect from the next
// line and a line never sees a half-edited list. The snapshot is kept between
// lines (per thread) and refreshed only when the store's generation moves.
#pragma once

#include <string_view>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"
#include "src/entity/context.h"
#include "src/entity/run.h"
#include "src/model/config.h"
#include "src/services/rfc5424.h"

namespace twk::services {

// Parses one line (without its line feed), walks the rules of the run's
// record in force in order (collector exactly "syslog") and puts a record for
// the first rule that selects it on `events`. The put waits for room; only
// the run's cancellation ends that wait. Logs through the run's logger with
// its transaction id.
void tailing(const entity::Run& run, std::string_view line, const utils::Time& start, entity::EventQueue& events);

// The event record of a parsed line, stamped with the selecting rule's
// origin id: host, source (the application name), the facility's channel
// name, facility, severity, message and time; every other field keeps its
// zero value.
eventlog::EventLogMessage RecordFromParse(const rfc5424::Record& parsed, std::string_view origin_id);

// True when `rule` selects `rec`: fetch-time window, facility, severity,
// source, then filters, in that order.
bool checkEvent(entity::RunContext& ctx, const model::Rule& rule, const eventlog::EventLogMessage& rec,
                const utils::Time& start, logger::Log& log);

// True when `created` is too old for a rule with this fetch time: before
// `start` minus the duration (before `start` for an empty or unparseable text;
// the latter is logged as "error parsing time").
bool checkFetchTime(entity::RunContext& ctx, const utils::Time& created, std::string_view fetch_time,
                    const utils::Time& start, logger::Log& log);

// True when every filter passes: "source" tests the record's Source,
// "description" its Message, any other field the empty text; a positive
// expression must be found in it, a negative one must not. The texts are
// tested as the agent receives them, with every byte that is not valid
// UTF-8 replaced by U+FFFD (eventlog::AsDelivered).
bool filtersPass(const std::vector<model::Filter>& filters, const eventlog::EventLogMessage& rec);

}  // namespace twk::services
