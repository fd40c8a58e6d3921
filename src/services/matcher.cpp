#include "src/services/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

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
__int128 AgeAt(const utils::Time& created, const utils::Time& start) {
  return (static_cast<__int128>(start.sec) - created.sec) * 1'000'000'000 + (start.nsec - created.nsec);
}

bool TooOld(const utils::Time& created, const utils::Time& start, int64_t window_ns) {
  return AgeAt(created, start) > window_ns;
}

// The text a filter tests: "source" the record's source, "description" its
// message, any other field the empty text.
std::string_view FilterText(const model::Filter& f, Candidate& c) {
  if (f.Field == "source") return c.source_text.Get();
  if (f.Field == "description") return c.message_text.Get();
  return {};
}

// Kept out of line: most lines are rejected by the selectors before any
// filter runs, and the rule walk stays small enough to inline.
[[gnu::noinline]] MatchOutcome FiltersPassOn(const std::vector<model::Filter>& filters, Candidate& c) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto& f = filters[i];
    const std::string_view text = FilterText(f, c);
    if (f.PositiveMatch && f.PositiveMatch->Compiled && !re2::RE2::PartialMatch(text, *f.PositiveMatch->Compiled))
      return {MatchStep::kFilter, static_cast<uint32_t>(i), true};
    if (f.NegativeMatch && f.NegativeMatch->Compiled && re2::RE2::PartialMatch(text, *f.NegativeMatch->Compiled))
      return {MatchStep::kFilter, static_cast<uint32_t>(i), false};
  }
  return {};
}

// A rule's facility and severities as the walk tests them for every line:
// in a few bytes of their own instead of behind the rule's vectors, so that
// rejecting a line (most lines) touches one small array.
struct Selectors {
  const model::Rule* rule;
  int32_t facility;
  uint64_t severities;  // bit s set: severity s (0..63) is listed
  bool more;            // a source or filters are left to test

  explicit Selectors(const model::Rule& r)
      : rule(&r),
        facility(r.EventDetails.Facility),
        severities(0),
        more(!r.EventDetails.Source.empty() || !r.Filters.empty()) {
    for (int32_t s : r.EventDetails.Severity)
      if (s >= 0 && s < 64) severities |= uint64_t{1} << s;
  }
  bool Lists(int32_t severity) const {
    if (severity >= 0 && severity < 64) return (severities >> severity) & 1;
    const auto& listed = rule->EventDetails.Severity;
    return std::find(listed.begin(), listed.end(), severity) != listed.end();
  }
};

// The steps after the time window, in the order the plugin takes them; the
// window is checked by the callers, which differ in how they know the rule's
// fetch time.
[[gnu::always_inline]] inline MatchOutcome FirstFailingSelector(const Selectors& sel, Candidate& c) {
  if (sel.facility != c.facility) return {MatchStep::kFacility};
  if (!sel.Lists(c.severity)) return {MatchStep::kSeverity};
  if (!sel.more) return {};
  const model::Rule& rule = *sel.rule;
  if (!rule.EventDetails.Source.empty() && rule.EventDetails.Source != c.source) return {MatchStep::kSource};
  if (rule.Filters.empty()) return {};
  return FiltersPassOn(rule.Filters, c);
}

bool SelectorsPass(const model::Rule& rule, Candidate& c) {
  return FirstFailingSelector(Selectors(rule), c).Selected();
}

// Only rules for this collector take part in the walk.
bool ForThisCollector(const model::Rule& rule) { return rule.Collector == "syslog"; }

// A rule of the snapshot with its fetch time parsed once.
struct PreparedRule {
  int64_t window_ns;  // 0 for an empty or unparseable fetch time
  Selectors selectors;
  model::OwnedCounter* selected;  // the rule's origin's count, when counting
  std::string time_error;         // the parse error, logged each time the rule is tested
};

PreparedRule Prepare(const model::Rule& rule) {
  PreparedRule p{0, Selectors(rule), nullptr, {}};
  if (!rule.EventDetails.FetchTime.empty()) {
    auto d = utils::ParseDuration(rule.EventDetails.FetchTime);
    if (d.ok()) {
      p.window_ns = *d;
    } else {
      p.time_error = d.error().Text();
    }
  }
  return p;
}

// Which rules a line can reach, by its facility and severity: a bit per
// prepared rule, set when the rule's facility and severities admit the line,
// and always set for a rule whose fetch time does not parse (it logs for
// every line that reaches it). A line is then tested, in list order, only
// against the rules that could select it; the others would have turned it
// down for its facility or severity, or for its age, and of those turn-downs
// only "too old for some rule" is kept, which the smallest window answers.
class RuleIndex {
 public:
  // Facilities and severities a priority of at most 191 gives; a line with
  // a larger priority takes the walk over every rule.
  static constexpr int32_t kFacilities = 24, kSeverities = 8;

