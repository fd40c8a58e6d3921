#include "src/services/matcher.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/utils/utils.h"
#include "src/services/literal_scan.h"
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
  // The text as the line has it: the same as Get() when it is plain ASCII.
  std::string_view Raw() const { return raw_; }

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

// The texts a filter can test. Field names compare exactly.
enum FilterField { kSourceField, kMessageField, kOtherField };

FilterField FieldOf(const model::Filter& f) {
  if (f.Field == "source") return kSourceField;
  if (f.Field == "description") return kMessageField;
  return kOtherField;
}

// The text a filter tests: "source" the record's source, "description" its
// message, any other field the empty text.
std::string_view FilterText(FilterField field, Candidate& c) {
  switch (field) {
    case kSourceField:
      return c.source_text.Get();
    case kMessageField:
      return c.message_text.Get();
    case kOtherField:
      break;
  }
  return {};
}

// The filters in order, positive before negative. `positive_found(j, f,
// text)` answers whether filter j's positive expression occurs in its text:
// searched there and then, or known from a pass over the text for many
// expressions at once.
template <typename PositiveFound>
MatchOutcome FiltersPassWith(const std::vector<model::Filter>& filters, Candidate& c, PositiveFound&& positive_found) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto& f = filters[i];
    const std::string_view text = FilterText(FieldOf(f), c);
    if (f.PositiveMatch && f.PositiveMatch->Compiled && !positive_found(i, f, text))
      return {MatchStep::kFilter, static_cast<uint32_t>(i), true};
    if (f.NegativeMatch && f.NegativeMatch->Compiled && re2::RE2::PartialMatch(text, *f.NegativeMatch->Compiled))
      return {MatchStep::kFilter, static_cast<uint32_t>(i), false};
  }
  return {};
}

