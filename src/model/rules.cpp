#include "src/model/rules.h"

#include "lib/utils/fileio.h"
#include "lib/utils/hash.h"
#include "src/model/config_table.h"

namespace twk::model {

// ---------------------------------------------------------------- identity

namespace {

bool SameExpression(const std::optional<Regexp>& a, const std::optional<Regexp>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->Pattern == b->Pattern;
}

}  // namespace

bool findFilters(const std::vector<Filter>& a, const std::vector<Filter>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Field != b[i].Field) return false;
    if (!SameExpression(a[i].PositiveMatch, b[i].PositiveMatch)) return false;
    if (!SameExpression(a[i].NegativeMatch, b[i].NegativeMatch)) return false;
  }
  return true;
}

bool findFull(const Rule& a, const Rule& b) {
  const EventDetails& x = a.EventDetails;
  const EventDetails& y = b.EventDetails;
  return a.RuleID == b.RuleID && a.Collector == b.Collector && a.Description == b.Description &&
         a.OriginID == b.OriginID && x.Facility == y.Facility && x.Source == y.Source && x.FetchTime == y.FetchTime &&
         x.EventIDs == y.EventIDs && x.Severity == y.Severity && findFilters(a.Filters, b.Filters);
}

uint64_t IdentityHash(const Rule& r) {
  uint64_t h = 0;
  auto text = [&h](std::string_view s) { h = utils::HashText(s, h); };
  auto number = [&text](int64_t v) { text(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); };
  auto expression = [&](const std::optional<Regexp>& e) {
    number(e.has_value());
    if (e) text(e->Pattern);
  };
  const EventDetails& d = r.EventDetails;
  number(r.RuleID);
  text(r.Collector);
  text(r.Description);
  text(r.OriginID);
  number(d.Facility);
  text(d.Source);
  text(d.FetchTime);
  // Each list's length first: where one list ends and the next begins.
  number(static_cast<int64_t>(d.EventIDs.size()));
  for (const std::string& id : d.EventIDs) text(id);
  number(static_cast<int64_t>(d.Severity.size()));
  for (int32_t sev : d.Severity) number(sev);
  number(static_cast<int64_t>(r.Filters.size()));
  for (const Filter& f : r.Filters) {
    text(f.Field);
    expression(f.PositiveMatch);
    expression(f.NegativeMatch);
  }
  return h;
}

std::pair<bool, int> FindRule(const EventLogPluginConfig& cfg, const Rule& rule) {
  for (size_t i = 0; i < cfg.Rules.size(); ++i) {
    if (findFull(cfg.Rules[i], rule)) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

// ---------------------------------------------------------------- encoding

json::Value ConfigToJSON(const EventLogPluginConfig& c) { return RecordToJSON(ConfigKeys(), &c); }

std::string EncodeConfigFile(const EventLogPluginConfig& value) {
  json::EncodeOptions opts;
  opts.prefix = "  ";
  opts.indent = " ";
  return json::Encode(ConfigToJSON(value), opts);
}

Error writeToFile(const EventLogPluginConfig& value, const std::string& path) {
  return utils::ReplaceFile(path, EncodeConfigFile(value), utils::FileMode::KeepOr(0644));
}

// ---------------------------------------------------------------- edits

namespace {

// Copies the record in force, lets `edit` change the copy, writes the copy
// to the file, and publishes it only once it is on disk: an edit that fails
// (or whose write fails) leaves the rules in force and the file as they were,
// so the agent can simply retry it.
template <class Fn>
Error EditAndWrite(ConfigStore& store, const std::string& path, Fn&& edit) {
  return store.Edit([&](EventLogPluginConfig& next) -> Error {
    RETURN_IF_ERROR(edit(next));
    return writeToFile(next, path);
  });
}

}  // namespace

Error AddRule(ConfigStore& store, const std::string& path, Rule rule) {
  return EditAndWrite(store, path, [&](EventLogPluginConfig& c) -> Error {
    if (FindRule(c, rule).first) return MakeError(std::string(kRuleAlreadyExist));
    c.Rules.push_back(std::move(rule));
    return {};
  });
}

Error DeleteRule(ConfigStore& store, const std::string& path, const Rule& rule) {
  return EditAndWrite(store, path, [&](EventLogPluginConfig& c) -> Error {
    auto [found, index] = FindRule(c, rule);
    if (!found) return MakeError(std::string(kRuleDoesNotExist));
    c.Rules.erase(c.Rules.begin() + index);
    return {};
  });
}

}  // namespace twk::model
