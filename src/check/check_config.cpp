#include "src/check/check_config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>

#include "lib/runtime/logger/level.h"
#include "lib/utils/utils.h"
#include "src/check/json_position.h"
#include "src/model/config.h"
#include "src/model/config_table.h"
#include "src/model/rules.h"
#include "src/services/rsyslog.h"

namespace twk::check {

namespace {

// A priority has at most three digits, so no line has a facility above 999 / 8.
constexpr int32_t kHighestFacility = 999 / 8;
constexpr int32_t kHighestSeverity = 7;

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The nearest key of the same record, when one is near enough to be a typo.
const model::ConfigKey* NearestKey(const model::KeyRecord& table, std::string_view key) {
  const std::string k = Lower(key);
  const model::ConfigKey* best = nullptr;
  size_t best_d = 0;
  for (const model::ConfigKey& c : table.keys) {
    const size_t d = EditDistance(k, Lower(c.json));
    if (!best || d < best_d) {
      best = &c;
      best_d = d;
    }
  }
  const size_t limit = std::max<size_t>(1, std::min<size_t>(3, k.size() / 3));
  return best && best_d <= limit ? best : nullptr;
}

// Where below `table` a key of that name lives ("eventDetails",
// "filters[]"), for a key written one level too high; empty when nowhere.
std::string NestedHome(const model::KeyRecord& table, std::string_view key) {
  for (const model::ConfigKey& c : table.keys) {
    if (!c.record) continue;
    const std::string here = std::string(c.json) + (c.type == model::KeyType::kList ? "[]" : "");
    if (c.record->Find(key)) return here;
    if (std::string deeper = NestedHome(*c.record, key); !deeper.empty()) return here + "." + deeper;
  }
  return {};
}

std::string RuleName(const model::Rule& r, size_t i) {
  std::string s = "rules[" + std::to_string(i) + "]";
  std::string ids;
  if (r.RuleID != 0) ids = "ruleID " + std::to_string(r.RuleID);
  if (!r.OriginID.empty()) ids += (ids.empty() ? "" : ", ") + std::string("originID ") + Quoted(r.OriginID);
  return ids.empty() ? s : s + " (" + ids + ")";
}

// The places of the decoded values, by path; a later duplicate key wins,
// as it does in the record. A large file has millions of places: they stay
// in the report's own list, found through a sorted index of their paths'
// hashes, rather than in a map of their own that would allocate (and free)
// a node for each.
class Places {
 public:
  Places(std::vector<model::DecodeReport::Place>&& values, const OffsetMap& offsets)
      : offsets_(offsets), values_(std::move(values)) {
    index_.reserve(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) index_.emplace_back(Hash(values_[i].path), i);
    std::sort(index_.begin(), index_.end());
  }
  std::optional<size_t> Of(const std::string& path) const {
    const model::DecodeReport::Place* p = Find(path);
    if (!p) return std::nullopt;
    return offsets_.Original(p->offset);
  }
  // The first of the paths that has a place.
  std::optional<size_t> First(std::initializer_list<std::string> paths) const {
    for (const auto& p : paths)
      if (auto o = Of(p)) return o;
    return std::nullopt;
  }
  bool Has(const std::string& path) const { return Find(path) != nullptr; }

 private:
  static size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  // The last place noted under `path`.
  const model::DecodeReport::Place* Find(std::string_view path) const {
    const size_t h = Hash(path);
    auto it = std::upper_bound(index_.begin(), index_.end(), std::pair{h, std::numeric_limits<size_t>::max()});
    while (it != index_.begin()) {
      --it;
      if (it->first != h) break;
      if (values_[it->second].path == path) return &values_[it->second];
    }
    return nullptr;
  }

  const OffsetMap& offsets_;
  std::vector<model::DecodeReport::Place> values_;
  std::vector<std::pair<size_t, size_t>> index_;  // (hash of the path, index in values_), ascending
};

class Checker {
 public:
  Checker(ConfigCheck& out, const OffsetMap& offsets) : c_(out), offsets_(offsets) {}

  void Error(std::optional<size_t> at, std::string msg) {
    c_.findings.push_back({Finding::kError, at, std::move(msg)});
  }
  void Warn(std::optional<size_t> at, std::string msg) {
    c_.findings.push_back({Finding::kWarning, at, std::move(msg)});
  }

  void Environment() {
    const std::vector<twk::Error> bad = model::EnvironmentErrors();
    for (size_t i = 0; i < bad.size(); ++i) {
      Error(std::nullopt, "environment " + bad[i].Text() +
                              (i == 0 ? " (the plugin logs \"Reading env variables failed\" and reads no variable "
                                        "after this one)"
                                      : ""));
    }
  }