// Kept out of line: most lines are rejected by the selectors before any
// filter runs, and the rule walk stays small enough to inline.
[[gnu::noinline]] MatchOutcome FiltersPassOn(const std::vector<model::Filter>& filters, Candidate& c) {
  return FiltersPassWith(filters, c, [](size_t, const model::Filter& f, std::string_view text) {
    return re2::RE2::PartialMatch(text, *f.PositiveMatch->Compiled);
  });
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
// `filters` judges the rule's filters (FiltersPassOn, or the same with
// answers a set pass already has).
template <typename FiltersJudge>
[[gnu::always_inline]] inline MatchOutcome FirstFailingSelectorWith(const Selectors& sel, Candidate& c,
                                                                    FiltersJudge&& filters) {
  if (sel.facility != c.facility) return {MatchStep::kFacility};
  if (!sel.Lists(c.severity)) return {MatchStep::kSeverity};
  if (!sel.more) return {};
  const model::Rule& rule = *sel.rule;
  if (!rule.EventDetails.Source.empty() && rule.EventDetails.Source != c.source) return {MatchStep::kSource};
  if (rule.Filters.empty()) return {};
  return filters(rule.Filters, c);
}

[[gnu::always_inline]] inline MatchOutcome FirstFailingSelector(const Selectors& sel, Candidate& c) {
  return FirstFailingSelectorWith(sel, c, FiltersPassOn);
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
// down for its facility or severity; the walk itself asks each reached rule
// whether it turns the line down for its window.
class RuleIndex {
 public:
  // Facilities and severities a priority of at most 191 gives; a line with
  // a larger priority takes the walk over every rule.
  static constexpr int32_t kFacilities = 24, kSeverities = 8;

  void Build(const std::vector<PreparedRule>& rules) {
    usable_ = rules.size() <= 64;
    reach_.fill(0);
    if (!usable_) return;
    for (size_t i = 0; i < rules.size(); ++i) {
      const PreparedRule& p = rules[i];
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
  // The most rules of `rules` (a bit per rule) one slot holds; 64 when the
  // index is not usable.
  int MostReached(uint64_t rules) const {
    if (!usable_) return 64;
    int most = 0;
    for (uint64_t slot : reach_) most = std::max(most, std::popcount(slot & rules));
    return most;
  }

 private:
  static size_t Slot(int32_t facility, int32_t severity) {
    return static_cast<size_t>(facility * kSeverities + severity);
  }
  bool usable_ = false;
  std::array<uint64_t, kFacilities * kSeverities> reach_{};
};

// The parsing options an expression was compiled with, as far as they change
// what it matches: a set compiled with other options would answer for
// another expression.
bool SameMatching(const re2::RE2::Options& a, const re2::RE2::Options& b) {
  return a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() && a.literal() == b.literal() &&
         a.never_nl() == b.never_nl() && a.dot_nl() == b.dot_nl() && a.case_sensitive() == b.case_sensitive() &&
         a.perl_classes() == b.perl_classes() && a.word_boundary() == b.word_boundary() && a.one_line() == b.one_line();
}

// An expression's pattern with the options SameMatching compares, as a key.
std::string MatchingKey(const re2::RE2& re) {
  const re2::RE2::Options& o = re.options();
  std::string key(1, static_cast<char>('0' + o.encoding()));
  for (bool b : {o.posix_syntax(), o.literal(), o.never_nl(), o.dot_nl(), o.case_sensitive(), o.perl_classes(),
                 o.word_boundary(), o.one_line()})
    key += b ? '1' : '0';
  return key += re.pattern();
}

// Literals one of which every plain ASCII text an expression matches holds,
// lower-cased; nothing when there is no such set (".*", "[a-z]+", the
// empty expression, one whose literals are all shorter than kMinAtom).
using Atoms = std::optional<std::vector<std::string>>;
constexpr size_t kMinAtom = 3;

bool IsAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; });
}

// From RE2's prefilter (FilteredRE2), one expression at a time: its atoms
// across many expressions take a pass that grows with their square (0.2 s
// for 1,000), and the gate asks only whether one of an expression's atoms
// occurs. Atoms outside ASCII are left out (no ASCII text holds one); of
// the rest, a single atom that the expression cannot match without, where
// there is one (the longest), else all of them.
Atoms PrefilterAtoms(const re2::RE2& re) {
  re2::FilteredRE2 filter(static_cast<int>(kMinAtom));
  re2::RE2::Options opts = re.options();
  opts.set_log_errors(false);
  int id = 0;
  if (filter.Add(re.pattern(), opts, &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> all(atoms.size()), passing;
  for (size_t i = 0; i < atoms.size(); ++i) all[i] = static_cast<int>(i);
  // An expression that passes with no atom found is one RE2 cannot filter.
  filter.AllPotentials({}, &passing);
  if (!passing.empty()) return {};
  std::optional<size_t> needed;
  for (size_t j = 0; j < atoms.size(); ++j) {
    if (!IsAscii(atoms[j]) || (needed && atoms[*needed].size() >= atoms[j].size())) continue;
    std::vector<int> others = all;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(j));
    filter.AllPotentials(others, &passing);
    if (passing.empty()) needed = j;
  }
  if (needed) return std::vector<std::string>{atoms[*needed]};
  std::erase_if(atoms, [](const std::string& a) { return a.empty() || !IsAscii(a); });
  if (atoms.empty()) return {};
  return atoms;
}

// A pattern of plain characters (the common case) is its own atom, found
// without a second compile.
std::optional<std::string> PlainLiteral(const re2::RE2& re) {
  std::string_view pattern = re.pattern();
  const re2::RE2::Options& o = re.options();
  if (o.literal() || o.posix_syntax()) return {};
  if (pattern.starts_with("(?i)")) pattern.remove_prefix(4);
  if (pattern.size() < kMinAtom || pattern.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos ||
      !IsAscii(pattern))
    return {};
  std::string atom(pattern);
  for (char& ch : atom)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
  return atom;
}

// The atoms of each expression of the rule set. Those from RE2's prefilter
// (a compile each) are kept by pattern and options from one rebuild to the
// next: a reload or a rule edit finds most of them here. A rebuild keeps
// only those it asked for; a plain literal is not kept, it costs less to
// find again than to look up.
class AtomCache {
 public:
  void BeginRebuild() {
    last_.swap(now_);
    now_.clear();
  }
  void EndRebuild() { last_.clear(); }
  Atoms Of(const re2::RE2& re) {
    if (auto plain = PlainLiteral(re)) return std::vector<std::string>{std::move(*plain)};
    std::string key = MatchingKey(re);
    if (auto it = now_.find(key); it != now_.end()) return it->second;
    Atoms atoms;
    if (auto it = last_.find(key); it != last_.end()) {
      atoms = std::move(it->second);
    } else {
      atoms = PrefilterAtoms(re);
    }
    return now_.emplace(std::move(key), std::move(atoms)).first->second;
  }

 private:
  std::unordered_map<std::string, Atoms> now_, last_;
};

// Rule sets of any size: which rules a line can still reach is worked out
// from its facility and severity, age and source with a few bitsets; then
// for each text the filters test (the source, the message):
//  - a literal gate: a positive expression that needs one of a few
//    literals (PlainLiteral, PrefilterAtoms) cannot match a text that
//    holds none of them, and its rule is left out. One scan of the text (LiteralScan) looks for
//    the literals of every rule of the line's facility at once, at about
//    the cost of a memchr, where each expression's search would read the
//    text again;
//  - a set pass: the positive expressions of the rules still in the
//    running are searched all at once, with RE2::Set (per chunk of the
//    expressions of the line's facility's rules; a single one is searched
//    on its own).
// Only the rules left are walked, in list order, by the same steps as the
// walk over every rule. Both answer for an expression what its own search
// would (a missing literal means no match on a plain ASCII text, and the
// gate stands aside for any other; the sets take the expressions' options
// and search unanchored), so the walk only skips rules that would have
// turned the line down. A line none selects asks those its window turned
// down (Old(), see countUnselected), and a rule whose fetch time does not
// parse is always walked (it logs for every line that reaches it).
class ScaledIndex {
 public:
  // A line's facility is its priority (at most three digits) over eight.
  static constexpr int32_t kFacilities = 125, kSeverities = 8;
  // Expressions per RE2::Set: a set's DFA covers its expressions' programs
  // at once, and a smaller set keeps within its memory budget on any text.
  // A chunk also closes before its expressions' programs pass
  // kChunkProgram instructions, so that it compiles within its budget.
  static constexpr size_t kChunk = 1024;
  static constexpr int kChunkProgram = 40000;
  // With no more than this many rules in the running with expressions on a
  // field, the field's expressions are searched one by one in the walk.
  static constexpr size_t kSearchAlone = 1;
  static constexpr int64_t kSetMaxMem = int64_t{8} << 20;

  void Build(const std::vector<PreparedRule>& rules, AtomCache& atoms);

  size_t Words() const { return words_; }
  // Writes the rules worth walking for this line into `walk` (Words() long)
  // and returns true; false when a set ran out of memory on the line's text
  // and every rule must be walked instead. Old() then holds the rules that
  // turn the line down for its age only.
  bool Walkable(Candidate& c, __int128 age, uint64_t* walk);
  // Of the last line given to Walkable: whether `walk` holds a rule.
  bool AnyWalkable() const { return any_walk_; }
  // Of the last line given to Walkable: the rules whose
  // window is too small for it that the index cannot tell would turn it
  // down otherwise; empty when AnyOld() is false.
  bool AnyOld() const { return any_old_; }
  const std::vector<uint64_t>& Old() const { return old_; }
  // The filters of rule `i`, judged with the answers of this line's set
  // passes where there are any.
  MatchOutcome FiltersPass(size_t i, const std::vector<model::Filter>& filters, Candidate& c) const;
  // True when some rule turns down a record of this age for its window.
  bool TooOldForSome(__int128 age) const { return !windows_.empty() && age > windows_.front(); }

 private:
  static constexpr int kTextFields = 2;  // kSourceField, kMessageField
  // A set of expressions of one facility's rules, compiled the first time a
  // line needs it: where the literal gate rules out nearly every line, the
  // sets are never built.
  struct Chunk {
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<const re2::RE2*> exprs;  // in set order: the rules' own, kept alive by the snapshot
    std::vector<uint64_t> rules;         // the rules with an expression in the chunk
    bool failed = false;                 // would not compile: its expressions are searched on their own
    uint64_t ran = 0;                    // the line (epoch) the set was last run for
  };
  // The gate of one facility's rules on one field.
  struct Gate {
    LiteralScan scan;
    std::vector<uint32_t> first;  // per literal: its rules are rules[first[k]..first[k + 1])
    std::vector<uint32_t> rules;
  };
  struct FieldSets {
    std::vector<Chunk> chunks;
    std::vector<uint32_t> rule_of;   // per expression id
    std::vector<uint32_t> chunk_of;  // per expression id
    std::vector<size_t> first;       // per chunk: its first expression id
    // per facility: its chunks, [first, second)
    std::array<std::pair<uint32_t, uint32_t>, kFacilities> of_facility{};
    std::vector<uint64_t> stamp;  // per expression id: the line it last matched
    std::vector<uint64_t> has;    // rules with every positive expression on this field in a chunk
    std::vector<uint64_t> hit;    // per line: rules with a matched expression
    std::vector<uint64_t> gated;  // rules with a positive expression on this field that needs literals
    std::vector<Gate> gates;
    std::array<int32_t, kFacilities> gate_of{};  // per facility: its gate, or -1
    bool in_use = false;                         // some rule has a positive expression on this field
  };
  // The set id of each filter's positive expression (-1: none).
  struct FilterRef {
    int32_t id = -1;
  };

  const uint64_t* Mask(const std::vector<uint64_t>& pool, size_t k) const { return pool.data() + k * words_; }
  void BuildSets(const std::vector<PreparedRule>& rules);
  void BuildGates(const std::vector<PreparedRule>& rules, AtomCache& atoms);
  // Compiles a chunk's set; on failure its rules' expressions are searched
  // on their own from then on.
  void CompileChunk(FieldSets& fs, Chunk& chunk);
  // Leaves out of `walk` and Old() the rules of the field's gate that need
  // a literal `raw` does not hold.
  // `scanned`: the message was scanned already (message_found_ holds what
  // the scan found, and `ascii` what it returned).
  void ApplyGate(FieldSets& fs, int32_t facility, std::string_view raw, uint64_t* walk, bool scanned, bool ascii);
  // Runs the sets of the line's facility that hold an expression of a rule in `pre`.
  bool RunField(FieldSets& fs, int32_t facility, std::string_view text, const uint64_t* pre);

  size_t words_ = 0;
  uint64_t epoch_ = 0;
  // facility * kSeverities + severity -> mask in slot_pool_
  std::vector<uint32_t> slot_of_;
  std::vector<uint64_t> slot_pool_;
  // Distinct windows, ascending, and per window the rules whose window is at least that wide.
  std::vector<int64_t> windows_;
  std::vector<uint64_t> window_masks_;
  // Per source named by some rule: the rules with that source or none; else no_source_.
  struct SourceHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, SourceHash, std::equal_to<>> source_of_;
  std::vector<uint64_t> source_pool_;
  std::vector<uint64_t> no_source_;
  std::vector<uint64_t> never_;       // a filter on another field fails on the empty text for every line
  std::vector<uint64_t> time_error_;  // always walked
  bool any_time_error_ = false;
  FieldSets fields_[kTextFields];
  std::vector<std::vector<FilterRef>> refs_;  // per rule, per filter
  // Per line
  bool any_walk_ = false, any_old_ = false;
  bool old_dirty_ = false;             // old_ may hold a rule (else it is all zero)
  std::vector<uint8_t> gate_decides_;  // per slot mask
  std::vector<uint64_t> old_;
  std::vector<uint64_t> found_;           // rules whose gate passed on this text; all zero between texts
  std::vector<uint32_t> found_literals_;  // what the gate's scan found
  std::vector<uint32_t> message_found_;   // the same, of the message scanned before the masks
};

void SetBit(std::vector<uint64_t>& v, size_t base, size_t i) { v[base + i / 64] |= uint64_t{1} << (i % 64); }

void ScaledIndex::Build(const std::vector<PreparedRule>& rules, AtomCache& atoms) {
  const size_t n = rules.size();
  words_ = (n + 63) / 64;
  epoch_ = 0;
  const std::vector<uint64_t> zero(words_, 0);
  old_ = zero;
  found_ = zero;
  any_walk_ = any_old_ = false;

  // Facility and severity: one mask per slot, equal masks stored once.
  slot_of_.assign(kFacilities * kSeverities, 0);
  slot_pool_.clear();
  {
    std::vector<std::vector<uint64_t>> slots(kFacilities * kSeverities, zero);
    for (size_t i = 0; i < n; ++i) {
      const Selectors& s = rules[i].selectors;
      if (s.facility < 0 || s.facility >= kFacilities) continue;
      for (int32_t sev = 0; sev < kSeverities; ++sev) {
        if (s.Lists(sev)) slots[s.facility * kSeverities + sev][i / 64] |= uint64_t{1} << (i % 64);
      }
    }
    std::map<std::vector<uint64_t>, uint32_t> seen;
    for (size_t k = 0; k < slots.size(); ++k) {
      auto [it, fresh] = seen.try_emplace(slots[k], static_cast<uint32_t>(seen.size()));
      if (fresh) slot_pool_.insert(slot_pool_.end(), slots[k].begin(), slots[k].end());
      slot_of_[k] = it->second;
    }
  }

  // Windows: a rule takes a line whose age is at most its window.
  windows_.clear();
  for (const PreparedRule& p : rules) windows_.push_back(p.window_ns);
  std::sort(windows_.begin(), windows_.end());
  windows_.erase(std::unique(windows_.begin(), windows_.end()), windows_.end());
  window_masks_.assign(windows_.size() * words_, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t upto =
        static_cast<size_t>(std::upper_bound(windows_.begin(), windows_.end(), rules[i].window_ns) - windows_.begin());
    for (size_t k = 0; k < upto; ++k) SetBit(window_masks_, k * words_, i);
  }

  // Sources, compared byte for byte.
  source_of_.clear();
  source_pool_.clear();
  no_source_ = zero;
  for (size_t i = 0; i < n; ++i) {
    const std::string& src = rules[i].selectors.rule->EventDetails.Source;
    if (src.empty()) SetBit(no_source_, 0, i);
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& src = rules[i].selectors.rule->EventDetails.Source;
    if (src.empty()) continue;
    auto [it, fresh] = source_of_.try_emplace(src, source_of_.size());
    if (fresh) source_pool_.insert(source_pool_.end(), no_source_.begin(), no_source_.end());
    SetBit(source_pool_, it->second * words_, i);
  }

  never_ = zero;
  time_error_ = zero;
  any_time_error_ = false;
  for (size_t i = 0; i < n; ++i) {
    if (rules[i].time_error.empty()) continue;
    SetBit(time_error_, 0, i);
    any_time_error_ = true;
  }
  for (FieldSets& f : fields_) {
    f = FieldSets{};
    f.has = zero;
    f.hit = zero;
    f.gated = zero;
  }
  BuildSets(rules);
  BuildGates(rules, atoms);
  // A rule whose filter on another field fails for every line is never
  // reached: left out of the slots once here rather than for every line.
  for (size_t k = 0; k < slot_pool_.size(); ++k) slot_pool_[k] &= ~never_[k % words_];
  old_dirty_ = false;
  // A slot whose every rule needs a literal in the message: a line of it
  // whose message holds none of its facility's literals reaches no rule,
  // whatever its age or source, and one scan tells.
  const size_t slots = words_ == 0 ? 0 : slot_pool_.size() / words_;
  gate_decides_.assign(std::max<size_t>(slots, 1), 0);  // a rule set of none has one slot mask
  const std::vector<uint64_t>& gated = fields_[kMessageField].gated;
  for (size_t k = 0; k < slots && !any_time_error_; ++k) {
    bool any = false, all = true;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t m = slot_pool_[k * words_ + w];
      any |= m != 0;
      all &= (m & ~gated[w]) == 0;
    }
    gate_decides_[k] = any && all;
  }
}

void ScaledIndex::BuildSets(const std::vector<PreparedRule>& rules) {
  // Positive expressions on the source and the message go into sets;
  // filters on any other field test the empty text, the same for every
  // line, so they are judged once here.
  const size_t n = rules.size();
  refs_.assign(n, {});
  int program[kTextFields] = {};
  struct Pending {
    int field;
    int32_t facility;
    uint32_t rule, filter;
    const re2::RE2* pos;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < n; ++i) {
    const auto& filters = rules[i].selectors.rule->Filters;
    refs_[i].resize(filters.size());
    for (size_t j = 0; j < filters.size(); ++j) {
      const model::Filter& f = filters[j];
      const re2::RE2* pos = f.PositiveMatch ? f.PositiveMatch->Compiled.get() : nullptr;
      const re2::RE2* neg = f.NegativeMatch ? f.NegativeMatch->Compiled.get() : nullptr;
      const FilterField field = FieldOf(f);
      if (field == kOtherField) {
        if ((pos && !re2::RE2::PartialMatch("", *pos)) || (neg && re2::RE2::PartialMatch("", *neg)))
          SetBit(never_, 0, i);
        continue;
      }
      const int32_t facility = rules[i].selectors.facility;
      if (!pos || facility < 0 || facility >= kFacilities) continue;  // such a rule is never reached
      pending.push_back({field, facility, static_cast<uint32_t>(i), static_cast<uint32_t>(j), pos});
    }
  }
  // The expressions of one facility's rules together: a line then runs the
  // sets of its facility only, each a small share of the expressions.
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return a.field != b.field ? a.field < b.field : a.facility < b.facility;
  });
  const std::vector<uint64_t> zero(words_, 0);
  int32_t chunk_facility = -1;
  for (const Pending& e : pending) {
    FieldSets& fs = fields_[e.field];
    // A chunk holds expressions of the same options only.
    const size_t id = fs.rule_of.size();
    const int size = e.pos->ProgramSize();
    if (fs.chunks.empty() || e.facility != chunk_facility || id - fs.first.back() == kChunk ||
        program[e.field] + size > kChunkProgram ||
        !SameMatching(e.pos->options(), fs.chunks.back().exprs.front()->options())) {
      fs.first.push_back(id);
      fs.chunks.emplace_back().rules = zero;
      program[e.field] = 0;
      chunk_facility = e.facility;
      auto& range = fs.of_facility[static_cast<size_t>(e.facility)];
      if (range.first == range.second) range.first = static_cast<uint32_t>(fs.chunks.size() - 1);
      range.second = static_cast<uint32_t>(fs.chunks.size());
    }
    program[e.field] += size;
    Chunk& chunk = fs.chunks.back();
    chunk.exprs.push_back(e.pos);
    SetBit(chunk.rules, 0, e.rule);
    fs.chunk_of.push_back(static_cast<uint32_t>(fs.chunks.size() - 1));
    fs.rule_of.push_back(e.rule);
    refs_[e.rule][e.filter].id = static_cast<int32_t>(id);
  }
  for (FieldSets& fs : fields_) {
    fs.stamp.assign(fs.rule_of.size(), 0);
    // Every positive expression of a rule on this field has a set id, so
    // every rule with one counts as in the sets (until its chunk fails).
    for (size_t i = 0; i < n; ++i) {
      const auto& filters = rules[i].selectors.rule->Filters;
      for (size_t j = 0; j < filters.size(); ++j) {
        if (refs_[i][j].id >= 0 && &fields_[FieldOf(filters[j])] == &fs) SetBit(fs.has, 0, i);
      }
    }
  }
}