  void Build(const std::vector<PreparedRule>& rules) {
    usable_ = rules.size() <= 64;
    reach_.fill(0);
    min_window_ = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < rules.size(); ++i) {
      const PreparedRule& p = rules[i];
      min_window_ = std::min(min_window_, p.window_ns);
      if (!usable_) continue;
      for (int32_t f = 0; f < kFacilities; ++f) {
        for (int32_t sev = 0; sev < kSeverities; ++sev) {
          if (!p.time_error.empty() || (p.selectors.facility == f && p.selectors.Lists(sev)))
            reach_[Slot(f, sev)] |= uint64_t{1} << i;
        }
      }
    }
  }
  // The rules a line of this facility and severity can reach; nothing when
  // the index cannot tell and every rule must be walked.
  std::optional<uint64_t> Reach(int32_t facility, int32_t severity) const {
    if (!usable_ || facility < 0 || facility >= kFacilities || severity < 0 || severity >= kSeverities) return {};
    return reach_[Slot(facility, severity)];
  }
  // True when some rule turns down a record of this age for its window.
  bool TooOldForSome(__int128 age) const { return age > min_window_; }

 private:
  static size_t Slot(int32_t facility, int32_t severity) {
    return static_cast<size_t>(facility * kSeverities + severity);
  }
  bool usable_ = false;
  std::array<uint64_t, kFacilities * kSeverities> reach_{};
  int64_t min_window_ = std::numeric_limits<int64_t>::max();
};

struct RuleCache {
  uint64_t generation = std::numeric_limits<uint64_t>::max();
  model::ConfigStore::Snapshot snapshot;
  uint64_t stats_id = 0;            // the Counters the slots belong to; 0 for none
  std::vector<PreparedRule> rules;  // the "syslog" rules, in list order
  RuleIndex index;                  // built from rules
};

// The generation numbers are unique across stores, so one cache per thread
// serves whichever run's store the thread reads.
const RuleCache& CurrentRules(const model::ConfigStore& store, model::Counters* stats) {
  thread_local RuleCache cache;
  const uint64_t gen = store.Generation();
  const uint64_t stats_id = stats ? stats->Id() : 0;
  if (gen == cache.generation && cache.snapshot && cache.stats_id == stats_id) return cache;
  // Reading the generation before the snapshot means the snapshot is at least
  // as new as the generation kept: a publish in between only causes one more
  // refresh on the next line.
  cache.snapshot = store.Load();
  cache.generation = gen;
  cache.stats_id = stats_id;
  cache.rules.clear();
  if (cache.snapshot) {
    for (const auto& rule : cache.snapshot->Rules) {
      if (!ForThisCollector(rule)) continue;
      PreparedRule p = Prepare(rule);
      p.selected = stats ? stats->SelectedSlot(rule.OriginID) : nullptr;
      cache.rules.push_back(std::move(p));
    }
  }
  cache.index.Build(cache.rules);
  return cache;
}

// One prepared rule against one line whose record is `age` old at the
// start: the time window, then the selectors.
[[gnu::always_inline]] inline MatchOutcome FirstFailingStep(const PreparedRule& p, Candidate& c, __int128 age) {
  if (age > p.window_ns) return {MatchStep::kFetchWindow};
  return FirstFailingSelector(p.selectors, c);
}

// `too_old` is set when the rule turned the line down for its fetch window.
bool Selects(const std::string& tx, const PreparedRule& p, Candidate& c, __int128 age, logger::Log& log,
             bool& too_old) {
  if (!p.time_error.empty()) log.Error(tx, p.time_error, "error parsing time");
  const MatchOutcome o = FirstFailingStep(p, c, age);
  // Too old only for a rule that would have selected the line at any age.
  if (o.step == MatchStep::kFetchWindow && !too_old) too_old = FirstFailingSelector(p.selectors, c).Selected();
  return o.Selected();
}

// What a line that failed to parse still yields: nothing after a header
// failure; after a structured-data failure the header, with empty structured
// data and message.
bool UsableAfterParse(const rfc5424::ParseResult& res, rfc5424::Record& parsed) {
  if (res.ok()) return true;
  if (!res.HeaderOK()) return false;
  parsed.structured_data = {};
  parsed.message = {};
  return true;
}

Candidate CandidateOf(const rfc5424::Record& parsed) {
  return {parsed.facility, parsed.severity, parsed.app_name, parsed.message, parsed.timestamp};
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
  return FiltersPassOn(filters, c).Selected();
}

bool checkEvent(entity::RunContext& ctx, const model::Rule& rule, const eventlog::EventLogMessage& rec,
                const utils::Time& start, logger::Log& log) {
  if (checkFetchTime(ctx, rec.CreatedAt, rule.EventDetails.FetchTime, start, log)) return false;
  Candidate c = FromRecord(rec);
  return SelectorsPass(rule, c);
}