  void UnknownKeys(const model::DecodeReport& report) {
    for (const auto& u : report.unknown_keys) {
      std::string msg = Quoted(u.key) + ": unknown key";
      if (u.table) {
        if (const model::ConfigKey* near = NearestKey(*u.table, u.key)) {
          msg += ", did you mean " + Quoted(near->json) + "?";
        } else if (std::string home = NestedHome(*u.table, u.key); !home.empty()) {
          msg += ", it belongs in " + Quoted(home);
        }
      }
      msg += " (at " + u.path + "; the plugin ignores it)";
      Warn(offsets_.Original(u.key_offset), std::move(msg));
    }
  }

  void DecodeProblems(const model::DecodeReport& report, const model::EventLogPluginConfig& cfg) {
    for (const auto& p : report.problems) {
      std::string msg = p.path.empty() ? p.message : p.path + ": " + p.message;
      // A pattern that does not compile: say which rule and filter.
      if (p.path.ends_with("Match")) {
        size_t r = 0, f = 0;
        if (std::sscanf(p.path.c_str(), "rules[%zu].filters[%zu]", &r, &f) == 2 && r < cfg.Rules.size() &&
            f < cfg.Rules[r].Filters.size()) {
          msg = p.path + ": " + RuleName(cfg.Rules[r], r) + ", filter on field " +
                Quoted(cfg.Rules[r].Filters[f].Field) + ": " + p.message;
        }
      }
      Error(offsets_.Original(p.offset), std::move(msg));
    }
  }

  void Record(const model::EventLogPluginConfig& cfg, const Places& at) {
    if (!cfg.ShutdownTimeout.empty()) {
      if (auto d = utils::ParseDuration(cfg.ShutdownTimeout); !d) {
        Error(at.Of("shutdownTimeout"), "shutdownTimeout " + Quoted(cfg.ShutdownTimeout) + " is not a duration (" +
                                            d.error().Text() + "): a shutdown request would wait without a limit" +
                                            FromEnvironment(at, "shutdownTimeout", "TWK_SHUTDOWNTIMEOUT"));
      }
    }
    if (cfg.RSyslogFilePath.empty()) {
      Warn(std::nullopt,
           "no rSyslogFilePath: the plugin has no file to follow and writes no rsyslog or logrotate file");
    } else if (twk::Error e = services::CheckOutputPath(cfg.RSyslogFilePath)) {
      // The refusal names the path; say where it came from when not the file.
      Warn(at.Of("rSyslogFilePath"), e.Text() + FromEnvironment(at, "rSyslogFilePath", "TWK_RSYSLOGFILEPATH"));
    }
    LogLevel(at);
    const std::vector<std::optional<size_t>> first_same = FirstSameRules(cfg.Rules);
    for (size_t i = 0; i < cfg.Rules.size(); ++i) Rule(cfg, i, at, first_same[i]);
  }

 private:
  static std::string FromEnvironment(const Places& at, const std::string& path, const char* var) {
    if (at.Has(path) || std::getenv(var) == nullptr) return {};
    return std::string(" (from ") + var + ")";
  }

  // For each rule, the first rule before it that is the same rule. Only
  // rules of equal IdentityHash are compared.
  static std::vector<std::optional<size_t>> FirstSameRules(const std::vector<model::Rule>& rules) {
    std::vector<std::pair<uint64_t, size_t>> by_hash;  // (IdentityHash, index), ascending
    by_hash.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) by_hash.emplace_back(model::IdentityHash(rules[i]), i);
    std::sort(by_hash.begin(), by_hash.end());
    std::vector<std::optional<size_t>> first(rules.size());
    for (size_t g = 0; g < by_hash.size();) {
      size_t end = g + 1;
      while (end < by_hash.size() && by_hash[end].first == by_hash[g].first) ++end;
      for (size_t k = g + 1; k < end; ++k) {
        for (size_t m = g; m < k; ++m) {
          if (model::findFull(rules[by_hash[m].second], rules[by_hash[k].second])) {
            first[by_hash[k].second] = by_hash[m].second;
            break;
          }
        }
      }
      g = end;
    }
    return first;
  }

  // The loader reads a "logLevel" that names no level as INFO without a
  // word; say so. Null is no level at all, which is INFO too, on purpose.
  void LogLevel(const Places& at) {
    const std::optional<size_t> place = at.Of("logLevel");
    if (!place || *place >= c_.text.size()) return;
    const std::string token = RawToken(c_.text, *place);
    if (token == "null") return;
    if (logger::NamedLevel(token)) return;
    Warn(place, "logLevel " + token + " is not a level (" + LevelNames() + "): the plugin logs at INFO");
  }