void ScaledIndex::CompileChunk(FieldSets& fs, Chunk& chunk) {
  re2::RE2::Options opts = chunk.exprs.front()->options();
  opts.set_log_errors(false);
  opts.set_max_mem(kSetMaxMem);
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  bool ok = true;
  for (size_t k = 0; k < chunk.exprs.size() && ok; ++k) ok = set->Add(chunk.exprs[k]->pattern(), nullptr) == int(k);
  if (ok && set->Compile()) {
    chunk.set = std::move(set);
    return;
  }
  // Walked, and searched on their own, from now on.
  chunk.failed = true;
  for (size_t w = 0; w < words_; ++w) fs.has[w] &= ~chunk.rules[w];
}

void ScaledIndex::BuildGates(const std::vector<PreparedRule>& rules, AtomCache& atoms) {
  const size_t n = rules.size();
  // Per field and facility: each literal with the rules it gates.
  std::map<std::string, std::vector<uint32_t>> literals[kTextFields][kFacilities];
  for (size_t i = 0; i < n; ++i) {
    const int32_t facility = rules[i].selectors.facility;
    if (facility < 0 || facility >= kFacilities) continue;  // never reached
    bool gated[kTextFields] = {};
    for (const model::Filter& f : rules[i].selectors.rule->Filters) {
      const FilterField field = FieldOf(f);
      if (field == kOtherField || gated[field] || !f.PositiveMatch || !f.PositiveMatch->Compiled) continue;
      const Atoms needed = atoms.Of(*f.PositiveMatch->Compiled);
      if (!needed) continue;
      // One expression per field is gate enough: any of them that cannot
      // match turns the rule down.
      gated[field] = true;
      SetBit(fields_[field].gated, 0, i);
      for (const std::string& atom : *needed) {
        auto& owners = literals[field][facility][atom];
        if (owners.empty() || owners.back() != i) owners.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  for (int field = 0; field < kTextFields; ++field) {
    FieldSets& fs = fields_[field];
    fs.gate_of.fill(-1);
    for (int32_t facility = 0; facility < kFacilities; ++facility) {
      auto& of = literals[field][facility];
      if (of.empty()) continue;
      Gate gate;
      std::vector<std::string> texts;
      for (auto& [atom, owners] : of) {
        texts.push_back(atom);
        gate.first.push_back(static_cast<uint32_t>(gate.rules.size()));
        gate.rules.insert(gate.rules.end(), owners.begin(), owners.end());
      }
      gate.first.push_back(static_cast<uint32_t>(gate.rules.size()));
      gate.scan = LiteralScan(std::move(texts));
      fs.gate_of[static_cast<size_t>(facility)] = static_cast<int32_t>(fs.gates.size());
      fs.gates.push_back(std::move(gate));
    }
    fs.in_use = !fs.chunks.empty() || !fs.gates.empty();
  }
}

void ScaledIndex::ApplyGate(FieldSets& fs, int32_t facility, std::string_view raw, uint64_t* walk, bool scanned,
                            bool ascii) {
  const int32_t g = fs.gate_of[static_cast<size_t>(facility)];
  if (g < 0) return;
  bool any = false;
  for (size_t w = 0; w < words_ && !any; ++w) any = ((walk[w] | old_[w]) & fs.gated[w]) != 0;
  if (!any) return;
  const Gate& gate = fs.gates[static_cast<size_t>(g)];
  // A text with a byte outside ASCII is left to the expressions' own
  // searches: the atoms are lower case in RE2's Unicode sense.
  if (!(scanned ? ascii : gate.scan.Scan(raw, found_literals_))) return;
  const std::vector<uint32_t>& found_literals = scanned ? message_found_ : found_literals_;
  // found_ is all zero between lines: set for the rules found here, and
  // cleared word by word after, rather than cleared whole for every line.
  for (uint32_t lit : found_literals) {
    for (uint32_t k = gate.first[lit]; k < gate.first[lit + 1]; ++k) SetBit(found_, 0, gate.rules[k]);
  }
  bool walk_left = false, old_left = false;
  for (size_t w = 0; w < words_; ++w) {
    const uint64_t keep = ~fs.gated[w] | found_[w];
    walk_left |= (walk[w] &= keep) != 0;
    old_left |= (old_[w] &= keep) != 0;
  }
  for (uint32_t lit : found_literals) {
    for (uint32_t k = gate.first[lit]; k < gate.first[lit + 1]; ++k) found_[gate.rules[k] / 64] = 0;
  }
  any_walk_ = walk_left;
  any_old_ = old_left;
}

bool ScaledIndex::RunField(FieldSets& fs, int32_t facility, std::string_view text, const uint64_t* pre) {
  std::fill(fs.hit.begin(), fs.hit.end(), 0);
  thread_local std::vector<int> matched;
  const auto [begin, end] = fs.of_facility[static_cast<size_t>(facility)];
  for (size_t k = begin; k < end; ++k) {
    Chunk& chunk = fs.chunks[k];
    if (chunk.failed) continue;
    bool wanted = false;
    for (size_t w = 0; w < words_ && !wanted; ++w) wanted = (pre[w] & chunk.rules[w]) != 0;
    if (!wanted) continue;
    if (!chunk.set) {
      CompileChunk(fs, chunk);
      if (chunk.failed) continue;
    }
    // Asked first without the list: that search allocates nothing and stops
    // at the first match, and most lines match nothing.
    re2::RE2::Set::ErrorInfo err{};
    matched.clear();
    const bool any = chunk.set->Match(text, nullptr, &err);
    if (!any && err.kind != re2::RE2::Set::kNoError) return false;
    if (any && !chunk.set->Match(text, &matched, &err)) return false;
    chunk.ran = epoch_;
    const size_t base = fs.first[k];
    for (int m : matched) {
      fs.stamp[base + static_cast<size_t>(m)] = epoch_;
      SetBit(fs.hit, 0, fs.rule_of[base + static_cast<size_t>(m)]);
    }
  }
  return true;
}

bool ScaledIndex::Walkable(Candidate& c, __int128 age, uint64_t* walk) {
  ++epoch_;
  any_walk_ = any_old_ = false;
  // A line's priority has at most three digits: its facility and severity
  // are always in range.
  if (c.facility >= 0 && c.facility < kFacilities && c.severity >= 0 && c.severity < kSeverities) {
    const uint32_t slot_id = slot_of_[static_cast<size_t>(c.facility * kSeverities + c.severity)];
    bool message_scanned = false, message_ascii = false;
    if (gate_decides_[slot_id]) {
      const FieldSets& fs = fields_[kMessageField];
      const Gate& gate = fs.gates[static_cast<size_t>(fs.gate_of[static_cast<size_t>(c.facility)])];
      message_ascii = gate.scan.Scan(c.message_text.Raw(), message_found_);
      if (message_ascii && message_found_.empty()) return true;
      message_scanned = true;
    }
    const uint64_t* slot = Mask(slot_pool_, slot_id);
    // Most rule sets have one window (all rules alike): no search then.
    const size_t k = windows_.size() == 1
                         ? (age > windows_[0] ? 1 : 0)
                         : static_cast<size_t>(std::lower_bound(windows_.begin(), windows_.end(), age,
                                                                [](int64_t w, __int128 a) { return w < a; }) -
                                               windows_.begin());
    const bool in_some = k < windows_.size();
    const bool old_some = TooOldForSome(age);
    const uint64_t* window = in_some ? Mask(window_masks_, k) : nullptr;
    bool walk_any = false, old_any = false;
    // The slot masks leave out the rules that never pass (never_), and with
    // no rule naming a source every rule takes any source: most rule sets
    // then need the slot and the window only, and the age most often fits
    // every window (old_ stays all zero, as the last line left it).
    const uint64_t* source = nullptr;
    if (!source_of_.empty()) {
      auto src = source_of_.find(c.source);
      source = src != source_of_.end() ? Mask(source_pool_, src->second) : no_source_.data();
    }
    if (!old_some && !old_dirty_) {
      if (source) {
        for (size_t w = 0; w < words_; ++w) walk_any |= (walk[w] = slot[w] & source[w] & window[w]) != 0;
      } else {
        for (size_t w = 0; w < words_; ++w) walk_any |= (walk[w] = slot[w] & window[w]) != 0;
      }
    } else {
      for (size_t w = 0; w < words_; ++w) {
        const uint64_t base = source ? slot[w] & source[w] : slot[w];
        const uint64_t fits = window ? window[w] : 0;
        walk_any |= (walk[w] = base & fits) != 0;
        old_any |= (old_[w] = old_some ? base & ~fits : 0) != 0;
      }
      old_dirty_ = old_any;
    }
    any_walk_ = walk_any;
    any_old_ = old_any;
    // The source's first: it is the shorter text.
    for (int field : {kSourceField, kMessageField}) {
      if (!any_walk_ && !any_old_) break;
      FieldSets& fs = fields_[field];
      if (!fs.in_use) continue;
      DeliveredText& text = field == kSourceField ? c.source_text : c.message_text;
      const bool scanned = field == kMessageField && message_scanned;
      ApplyGate(fs, c.facility, text.Raw(), walk, scanned, message_ascii);
      const auto [begin, end] = fs.of_facility[static_cast<size_t>(c.facility)];
      if (!any_walk_ || begin == end) continue;
      // A few expressions are searched faster on their own (a literal's
      // search skips ahead with memchr; a set's DFA reads every byte).
      size_t wanted = 0;
      for (size_t w = 0; w < words_ && wanted <= kSearchAlone; ++w)
        if (const uint64_t x = walk[w] & fs.has[w]) wanted += (x & (x - 1)) != 0 ? 2 : 1;
      if (wanted <= kSearchAlone) continue;
      if (!RunField(fs, c.facility, text.Get(), walk)) return false;
      bool left = false;
      for (size_t w = 0; w < words_; ++w) left |= (walk[w] &= ~fs.has[w] | fs.hit[w]) != 0;
      any_walk_ = left;
    }
  } else {
    std::fill(walk, walk + words_, 0);
  }
  if (any_time_error_) {
    for (size_t w = 0; w < words_; ++w) walk[w] |= time_error_[w];
    any_walk_ = true;
  }
  return true;
}

MatchOutcome ScaledIndex::FiltersPass(size_t i, const std::vector<model::Filter>& filters, Candidate& c) const {
  const std::vector<FilterRef>& refs = refs_[i];
  return FiltersPassWith(filters, c, [&](size_t j, const model::Filter& f, std::string_view text) {
    // A set id is given to expressions on the source and the message only.
    if (const int32_t id = refs[j].id; id >= 0) {
      const FieldSets& fs = fields_[FieldOf(f)];
      if (fs.chunks[fs.chunk_of[static_cast<size_t>(id)]].ran == epoch_)
        return fs.stamp[static_cast<size_t>(id)] == epoch_;
    }
    return re2::RE2::PartialMatch(text, *f.PositiveMatch->Compiled);
  });
}

// True when rule `p` has a positive expression on the source or the message.
bool SearchesText(const PreparedRule& p) {
  for (const model::Filter& f : p.selectors.rule->Filters) {
    if (FieldOf(f) != kOtherField && f.PositiveMatch && f.PositiveMatch->Compiled) return true;
  }
  return false;
}

// Whether the rules are walked through ScaledIndex rather than RuleIndex
// (each filter searched on its own). RuleIndex costs less a line while a
// line can reach few rules that search its texts: a set's pass reads every
// byte of a text, where one literal's search skips ahead with memchr.
bool WantScaled(const std::vector<PreparedRule>& rules, const RuleIndex& index) {
  if (rules.size() > 64) return true;
  uint64_t searching = 0;
  for (size_t i = 0; i < rules.size(); ++i)
    if (SearchesText(rules[i])) searching |= uint64_t{1} << i;
  return index.MostReached(searching) > 2;
}

std::atomic<bool> indexing_enabled{true};

// The literal gate of a rule walked through RuleIndex: its first positive
// expression on the source or the message that needs literals (the same
// atoms as ScaledIndex's gate), looked for in that filter's text before
// the expression's own search.
struct SmallGate {
  int32_t filter = -1;  // that filter's place in the rule's list; -1: no gate
  LiteralScan scan;
};

struct RuleCache {
  uint64_t generation = std::numeric_limits<uint64_t>::max();
  model::ConfigStore::Snapshot snapshot;
  uint64_t stats_id = 0;               // the Counters the slots belong to; 0 before the first build
  std::vector<PreparedRule> rules;     // the "syslog" rules, in list order
  RuleIndex index;                     // built from rules
  bool scaled = false;                 // walk through `scaled` rather than `index`
  ScaledIndex scaled_index;            // built from rules when `scaled`
  AtomCache atoms;                     // the literals of the rules' expressions
  std::vector<SmallGate> small_gates;  // per rule, when walked through `index`
  bool indexing = true;                // what indexing_enabled said at the build
};

// The generation numbers are unique across stores, so one cache per thread
// serves whichever run's store the thread reads.
RuleCache& CurrentRules(const model::ConfigStore& store, model::Counters& stats) {
  thread_local RuleCache cache;
  const uint64_t gen = store.Generation();
  const uint64_t stats_id = stats.Id();
  const bool indexing = indexing_enabled.load(std::memory_order_relaxed);
  if (gen == cache.generation && cache.snapshot && cache.stats_id == stats_id && cache.indexing == indexing)
    return cache;
  cache.indexing = indexing;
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
      p.selected = stats.SelectedSlot(rule.OriginID);
      cache.rules.push_back(std::move(p));
    }
  }
  cache.index.Build(cache.rules);
  cache.scaled = indexing && WantScaled(cache.rules, cache.index);
  cache.small_gates.clear();
  if (indexing) {
    cache.atoms.BeginRebuild();
    if (cache.scaled) {
      cache.scaled_index.Build(cache.rules, cache.atoms);
    } else {
      cache.small_gates.resize(cache.rules.size());
      for (size_t i = 0; i < cache.rules.size(); ++i) {
        const auto& filters = cache.rules[i].selectors.rule->Filters;
        for (size_t j = 0; j < filters.size(); ++j) {
          const model::Filter& f = filters[j];
          if (FieldOf(f) == kOtherField || !f.PositiveMatch || !f.PositiveMatch->Compiled) continue;
          if (Atoms atoms = cache.atoms.Of(*f.PositiveMatch->Compiled)) {
            cache.small_gates[i].filter = static_cast<int32_t>(j);
            cache.small_gates[i].scan = LiteralScan(std::move(*atoms));
            break;
          }
        }
      }
    }
    cache.atoms.EndRebuild();
  }
  return cache;
}

// One prepared rule against one line whose record is `age` old at the
// start: the time window, then the selectors.
[[gnu::always_inline]] inline MatchOutcome FirstFailingStep(const PreparedRule& p, Candidate& c, __int128 age) {
  if (age > p.window_ns) return {MatchStep::kFetchWindow};
  return FirstFailingSelector(p.selectors, c);
}

// `too_old` is set when the rule turned the line down for its fetch window
// and would have selected it at any age. `filters` judges the rule's
// filters (FiltersPassOn, or the same behind a literal gate).
template <typename FiltersJudge>
bool SelectsWith(const std::string& tx, const PreparedRule& p, Candidate& c, __int128 age, logger::Log& log,
                 bool& too_old, FiltersJudge&& filters) {
  if (!p.time_error.empty()) log.Error(tx, p.time_error, "error parsing time");
  if (age > p.window_ns) {
    if (!too_old) too_old = FirstFailingSelectorWith(p.selectors, c, filters).Selected();
    return false;
  }
  return FirstFailingSelectorWith(p.selectors, c, filters).Selected();
}

bool Selects(const std::string& tx, const PreparedRule& p, Candidate& c, __int128 age, logger::Log& log,
             bool& too_old) {
  return SelectsWith(tx, p, c, age, log, too_old, FiltersPassOn);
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

namespace {

// The count of a line that the indexed walk left unselected. The index leaves
// out the rules whose window turned the line down, so those it could not
// rule out otherwise (Old()) are asked here: the line counts as outside the
// fetch window only when one of them would have selected it at any age,
// else as selected by no rule.
void countUnselected(const RuleCache& rules, Candidate& cand, model::Counters& stats) {
  bool too_old = false;
  const ScaledIndex& index = rules.scaled_index;
  const std::vector<uint64_t>& old = index.Old();
  for (size_t w = 0; w < old.size() && !too_old && index.AnyOld(); ++w) {
    for (uint64_t left = old[w]; left != 0 && !too_old; left &= left - 1) {
      const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(left));
      too_old = FirstFailingSelectorWith(rules.rules[i].selectors, cand,
                                         [&](const std::vector<model::Filter>& filters, Candidate& c) {
                                           return index.FiltersPass(i, filters, c);
                                         })
                    .Selected();
    }
  }
  (too_old ? stats.Reading.OutsideFetchWindow : stats.Reading.NoRule).Add();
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
  rec.Overwrite({.Hostname = parsed.hostname,
                 .Source = parsed.app_name,
                 .Channel = model::FacilityName(parsed.facility),
                 .Facility = parsed.facility,
                 .Severity = parsed.severity,
                 .Message = parsed.message,
                 .CreatedAt = parsed.timestamp,
                 .OriginID = origin_id});
}

eventlog::EventLogMessage RecordFromParse(const rfc5424::Record& parsed, std::string_view origin_id) {
  eventlog::EventLogMessage rec;
  FillFromParse(rec, parsed, origin_id);
  return rec;
}

void tailing(const entity::Run& run, std::string_view line, const utils::Time& start,
             const std::function<uint64_t()>* take_hold) {
  const std::string& tx = TxOf(run.Ctx);
  logger::Log& log = run.Log;
  entity::EventQueue& events = run.Channels.EventCh;
  model::Counters& stats = run.Stats;
  stats.Reading.LinesRead.Add();
  // Kept from line to line: a parse that lets a line go on has written every
  // field read below (after a structured-data failure, the header's), and
  // clearing the record for each line cost more than parsing its timestamp.
  thread_local rfc5424::Record parsed;
  const auto res = rfc5424::Parse(line, parsed);
  if (!res.ok()) {
    log.Error(tx, res.error, "error parsing line: %s", line);
    if (res.HeaderOK()) {
      stats.Reading.StructuredDataFailures.Add();
    } else {
      stats.Reading.HeaderFailures.Add();
    }
  }
  if (!UsableAfterParse(res, parsed)) return;

  Candidate cand = CandidateOf(parsed);
  const __int128 age = AgeAt(cand.created, start);
  RuleCache& rules = CurrentRules(run.Config, stats);
  bool too_old = false;
  auto queue = [&](const PreparedRule& p) {
    if (p.selected) p.selected->Add();
    // Put gives up only when the run is cancelled (or the queue closed at
    // shutdown); the record then goes with the rest of the run.
    // Built in storage the delivery task gave back (PutBatchedFrom).
    thread_local eventlog::EventLogMessage record;
    FillFromParse(record, parsed, p.selectors.rule->OriginID);
    // A put the run's cancellation cut short keeps its hold: the line is
    // read again at the next start.
    record.Hold = take_hold ? (*take_hold)() : 0;
    events.PutBatchedFrom(record, run.Ctx.Token());
  };
  auto take = [&](const PreparedRule& p) {
    if (!Selects(tx, p, cand, age, log, too_old)) return false;
    queue(p);
    return true;
  };
  // A line no rule selected: too old only for a rule that would have
  // selected it at any age.
  auto countLeft = [&] { (too_old ? stats.Reading.OutsideFetchWindow : stats.Reading.NoRule).Add(); };
  if (rules.scaled) {
    ScaledIndex& index = rules.scaled_index;
    thread_local std::vector<uint64_t> walk;
    if (walk.size() != index.Words()) walk.resize(index.Words());
    if (index.Walkable(cand, age, walk.data())) {
      if (!index.AnyWalkable() && !index.AnyOld()) {  // most lines: no rule left to ask
        stats.Reading.NoRule.Add();
        return;
      }
      for (size_t w = 0; w < walk.size() && index.AnyWalkable(); ++w) {
        for (uint64_t left = walk[w]; left != 0; left &= left - 1) {
          const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(left));
          const PreparedRule& p = rules.rules[i];
          if (!p.time_error.empty()) log.Error(tx, p.time_error, "error parsing time");
          if (age > p.window_ns) continue;
          const MatchOutcome o =
              FirstFailingSelectorWith(p.selectors, cand, [&](const std::vector<model::Filter>& filters, Candidate& c) {
                return index.FiltersPass(i, filters, c);
              });
          if (o.Selected()) {
            queue(p);
            return;
          }
        }
      }
      countUnselected(rules, cand, stats);
      return;
    }
    // A set ran out of memory on this text: the walk over every rule below.
  } else if (rules.indexing) {
    if (const std::optional<uint64_t> reach = rules.index.Reach(cand.facility, cand.severity)) {
      thread_local std::vector<uint32_t> found;
      for (uint64_t left = *reach; left != 0; left &= left - 1) {
        const size_t i = static_cast<size_t>(std::countr_zero(left));
        const PreparedRule& p = rules.rules[i];
        const SmallGate& gate = rules.small_gates[i];
        // Looked for in the text as the line has it: a plain ASCII text is
        // the text delivered, and one outside ASCII leaves the scan unsure
        // (the search decides). The rule's filters then need not be judged.
        auto gated = [&](const std::vector<model::Filter>& filters, Candidate& c) {
          const model::Filter& f = filters[static_cast<size_t>(gate.filter)];
          const std::string_view raw = FieldOf(f) == kSourceField ? c.source_text.Raw() : c.message_text.Raw();
          if (gate.scan.Scan(raw, found) && found.empty())
            return MatchOutcome{MatchStep::kFilter, static_cast<uint32_t>(gate.filter), true};
          return FiltersPassOn(filters, c);
        };
        if (gate.filter < 0 ? Selects(tx, p, cand, age, log, too_old)
                            : SelectsWith(tx, p, cand, age, log, too_old, gated)) {
          queue(p);
          return;
        }
      }
      countLeft();
      return;
    }
  }
  for (const PreparedRule& p : rules.rules) {
    if (take(p)) return;
  }
  countLeft();
}

void SetRuleIndexing(bool enabled) { indexing_enabled.store(enabled, std::memory_order_relaxed); }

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