void FillFromParse(eventlog::EventLogMessage& rec, const rfc5424::Record& parsed, std::string_view origin_id) {
  // Every field is written, the texts in place: a used record's texts keep
  // their room, so refilling one allocates only where a text outgrows it.
  // (Assigning a fresh record instead cost as much as the allocations it
  // saves.) A field added to the record must be written here too.
  static_assert(sizeof(void*) != 8 || sizeof(std::string) != 32 || sizeof(eventlog::EventLogMessage) == 304,
                "a new field of EventLogMessage: write it below");
  rec.Hostname.assign(parsed.hostname);
  rec.LegacySourceName.clear();
  rec.LogLevel.clear();
  rec.XMLView.clear();
  rec.EventID = 0;
  rec.RecordID = 0;
  rec.Duplications = 0;
  rec.OverlapCopyCount = 0;
  rec.Source.assign(parsed.app_name);
  rec.Channel.assign(model::FacilityName(parsed.facility));
  rec.Facility = parsed.facility;
  rec.Severity = parsed.severity;
  rec.Message.assign(parsed.message);
  rec.CreatedAt = parsed.timestamp;
  rec.OriginID.assign(origin_id);
}

eventlog::EventLogMessage RecordFromParse(const rfc5424::Record& parsed, std::string_view origin_id) {
  eventlog::EventLogMessage rec;
  FillFromParse(rec, parsed, origin_id);
  return rec;
}

void tailing(const entity::Run& run, std::string_view line, const utils::Time& start, entity::EventQueue& events,
             model::Counters* stats) {
  const std::string& tx = TxOf(run.Ctx);
  logger::Log& log = run.Log;
  if (stats) stats->Reading.LinesRead.Add();
  // Kept from line to line: a parse that lets a line go on has written every
  // field read below (after a structured-data failure, the header's), and
  // clearing the record for each line cost more than parsing its timestamp.
  thread_local rfc5424::Record parsed;
  const auto res = rfc5424::Parse(line, parsed);
  if (!res.ok()) {
    log.Error(tx, res.error, "error parsing line: %s", line);
    if (stats) {
      if (res.HeaderOK()) {
        stats->Reading.StructuredDataFailures.Add();
      } else {
        stats->Reading.HeaderFailures.Add();
      }
    }
  }
  if (!UsableAfterParse(res, parsed)) return;

  Candidate cand = CandidateOf(parsed);
  const __int128 age = AgeAt(cand.created, start);
  const RuleCache& rules = CurrentRules(run.Config, stats);
  bool too_old = false;
  auto take = [&](const PreparedRule& p) {
    if (!Selects(tx, p, cand, age, log, too_old)) return false;
    if (p.selected) p.selected->Add();
    // Put gives up only when the run is cancelled (or the queue closed at
    // shutdown); the record then goes with the rest of the run.
    // Built in storage the delivery task gave back (PutBatchedFrom).
    thread_local eventlog::EventLogMessage record;
    FillFromParse(record, parsed, p.selectors.rule->OriginID);
    events.PutBatchedFrom(record, run.Ctx.Token());
    return true;
  };
  if (const std::optional<uint64_t> reach = rules.index.Reach(cand.facility, cand.severity)) {
    for (uint64_t left = *reach; left != 0; left &= left - 1) {
      if (take(rules.rules[static_cast<size_t>(std::countr_zero(left))])) return;
    }
  } else {
    for (const PreparedRule& p : rules.rules) {
      if (take(p)) return;
    }
  }
  if (stats) (too_old ? stats->Reading.OutsideFetchWindow : stats->Reading.NoRule).Add();
}

LineVerdict explainLine(const model::EventLogPluginConfig& cfg, std::string_view line, const utils::Time& start) {
  LineVerdict v;
  v.parse = rfc5424::Parse(line, v.parsed);
  v.is_record = UsableAfterParse(v.parse, v.parsed);
  if (!v.is_record) return v;
  Candidate cand = CandidateOf(v.parsed);
  const __int128 age = AgeAt(cand.created, start);
  for (size_t i = 0; i < cfg.Rules.size(); ++i) {
    const model::Rule& rule = cfg.Rules[i];
    RuleVerdict r;
    r.index = i;
    if (!ForThisCollector(rule)) {
      r.outcome = {MatchStep::kCollector};
    } else {
      const PreparedRule p = Prepare(rule);
      r.window_ns = p.window_ns;
      r.time_error = p.time_error;
      r.outcome = FirstFailingStep(p, cand, age);
    }
    const bool selected = r.outcome.Selected();
    v.rules.push_back(std::move(r));
    if (selected) {
      v.selected = i;
      break;
    }
  }
  return v;
}

}  // namespace twk::services
