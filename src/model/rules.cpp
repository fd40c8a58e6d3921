#include "src/model/rules.h"

#include <algorithm>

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
  const json::EncodeOptions opts{.prefix = "  ", .indent = " "};
  const KeyRecord& table = ConfigKeys();
  const auto rules_key =
      std::find_if(table.keys.begin(), table.keys.end(), [](const ConfigKey& k) { return k.member == "Rules"; });
  if (value.Rules.empty() || rules_key == table.keys.end()) return json::Encode(ConfigToJSON(value), opts);

  // The rules are nearly all of the file, and as one JSON value of nested
  // members a thousand of them take three times the file's size, on the
  // request task while the running configuration is alive. So the record is
  // encoded with a mark in the place of its rules, and each rule is built
  // and encoded on its own, one indentation deeper than the list. The mark
  // is a control byte, which no encoded text can hold.
  constexpr char kMark = '\x01';
  const auto at = static_cast<size_t>(rules_key - table.keys.begin());
  const json::Value head = RecordToJSON(KeyRecord{table.name, table.keys.first(at)}, &value);
  const json::Value tail = RecordToJSON(KeyRecord{table.name, table.keys.subspan(at + 1)}, &value);
  json::Value::Object members = std::get<json::Value::Object>(head.variant());
  members.emplace_back(std::string(rules_key->json),
                       json::Value(json::Value::Array{json::Value(json::Value::Raw{std::string(1, kMark)})}));
  for (const auto& m : std::get<json::Value::Object>(tail.variant())) members.push_back(m);
  const std::string frame = json::Encode(json::Value(std::move(members)), opts);
  const size_t mark = frame.find(kMark);

  json::EncodeOptions element = opts;
  element.prefix = opts.prefix + opts.indent + opts.indent;
  const std::string between = ",\n" + element.prefix;
  std::string out;
  out.append(frame, 0, mark);
  for (size_t i = 0; i < value.Rules.size(); ++i) {
    if (i) out += between;
    const size_t before = out.size();
    json::Encode(out, RecordToJSON(*rules_key->record, &value.Rules[i]), element);
    // The first rule tells about how long the others are: one allocation
    // for the whole text instead of a doubling, which holds twice the file.
    if (i == 0) out.reserve(frame.size() + (out.size() - before + between.size()) * value.Rules.size() * 5 / 4);
  }
  out.append(frame, mark + 1);
  return out;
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