  // "OFF, FATAL, ... or TRACE": the names the loader knows.
  static std::string LevelNames() {
    std::string names;
    const size_t n = std::size(logger::kLevels);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) names += i + 1 == n ? " or " : ", ";
      std::string_view quoted = logger::kLevels[i].value;
      names += quoted.substr(1, quoted.size() - 2);
    }
    return names;
  }

  // The JSON value starting at `at`, as written; an object or a list as
  // "{...}" or "[...]".
  static std::string RawToken(std::string_view text, size_t at) {
    if (text[at] == '{') return "{...}";
    if (text[at] == '[') return "[...]";
    size_t end = at;
    if (text[at] == '"') {
      for (end = at + 1; end < text.size() && text[end] != '"'; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && std::string_view(",}] \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    }
    return std::string(text.substr(at, end - at));
  }

  // `same`: the first rule before this one that is the same rule.
  void Rule(const model::EventLogPluginConfig& cfg, size_t i, const Places& at, std::optional<size_t> same) {
    const model::Rule& r = cfg.Rules[i];
    const model::EventDetails& d = r.EventDetails;
    const std::string base = "rules[" + std::to_string(i) + "]";
    const std::string det = base + ".eventDetails";
    const std::string name = RuleName(r, i);
    const std::optional<size_t> rule_at = at.Of(base);

    if (r.Collector != "syslog") {
      Warn(at.First({base + ".collector", base}),
           name + ": collector " + Quoted(r.Collector) + " is not \"syslog\": the plugin never tries this rule");
    }
    if (!d.FetchTime.empty()) {
      if (auto dur = utils::ParseDuration(d.FetchTime); !dur) {
        Error(at.First({det + ".fetchTime", rule_at ? base : det}),
              name + ": fetchTime " + Quoted(d.FetchTime) + " is not a duration (" + dur.error().Text() +
                  "): the plugin logs \"error parsing time\" for every line it tests and uses a window of zero");
      }
    }
    // No "facility" key is facility 0, kernel messages: the plugin's own
    // write-back leaves a zero out, so its absence is no mistake.
    if (d.Facility < 0 || d.Facility > kHighestFacility) {
      Warn(at.Of(det + ".facility"), name + ": facility " + std::to_string(d.Facility) +
                                         " never occurs (facilities run from 0 to " + std::to_string(kHighestFacility) +
                                         "): the rule selects nothing");
    }
    if (d.Severity.empty()) {
      Warn(at.First({det + ".severity", det, base}), name + ": no severity listed: the rule selects nothing");
    } else {
      bool any = false;
      for (size_t k = 0; k < d.Severity.size(); ++k) {
        if (d.Severity[k] >= 0 && d.Severity[k] <= kHighestSeverity) {
          any = true;
          continue;
        }
        Warn(at.First({det + ".severity[" + std::to_string(k) + "]", det + ".severity"}),
             name + ": severity " + std::to_string(d.Severity[k]) + " never occurs (severities run from 0 to 7)" +
                 (k + 1 == d.Severity.size() && !any ? ": the rule selects nothing" : ""));
      }
    }
    for (size_t f = 0; f < r.Filters.size(); ++f) Filter(r, i, f, at);
    if (same) {
      Warn(rule_at, name + ": the same rule as rules[" + std::to_string(*same) +
                        "]: it never selects a line the first one does not, and a delete-rule request removes "
                        "only the first");
    }
  }

  // A filter on a field matching does not know tests the empty text.
  void Filter(const model::Rule& r, size_t i, size_t f, const Places& at) {
    const model::Filter& flt = r.Filters[f];
    if (flt.Field == "source" || flt.Field == "description") return;
    const std::string path = "rules[" + std::to_string(i) + "].filters[" + std::to_string(f) + "]";
    std::string msg = RuleName(r, i) + ": filter on field " + Quoted(flt.Field) +
                      ": only \"source\" and \"description\" are known, any other field is tested as the empty text";
    const bool never =
        (flt.PositiveMatch && flt.PositiveMatch->Compiled &&
         !re2::RE2::PartialMatch("", *flt.PositiveMatch->Compiled)) ||
        (flt.NegativeMatch && flt.NegativeMatch->Compiled && re2::RE2::PartialMatch("", *flt.NegativeMatch->Compiled));
    if (never) msg += ": the rule selects nothing";
    Warn(at.First({path + ".field", path}), std::move(msg));
  }

  ConfigCheck& c_;
  const OffsetMap& offsets_;
};

}  // namespace

size_t ConfigCheck::Count(Finding::Kind kind) const {
  return static_cast<size_t>(
      std::count_if(findings.begin(), findings.end(), [&](const Finding& f) { return f.kind == kind; }));
}

ConfigCheck CheckConfigFile(const std::string& path, logger::Log& log) {
  ConfigCheck out;
  out.path = path;
  // The plugin's own load decides whether the file loads.
  model::DecodeReport report;
  report.every_problem = true;
  auto loaded = model::ReadConfigFromJSON(path, log, &out.text, &report);
  out.loads = loaded.ok();
  const OffsetMap offsets(out.text);
  Checker check(out, offsets);
  check.Environment();

  model::EventLogPluginConfig cfg;
  bool decoded = true;
  if (loaded) {
    cfg = std::move(loaded).value();
  } else if (report.problems.empty() && report.unknown_keys.empty() && report.values.empty()) {
    // Nothing was decoded: the file could not be read or is not JSON.
    decoded = false;
    if (auto syntax = FindSyntaxError(out.text); syntax && !out.text.empty()) {
      check.Error(syntax->offset, "invalid JSON: " + syntax->reason);
    } else if (out.text.empty() && loaded.error().Text().rfind("invalid JSON", 0) == 0) {
      check.Error(std::nullopt, "the file is empty, not a JSON object");
    } else {
      check.Error(std::nullopt, loaded.error().Text());
    }
  } else {
    // What did decode, for the checks below: the same steps over the same
    // text, keeping the record the failed load throws away.
    [[maybe_unused]] twk::Error env = model::ApplyEnvironment(cfg);
    model::DecodeReport again;
    again.every_problem = true;  // past the failures, like the report above
    [[maybe_unused]] twk::Error decode = model::DecodeJSON(out.text, model::ConfigKeys(), &cfg, &again);
    model::ApplyBlankDefaults(cfg);
    if (report.problems.empty()) check.Error(std::nullopt, loaded.error().Text());
  }
  out.rules = cfg.Rules.size();

  const Places places(std::move(report.values), offsets);
  check.UnknownKeys(report);
  check.DecodeProblems(report, cfg);
  if (decoded) check.Record(cfg, places);

  std::stable_sort(out.findings.begin(), out.findings.end(), [](const Finding& a, const Finding& b) {
    if (a.offset.has_value() != b.offset.has_value()) return !a.offset.has_value();
    return a.offset.value_or(0) < b.offset.value_or(0);
  });
  return out;
}

void WriteFindings(const ConfigCheck& c, bool strict, std::ostream& out) {
  PositionCursor positions(c.text);  // findings come in file order: one pass for them all
  for (const Finding& f : c.findings) {
    out << c.path << ":";
    if (f.offset) {
      const LineColumn lc = positions.At(*f.offset);
      out << lc.line << ":" << lc.column << ":";
    }
    out << (f.kind == Finding::kError ? " error: " : " warning: ") << f.message << "\n";
  }
  const size_t errors = c.Count(Finding::kError);
  const size_t warnings = c.Count(Finding::kWarning);
  if (errors == 0 && (!strict || warnings == 0)) {
    out << c.path << ": ok, " << c.rules << (c.rules == 1 ? " rule" : " rules");
    if (warnings > 0) out << ", " << warnings << (warnings == 1 ? " warning" : " warnings");
    out << "\n";
  }
  out.flush();
}

int CheckConfigMain(const std::vector<std::string>& args, logger::Log& log, std::ostream& out, std::ostream& err) {
  bool strict = false;
  std::vector<std::string> files;
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--strict" || a == "-strict")) {
      strict = true;
    } else if (options && (a == "--help" || a == "-h")) {
      out << "usage: tarnwick --check-config " << kCheckConfigArgs << "\n   " << kCheckConfigUsage << "\n";
      return 0;
    } else if (options && a.size() > 1 && a[0] == '-') {
      err << "tarnwick --check-config: unknown option " << a << "\nusage: tarnwick --check-config " << kCheckConfigArgs
          << "\n";
      return 1;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) {
    err << "tarnwick --check-config: " << (files.empty() ? "no configuration file given" : "one file at a time")
        << "\nusage: tarnwick --check-config " << kCheckConfigArgs << "\n";
    return 1;
  }
  const ConfigCheck c = CheckConfigFile(files.front(), log);
  WriteFindings(c, strict, out);
  if (c.Count(Finding::kError) > 0) return 1;
  if (strict && c.Count(Finding::kWarning) > 0) return 1;
  return 0;
}

}  // namespace twk::check
