// Rule matching: turns one followed line into at most one queued event
// record. Everything here runs on the event processor's task.
//
// `tailing` reads the rule list of the run's record in force as one
// snapshot per line, so a reload or rule edit takes effect from the next
// line and a line never sees a half-edited list. The snapshot is kept between
// lines (per thread) and refreshed only when the store's generation moves.
//
// Per-thread state. Matching keeps these between calls, one set per thread,
// so that a line costs no allocation once they have grown:
// - the rule cache: the snapshot of the rule list, its prepared rules and
//   their indexes, keyed by the store's generation (unique across stores),
//   the Counters' id and the indexing switch; any of them moving rebuilds it,
//   so one thread may serve several runs. It keeps the snapshot it was built
//   from alive until the thread's first line after a change, or its end.
// - the parse of the current line (rfc5424::Record): views into that line,
//   written by the parse at the start of every `tailing` call and read only
//   within it.
// - the record being queued: refilled with EventLogMessage::Overwrite for
//   every selected line, and traded by the put for storage the queue's
//   consumer gave back, whatever that storage held.
// - the rule walk's bit set and the rule-set search's match list (large rule
//   lists), cleared before each use.
// - the texts filters see (the source and the message as delivered), made
//   at most once per line and field and valid only within that line.
// Hence: `tailing`, `checkEvent`, `filtersPass` and `explainLine` may be
// called from any thread, each thread on its own, but never from within one
// another on the same thread (`take_hold` must not call `tailing`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"
#include "src/entity/context.h"
#include "src/entity/run.h"
#include "src/model/config.h"
#include "src/model/counters.h"
#include "src/services/rfc5424.h"

namespace twk::services {

// Parses one line (without its line feed), walks the rules of the run's
// record in force in order (collector exactly "syslog") and puts a record for
// the first rule that selects it on `events`. The put waits for room; only
// the run's cancellation ends that wait. Records are put in batches
// (BoundedQueue::PutBatchedFrom): the caller publishes them (events.Publish())
// once it has no further line at hand, as the event processor does before
// it reads or waits. Logs through the run's logger with
// its transaction id. `stats`, when given, counts the line (read, failed
// header or structured data, outside the fetch window, selected by which
// origin); it must be the same object from line to line of a thread, and
// that thread its only writer. `take_hold`, when given, is called once for a
// selected line before its record is put, and its value becomes the
// record's Hold (the read position the record holds back).
void tailing(const entity::Run& run, std::string_view line, const utils::Time& start, entity::EventQueue& events,
             model::Counters* stats = nullptr, const std::function<uint64_t()>* take_hold = nullptr);

// With `enabled` false, `tailing` walks every rule in list order with each
// filter searched on its own, however many rules there are: the reference
// the indexed walk is held to (by tests and benchmarks). On by default; takes
// effect from the next line of each thread.
void SetRuleIndexing(bool enabled);

// The event record of a parsed line, stamped with the selecting rule's
// origin id: host, source (the application name), the facility's channel
// name, facility, severity, message and time; every other field keeps its
// zero value.
eventlog::EventLogMessage RecordFromParse(const rfc5424::Record& parsed, std::string_view origin_id);
// The same record written into `rec`, whatever it held before, keeping its
// strings' room (EventLogMessage::Overwrite).
void FillFromParse(eventlog::EventLogMessage& rec, const rfc5424::Record& parsed, std::string_view origin_id);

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

// The tests a rule puts a line through, in the order the plugin takes them
// (the collector first: a rule for another collector is never tried).
enum class MatchStep : uint8_t {
  kSelected,     // passed every test
  kCollector,    // collector is not exactly "syslog"
  kFetchWindow,  // the record is older than the rule's window
  kFacility,
  kSeverity,
  kSource,
  kFilter,  // a filter failed: `filter` says which, `positive` how
};

// The first test a rule fails for a line. Small and trivially copyable: the
// per-line walk returns it for every rule it tries.
struct MatchOutcome {
  MatchStep step = MatchStep::kSelected;
  uint32_t filter = 0;    // kFilter: the index of the failing filter
  bool positive = false;  // kFilter: its positive expression found nothing (else its negative one matched)

  bool Selected() const { return step == MatchStep::kSelected; }
};

struct RuleVerdict {
  std::size_t index = 0;  // the rule's place in the configuration's list
  MatchOutcome outcome;
  int64_t window_ns = 0;   // the fetch window used (0: records before the start time are too old)
  std::string time_error;  // the fetch time did not parse; the plugin logs "error parsing time"
};

struct LineVerdict {
  rfc5424::Record parsed;  // views into the line
  rfc5424::ParseResult parse;
  bool is_record = false;               // false: the header did not parse and no rule is tried
  std::vector<RuleVerdict> rules;       // in list order, up to the first rule that selects the line
  std::optional<std::size_t> selected;  // that rule's index
};

// Why each rule of `cfg` selects `line` or not, judged by the very steps
// `tailing` takes (the same parse, rule preparation and walk) against the
// start time `start`. Logs nothing and queues nothing: for tools that answer
// "which rule selects this line, and if none, why not".
LineVerdict explainLine(const model::EventLogPluginConfig& cfg, std::string_view line, const utils::Time& start);

}  // namespace twk::services
