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

// The fields matching looks at, as views: most lines are rejected, and a
// rejected line should cost no allocation.
struct Candidate {
  int32_t facility;
  int32_t severity;
  std::string_view source;
  std::string_view message;
  const utils::Time& created;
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

bool FiltersPassOn(const std::vector<model::Filter>& filters, std::string_view source, std::string_view message) {
  for (const auto& f : filters) {
    std::string_view text;
    if (f.Field == "source") {
      text = source;
    } else if (f.Field == "description") {
      text = message;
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
bool SelectorsPass(const model::Rule& rule, const Candidate& c) {
  const auto& d = rule.EventDetails;
  if (d.Facility != c.facility) return false;
  if (std::find(d.Severity.begin(), d.Severity.end(), c.severity) == d.Severity.end()) return false;
  if (!d.Source.empty() && d.Source != c.source) return false;
  return FiltersPassOn(rule.Filters, c.source, c.message);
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

const std::vector<PreparedRule>& CurrentRules() {
  thread_local RuleCache cache;
  auto& store = model::InForce();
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

bool Selects(const std::string& tx, const PreparedRule& p, const Candidate& c, const utils::Time& start,
             logger::Log& log) {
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
  return FiltersPassOn(filters, rec.Source, rec.Message);
}

bool checkEvent(entity::RunContext& ctx, const model::Rule& rule, const eventlog::EventLogMessage& rec,
                const utils::Time& start, logger::Log& log) {
  if (checkFetchTime(ctx, rec.CreatedAt, rule.EventDetails.FetchTime, start, log)) return false;
  return SelectorsPass(rule, FromRecord(rec));
}

void tailing(entity::RunContext& ctx, std::string_view line, logger::Log& log, const utils::Time& start,
             entity::EventQueue& events) {
  const std::string& tx = TxOf(ctx);
  rfc5424::Record parsed;
  const auto res = rfc5424::Parse(line, parsed);
  if (!res.ok()) {
    log.Error(tx, res.error, "error parsing line: %s", line);
    if (!res.HeaderOK()) return;
    // Structured-data failure: the header stands, the rest is empty.
    parsed.structured_data = {};
    parsed.message = {};
  }

  const Candidate cand{parsed.facility, parsed.severity, parsed.app_name, parsed.message, parsed.timestamp};
  for (const auto& p : CurrentRules()) {
    if (!Selects(tx, p, cand, start, log)) continue;
    eventlog::EventLogMessage rec;
    rec.Hostname.assign(parsed.hostname);
    rec.Source.assign(parsed.app_name);
    rec.Channel.assign(model::FacilityName(parsed.facility));
    rec.Facility = parsed.facility;
    rec.Severity = parsed.severity;
    rec.Message.assign(parsed.message);
    rec.CreatedAt = parsed.timestamp;
    rec.OriginID = p.rule->OriginID;
    // Put gives up only when the run is cancelled (or the queue closed at
    // shutdown); the record then goes with the rest of the run.
    events.Put(std::move(rec), ctx.Token());
    return;
  }
}

}  // namespace twk::services
