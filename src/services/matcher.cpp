#include "src/services/matcher.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "lib/utils/utils.h"
#include "src/services/rfc5424.h"

namespace twk::services {

namespace {

// A text a filter tests, in the form the agent will receive it: bytes that
// are not UTF-8 reach it as U+FFFD, and a filter must judge that text, or a
// stray byte would blind "." and negated classes and slip a line past a
// negative expression. Made on first use, once per line and field: lines
// that meet no filter skip it, and a valid text is only scanned, not copied.
class DeliveredText {
 public:
  enum Slot { kSource, kMessage };  // both may be alive at once
  DeliveredText(std::string_view raw, Slot slot) : raw_(raw), slot_(slot) {}

  std::string_view Get() {
    if (!ready_) {
      // Reused across lines, so even a line with stray bytes allocates only
      // while the buffer grows.
      thread_local std::string scratch[2];
      text_ = eventlog::AsDelivered(raw_, scratch[slot_]);
      ready_ = true;
    }
    return text_;
  }

 private:
  std::string_view raw_;
  Slot slot_;
  std::string_view text_;
  bool ready_ = false;
};

// The fields matching looks at, as views: most lines are rejected, and a
// rejected line should cost no allocation. The source is compared with a
// rule's source byte for byte; filters see the delivered texts.
struct Candidate {
  int32_t facility;
  int32_t severity;
  std::string_view source;
  const utils::Time& created;
  DeliveredText source_text;
  DeliveredText message_text;

  Candidate(int32_t fac, int32_t sev, std::string_view src, std::string_view msg, const utils::Time& at)
      : facility(fac),
        severity(sev),
        source(src),
        created(at),
        source_text(src, DeliveredText::kSource),
        message_text(msg, DeliveredText::kMessage) {}
};

Candidate FromRecord(const eventlog::EventLogMessage& rec) {
  return {rec.Facility, rec.Severity, rec.Source, rec.Message, rec.CreatedAt};
}

const std::string& TxOf(const entity::RunContext& ctx) { return ctx.Value(entity::TransactionContext{}); }

// Exact instant arithmetic: a saturating difference would let the zero time
// (two thousand years back) slip into a window of the largest duration.
bool TooOld(const utils::Time& created, const utils::Time& start, int64_t window_ns) {
  const __int128 age =
      (static_cast<__int128>(start.sec) - created.sec) * 1'000'000'000 + (start.nsec - created.nsec);
  return age > window_ns;
}

// Kept out of line: most lines are rejected by the selectors before any
// filter runs, and the rule walk stays small enough to inline.
[[gnu::noinline]] bool FiltersPassOn(const std::vector<model::Filter>& filters, Candidate& c) {
  for (const auto& f : filters) {
    std::string_view text;
    if (f.Field == "source") {
      text = c.source_text.Get();
    } else if (f.Field == "description") {
      text = c.message_text.Get();
    }
    if (f.PositiveMatch && f.PositiveMatch->Compiled && !re2::RE2::PartialMatch(text, *f.PositiveMatch->Compiled))
      return false;
    if (f.NegativeMatch && f.NegativeMatch->Compiled && re2::RE2::PartialMatch(text, *f.NegativeMatch->Compiled))
      return false;
  }
  return true;
}

// The steps after the time window; the window is checked by the callers,
// which differ in how they know the rule's fetch time.
bool SelectorsPass(const model::Rule& rule, Candidate& c) {
  const auto& d = rule.EventDetails;
  if (d.Facility != c.facility) return false;
  if (std::find(d.Severity.begin(), d.Severity.end(), c.severity) == d.Severity.end()) return false;
  if (!d.Source.empty() && d.Source != c.source) return false;
  return rule.Filters.empty() || FiltersPassOn(rule.Filters, c);
}

// A rule of the snapshot with its fetch time parsed once.
struct PreparedRule {
  const model::Rule* rule;
  int64_t window_ns;       // 0 for an empty or unparseable fetch time
  std::string time_error;  // the parse error, logged each time the rule is tested
};

struct RuleCache {
  uint64_t generation = std::numeric_limits<uint64_t>::max();
  model::ConfigStore::Snapshot snapshot;
  std::vector<PreparedRule> rules;  // the "syslog" rules, in list order
};

// The generation numbers are unique across stores, so one cache per thread
// serves whichever run's store the thread reads.
const std::vector<PreparedRule>& CurrentRules(const model::ConfigStore& store) {
  thread_local RuleCache cache;
  const uint64_t gen = store.Generation();
  if (gen == cache.generation && cache.snapshot) return cache.rules;
  // Reading the generation before the snapshot means the snapshot is at least
  // as new as the generation kept: a publish in between only causes one more
  // refresh on the next line.
  cache.snapshot = store.Load();
  cache.generation = gen;
  cache.rules.clear();
  if (!cache.snapshot) return cache.rules;
  for (const auto& rule : cache.snapshot->Rules) {
    if (rule.Collector != "syslog") continue;
    PreparedRule p{&rule, 0, {}};
    if (!rule.EventDetails.FetchTime.empty()) {
      auto d = utils::ParseDuration(rule.EventDetails.FetchTime);
      if (d.ok()) {
        p.window_ns = *d;
      } else {
        p.time_error = d.error().Text();
      }
    }
    cache.rules.push_back(std::move(p));
  }
  return cache.rules;
}

bool Selects(const std::string& tx, const PreparedRule& p, Candidate& c, const utils::Time& start, logger::Log& log) {
  if (!p.time_error.empty()) log.Error(tx, p.time_error, "error parsing time");
  if (TooOld(c.created, start, p.window_ns)) return false;
  return SelectorsPass(*p.rule, c);
}

}  // namespace

bool checkFetchTime(entity::RunContext& ctx, const utils::Time& created, std::string_view fetch_time,
                    const utils::Time& start, logger::Log& log) {
  int64_t window_ns = 0;
  if (!fetch_time.empty()) {
    auto d = utils::ParseDuration(fetch_time);
    if (d.ok()) {
      window_ns = *d;
    } else {
      log.Error(TxOf(ctx), d.error().Text(), "error parsing time");
    }
  }
  return TooOld(created, start, window_ns);
}

bool filtersPass(const std::vector<model::Filter>& filters, const eventlog::EventLogMessage& rec) {
  Candidate c = FromRecord(rec);
  return FiltersPassOn(filters, c);
}

bool checkEvent(entity::RunContext& ctx, const model::Rule& rule, const eventlog::EventLogMessage& rec,
                const utils::Time& start, logger::Log& log) {
  if (checkFetchTime(ctx, rec.CreatedAt, rule.EventDetails.FetchTime, start, log)) return false;
  Candidate c = FromRecord(rec);
  return SelectorsPass(rule, c);
}

eventlog::EventLogMessage RecordFromParse(const rfc5424::Record& parsed, std::string_view origin_id) {
  eventlog::EventLogMessage rec;
  rec.Hostname.assign(parsed.hostname);
  rec.Source.assign(parsed.app_name);
  rec.Channel.assign(model::FacilityName(parsed.facility));
  rec.Facility = parsed.facility;
  rec.Severity = parsed.severity;
  rec.Message.assign(parsed.message);
  rec.CreatedAt = parsed.timestamp;
  rec.OriginID.assign(origin_id);
  return rec;
}

void tailing(const entity::Run& run, std::string_view line, const utils::Time& start, entity::EventQueue& events) {
  const std::string& tx = TxOf(run.Ctx);
  logger::Log& log = run.Log;
  rfc5424::Record parsed;
  const auto res = rfc5424::Parse(line, parsed);
  if (!res.ok()) {
    log.Error(tx, res.error, "error parsing line: %s", line);
    if (!res.HeaderOK()) return;
    // Structured-data failure: the header stands, the rest is empty.
    parsed.structured_data = {};
    parsed.message = {};
  }

  Candidate cand{parsed.facility, parsed.severity, parsed.app_name, parsed.message, parsed.timestamp};
  for (const auto& p : CurrentRules(run.Config)) {
    if (!Selects(tx, p, cand, start, log)) continue;
    // Put gives up only when the run is cancelled (or the queue closed at
    // shutdown); the record then goes with the rest of the run.
    events.Put(RecordFromParse(parsed, p.rule->OriginID), run.Ctx.Token());
    return;
  }
}

}  // namespace twk::services
