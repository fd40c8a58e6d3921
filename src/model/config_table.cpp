#include "src/model/config_table.h"

#include <simdjson.h>

#include <cstdlib>
#include <limits>
#include <type_traits>

#include "lib/json/utf8.h"
#include "lib/utils/utils.h"

namespace twk::model {

// ---------------------------------------------------------------- the tables

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
constexpr KeyType TypeOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return KeyType::kText;
  else if constexpr (std::is_same_v<T, int32_t>)
    return KeyType::kInt32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return KeyType::kInt64;
  else if constexpr (std::is_same_v<T, bool>)
    return KeyType::kBool;
  else if constexpr (std::is_same_v<T, std::optional<logger::LogLevel>>)
    return KeyType::kLevel;
  else if constexpr (std::is_same_v<T, std::optional<Regexp>>)
    return KeyType::kRegexp;
  else if constexpr (IsVector<T>::value)
    return KeyType::kList;
  else
    return KeyType::kRecord;
}

template <class T>
constexpr KeyList kListOf = {
    TypeOf<T>(),
    [](const void* l) { return static_cast<const std::vector<T>*>(l)->size(); },
    [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(l))[i]; },
    [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
    [](void* l) { static_cast<std::vector<T>*>(l)->clear(); },
};

template <auto M>
struct MemberOf;
template <class S, class T, T S::*M>
struct MemberOf<M> {
  using Type = T;
  static void* At(void* record) { return &(static_cast<S*>(record)->*M); }
};

// One row: Key<&Rule::OriginID>("originID", "OriginID").OmitEmpty().
template <auto M>
constexpr ConfigKey Key(std::string_view json, std::string_view member) {
  using T = typename MemberOf<M>::Type;
  ConfigKey k;
  k.json = json;
  k.member = member;
  k.type = TypeOf<T>();
  k.at = &MemberOf<M>::At;
  if constexpr (IsVector<T>::value) k.list = &kListOf<typename IsVector<T>::Element>;
  return k;
}

#define TWK_KEY(Record, Member, json) Key<&Record::Member>(json, #Member)

// Rows are in record order, which is also the order of the keys in the
// file and of the environment step.

constexpr ConfigKey kFilterRows[] = {
    TWK_KEY(Filter, Field, "field"),
    TWK_KEY(Filter, PositiveMatch, "positiveMatch").OmitEmpty(),
    TWK_KEY(Filter, NegativeMatch, "negativeMatch").OmitEmpty(),
};
constexpr KeyRecord kFilter{"Filter", kFilterRows};

constexpr ConfigKey kEventDetailsRows[] = {
    TWK_KEY(EventDetails, Facility, "facility").OmitEmpty(),
    TWK_KEY(EventDetails, Source, "source").OmitEmpty(),
    TWK_KEY(EventDetails, Channel, "channel").OmitEmpty(),
    TWK_KEY(EventDetails, EventIDs, "eventIDs").OmitEmpty(),
    TWK_KEY(EventDetails, Severity, "severity").OmitEmpty(),
    TWK_KEY(EventDetails, FetchTime, "fetchTime").OmitEmpty(),
    TWK_KEY(EventDetails, CaptureXMLView, "captureXMLView").OmitEmpty(),
};
constexpr KeyRecord kEventDetails{"EventDetails", kEventDetailsRows};

constexpr ConfigKey kRuleRows[] = {
    TWK_KEY(Rule, RuleID, "ruleID").OmitEmpty(),
    TWK_KEY(Rule, Collector, "collector").OmitEmpty(),
    TWK_KEY(Rule, Description, "description").OmitEmpty(),
    TWK_KEY(Rule, OriginID, "originID").OmitEmpty(),
    TWK_KEY(Rule, EventDetails, "eventDetails").Of(kEventDetails),
    TWK_KEY(Rule, Filters, "filters").OmitEmpty().Of(kFilter),
};
constexpr KeyRecord kRule{"Rule", kRuleRows};

constexpr ConfigKey kPluginPathRows[] = {
    TWK_KEY(PluginPath, Shutdown, "shutdown").Env("TWK_PLUGINPATH_SHUTDOWN", "/eventlog/shutdown"),
    TWK_KEY(PluginPath, Reload, "reload").Env("TWK_PLUGINPATH_RELOAD", "/eventlog/config/refresh"),
    TWK_KEY(PluginPath, AddRule, "addRule").Env("TWK_PLUGINPATH_ADDRULE", "/eventlog/add_rule"),
    TWK_KEY(PluginPath, DeleteRule, "deleteRule").Env("TWK_PLUGINPATH_DELETERULE", "/eventlog/delete_rule"),
};
constexpr KeyRecord kPluginPath{"PluginPath", kPluginPathRows};

constexpr ConfigKey kAgentPathRows[] = {
    TWK_KEY(AgentPath, Data, "data").Env("TWK_AGENTPATH_DATA", "/eventlog/data"),
};
constexpr KeyRecord kAgentPath{"AgentPath", kAgentPathRows};

using Config = EventLogPluginConfig;
constexpr ConfigKey kConfigRows[] = {
    TWK_KEY(Config, PluginPath, "pluginPath").Of(kPluginPath),
    TWK_KEY(Config, AgentPath, "agentPath").Of(kAgentPath),
    TWK_KEY(Config, RSyslogFilePath, "rSyslogFilePath").Env("TWK_RSYSLOGFILEPATH"),
    TWK_KEY(Config, LogLevel, "logLevel"),
    TWK_KEY(Config, MaxLogFileSizeInMB, "maxLogFileSizeInMB").Env("TWK_MAXLOGFILESIZEINMB"),
    TWK_KEY(Config, OldLogFileToKeep, "oldLogFileToKeep").Env("TWK_OLDLOGFILETOKEEP"),
    TWK_KEY(Config, GlobalFetchTime, "globalFetchTime").Env("TWK_GLOBALFETCHTIME").WhenBlank("15m"),
    TWK_KEY(Config, Rules, "rules").Of(kRule),
    TWK_KEY(Config, FlushInterval, "flushInterval").Env("TWK_FLUSHINTERVAL"),
    TWK_KEY(Config, ShutdownTimeout, "shutdownTimeout").Env("TWK_SHUTDOWNTIMEOUT"),
    TWK_KEY(Config, TimeCheck, "timeCheck").Env("TWK_TIMECHECK"),
    TWK_KEY(Config, MaxTime, "maxTime").Env("TWK_MAXTIME"),
    TWK_KEY(Config, MaxMessageLength, "maxMessageLength").Env("TWK_MAXMESSAGELENGTH"),
    // The one key with a capital first letter, as the agent writes it.
    TWK_KEY(Config, EnableSecDescOnNamedPipe, "EnableSecDescOnNamedPipe").Env("TWK_ENABLESECDESCONNAMEDPIPE", "false"),
    TWK_KEY(Config, MinSleepStartupInSeconds, "minSleepStartupInSeconds").Env("TWK_MINSLEEPSTARTUPINSECONDS"),
    TWK_KEY(Config, MaxSleepStartupInSeconds, "maxSleepStartupInSeconds").Env("TWK_MAXSLEEPSTARTUPINSECONDS"),
    TWK_KEY(Config, EmitOverlapCopyStats, "emitOverlapCopyStats").Env("TWK_EMITOVERLAPCOPYSTATS", "false").OmitEmpty(),
    // Empty means on, so a file that does not name it is written back
    // without it.
    TWK_KEY(Config, Landlock, "landlock").Env("TWK_LANDLOCK").OmitEmpty(),
    TWK_KEY(Config, ReadPosition, "readPosition").Env("TWK_READ_POSITION").OmitEmpty(),
};
constexpr KeyRecord kConfig{"EventLogPluginConfig", kConfigRows};

#undef TWK_KEY

}  // namespace

const KeyRecord& ConfigKeys() { return kConfig; }
const KeyRecord& RuleKeys() { return kRule; }

const ConfigKey* KeyRecord::Find(std::string_view json_key) const {
  for (const ConfigKey& k : keys) {
    if (utils::EqualFoldASCII(k.json, json_key)) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------- environment

namespace {

Result<int64_t> ParseEnvInt(std::string_view s, int bits) {
  std::string_view orig = s;
  auto syntax = [&] { return MakeError("parsing \"" + std::string(orig) + "\": invalid syntax"); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return syntax();
    if (d >= base) return syntax();
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) break;
  }
  const unsigned __int128 max_pos = (static_cast<unsigned __int128>(1) << (bits - 1)) - 1;
  if ((!neg && v > max_pos) || (neg && v > max_pos + 1)) {
    return MakeError("parsing \"" + std::string(orig) + "\": value out of range");
  }
  const auto mag = static_cast<int64_t>(v == max_pos + 1 ? 0 : v);
  if (neg && v == max_pos + 1) return bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  return neg ? -mag : mag;
}

Result<bool> ParseEnvBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return MakeError("parsing \"" + std::string(s) + "\": invalid syntax");
}

// Stores one variable's text into a member of the key's type.
Error StoreEnvText(const ConfigKey& k, void* member, std::string_view text) {
  switch (k.type) {
    case KeyType::kText:
      *static_cast<std::string*>(member) = std::string(text);
      return {};
    case KeyType::kInt32:
    case KeyType::kInt64: {
      const int bits = k.type == KeyType::kInt32 ? 32 : 64;
      auto r = ParseEnvInt(text, bits);
      if (!r) return r.error();
      if (bits == 32)
        *static_cast<int32_t*>(member) = static_cast<int32_t>(*r);
      else
        *static_cast<int64_t*>(member) = *r;
      return {};
    }
    case KeyType::kBool: {
      auto r = ParseEnvBool(text);
      if (!r) return r.error();
      *static_cast<bool*>(member) = *r;
      return {};
    }
    default:
      return MakeError("no environment form");  // not reachable from the tables
  }
}

// Stops at the first value that does not convert, unless `all` collects
// every such error (then the walk goes on).
Error ApplyEnvironmentTo(const KeyRecord& table, void* record, std::vector<Error>* all = nullptr) {
  for (const ConfigKey& k : table.keys) {
    if (k.type == KeyType::kRecord) {
      RETURN_IF_ERROR(ApplyEnvironmentTo(*k.record, k.In(record), all));
      continue;
    }
    if (k.env.empty()) continue;
    const std::string name(k.env);
    const char* set = std::getenv(name.c_str());
    const char* use = set ? set : k.env_default;
    if (!use) continue;
    if (Error e = StoreEnvText(k, k.In(record), use)) {
      Error named = MakeError(name + ": " + e.Text());
      if (!all) return named;
      all->push_back(std::move(named));
    }
  }
  return {};
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

void ApplyBlankDefaultsTo(const KeyRecord& table, void* record) {
  for (const ConfigKey& k : table.keys) {
    if (k.type == KeyType::kRecord) ApplyBlankDefaultsTo(*k.record, k.In(record));
    if (k.blank_default && k.type == KeyType::kText) {
      auto* text = static_cast<std::string*>(k.In(record));
      if (IsBlank(*text)) *text = k.blank_default;
    }
  }
}

}  // namespace

Error ApplyEnvironment(EventLogPluginConfig& cfg) { return ApplyEnvironmentTo(kConfig, &cfg); }

std::vector<Error> EnvironmentErrors() {
  EventLogPluginConfig scratch;
  std::vector<Error> all;
  [[maybe_unused]] Error none = ApplyEnvironmentTo(kConfig, &scratch, &all);
  return all;
}

void ApplyBlankDefaults(EventLogPluginConfig& cfg) { ApplyBlankDefaultsTo(kConfig, &cfg); }

// ---------------------------------------------------------------- write-back

namespace {

// An expression is read back from its raw JSON token: one quote stripped at
// each end, each pair of backslashes made one, nothing else decoded. The
// pattern is written so that this reading gives it back and the file stays JSON:
//   - a run of n backslashes becomes 2n, except before a quote, where 2n-1
//     keep the quote escaped and read back as n;
//   - a quote with no backslash before it (never the result of a read) is
//     written as \" , which RE2 reads as the same quote;
//   - "<", ">", "&", U+2028 and U+2029 are written as they are: their \u
//     escapes would come back as "\u003c", which RE2 rejects, so the file
//     would no longer load;
//   - control characters (never the result of a read either) get the
//     standard escapes.
// The empty pattern is written as "" (not null, which would read back as no
// expression at all and change what the filter does).
std::string PatternJSON(std::string_view pattern) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(pattern.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '\\') {
      size_t n = 0;
      while (i < pattern.size() && pattern[i] == '\\') ++n, ++i;
      const bool before_quote = i < pattern.size() && pattern[i] == '"';
      out.append(before_quote ? 2 * n - 1 : 2 * n, '\\');
      if (before_quote) out.push_back(pattern[i++]);
      continue;
    }
    const auto c = static_cast<unsigned char>(pattern[i++]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool IsEmptyValue(const ConfigKey& k, const void* m) {
  switch (k.type) {
    case KeyType::kText:
      return static_cast<const std::string*>(m)->empty();
    case KeyType::kInt32:
      return *static_cast<const int32_t*>(m) == 0;
    case KeyType::kInt64:
      return *static_cast<const int64_t*>(m) == 0;
    case KeyType::kBool:
      return !*static_cast<const bool*>(m);
    case KeyType::kLevel:
      return !static_cast<const std::optional<logger::LogLevel>*>(m)->has_value();
    case KeyType::kRegexp:
      return !static_cast<const std::optional<Regexp>*>(m)->has_value();
    case KeyType::kList:
      return k.list->size(m) == 0;
    case KeyType::kRecord:
      return false;  // a nested record is always written
  }
  return false;
}

// Values are built in place (emplace_back): moving scalar Values through
// Add()/Push() trips g++ 12's -Wmaybe-uninitialized on the variant.
json::Value ScalarToJSON(KeyType type, const KeyRecord* record, const void* m) {
  switch (type) {
    case KeyType::kText:
      return json::Value(*static_cast<const std::string*>(m));
    case KeyType::kInt32:
      return json::Value(static_cast<int64_t>(*static_cast<const int32_t*>(m)));
    case KeyType::kInt64:
      return json::Value(*static_cast<const int64_t*>(m));
    case KeyType::kBool:
      return json::Value(*static_cast<const bool*>(m));
    case KeyType::kLevel: {
      // A level's JSON form is its quoted name; the zero level has none and
      // is written as null, like an absent one.
      const auto& level = *static_cast<const std::optional<logger::LogLevel>*>(m);
      if (level && !level->value.empty()) return json::Value::Raw{std::string(level->value)};
      return json::Value(nullptr);
    }
    case KeyType::kRegexp: {
      const auto& re = *static_cast<const std::optional<Regexp>*>(m);
      if (!re) return json::Value(nullptr);
      return json::Value::Raw{PatternJSON(re->Pattern)};
    }
    case KeyType::kRecord:
      return RecordToJSON(*record, m);
    case KeyType::kList:
      break;
  }
  return json::Value(nullptr);
}

}  // namespace

json::Value RecordToJSON(const KeyRecord& table, const void* record) {
  json::Value::Object out;
  out.reserve(table.keys.size());
  for (const ConfigKey& k : table.keys) {
    const void* m = k.In(record);
    if (k.omit_empty && IsEmptyValue(k, m)) continue;
    if (k.type != KeyType::kList) {
      out.emplace_back(std::string(k.json), ScalarToJSON(k.type, k.record, m));
      continue;
    }
    json::Value::Array elements;
    const size_t n = k.list->size(m);
    elements.reserve(n);
    for (size_t i = 0; i < n; ++i) elements.emplace_back(ScalarToJSON(k.list->element, k.record, k.list->at(m, i)));
    out.emplace_back(std::string(k.json), json::Value(std::move(elements)));
  }
  return json::Value(std::move(out));
}

// ---------------------------------------------------------------- decode

namespace {

namespace od = simdjson::ondemand;

std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

std::string_view TrimRaw(std::string_view raw) {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  return raw;
}

// The type a key's value must have, as errors name it ("[]Rule", "int32").
std::string WantName(KeyType type, const KeyRecord* record, KeyType element = KeyType::kText) {
  switch (type) {
    case KeyType::kText:
      return "string";
    case KeyType::kInt32:
      return "int32";
    case KeyType::kInt64:
      return "int64";
    case KeyType::kBool:
      return "bool";
    case KeyType::kLevel:
      return "LogLevel";
    case KeyType::kRegexp:
      return "Regexp";
    case KeyType::kRecord:
      return std::string(record->name);
    case KeyType::kList:
      return "[]" + WantName(element, record);
  }
  return "value";
}

// Maps one JSON document onto records through the tables. The first failure
// is kept in `err` and every decode function returns false from then on.
// `field` is the Go-style path the error texts name (keys joined by dots);
// `where_` is the same path with list indexes, for tools that point at a value.
class Decoder {
 public:
  Decoder(const char* base, DecodeReport* report) : base_(base), report_(report) {}

  Error err;

  // A structural error ends the decode, whoever asked for every problem.
  bool Simd(simdjson::error_code e) {
    Note(MakeError(std::string("invalid JSON: ") + simdjson::error_message(e)), 0);
    return false;
  }

  // The offset of a member's key (its opening quote); read before the key
  // is unescaped, which gives up the raw key.
  template <class FieldResult>
  size_t KeyOffset(FieldResult& f) {
    const char* raw = nullptr;
    if (f.key().raw().get(raw) != simdjson::SUCCESS || raw == nullptr || raw <= base_) return 0;
    return static_cast<size_t>(raw - base_) - 1;
  }

  // Calls fn(key, key offset, value) for each member of an object value; null is a no-op.
  template <class Fn>
  bool Object(od::value v, std::string_view field, std::string_view want, Fn&& fn) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::object) return Mismatch(v, t, field, want);
    od::object o;
    if (auto e = v.get_object().get(o)) return Simd(e);
    for (auto f : o) {
      const size_t key_at = KeyOffset(f);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return Simd(e);
      std::string k(key);  // the key's buffer is reused by the next read
      od::value fv;
      if (auto e = f.value().get(fv)) return Simd(e);
      if (!fn(std::string_view(k), key_at, fv)) return false;
    }
    return true;
  }

  // One member of a record of `table`; unknown keys are noted and skipped.
  bool Member(const KeyRecord& table, void* record, std::string_view key, size_t key_at, od::value v,
              const std::string& field) {
    const ConfigKey* k = table.Find(key);
    const size_t mark = where_.size();
    if (!where_.empty()) where_.push_back('.');
    where_.append(k ? k->json : key);
    bool ok = true;
    if (!k) {
      if (report_) {
        DecodeReport::UnknownKey u;
        u.path = where_;
        u.offset = Offset(v);
        u.key = std::string(key);
        u.key_offset = key_at;
        u.table = &table;
        report_->unknown_keys.push_back(std::move(u));
      }
    } else {
      NoteValue(v);
      const std::string path = field.empty() ? std::string(k->json) : field + "." + std::string(k->json);
      ok = Value(*k, k->In(record), v, path);
    }
    where_.resize(mark);
    return ok;
  }

  bool RecordValue(const KeyRecord& table, void* record, od::value v, const std::string& field) {
    return Object(v, field, table.name, [&](std::string_view key, size_t key_at, od::value fv) {
      return Member(table, record, key, key_at, fv, field);
    });
  }

 private:
  // A value that fails: kept as `err` when it is the first; the decode stops
  // (false) unless the report asks for every problem (true: go on, the
  // member keeps what it held).
  bool Note(Error e, size_t offset) {
    const bool every = report_ && report_->every_problem;
    if (every) {
      DecodeReport::Problem p;
      p.path = where_;
      p.offset = offset;
      p.message = e.Text();
      report_->problems.push_back(std::move(p));
    }
    if (!err) {
      err = std::move(e);
      if (report_) report_->error = DecodeReport::Place{where_, offset};
    }
    return every;
  }
  bool Fail(std::string msg, od::value* at = nullptr) { return Note(MakeError(std::move(msg)), at ? Offset(*at) : 0); }
  bool FailWith(Error e, od::value& at) { return Note(std::move(e), Offset(at)); }

  void NoteValue(od::value& v) {
    if (report_ && report_->every_problem && !IsNull(v)) report_->values.push_back({where_, Offset(v)});
  }

  size_t Offset(od::value& v) {
    const std::string_view raw = v.raw_json_token();
    return raw.data() >= base_ ? static_cast<size_t>(raw.data() - base_) : 0;
  }

  // Reports the JSON type of a value; false when the type can't be read.
  bool Type(od::value& v, od::json_type& t) {
    if (auto e = v.type().get(t)) return Simd(e);
    return true;
  }
  bool IsNull(od::value& v) {
    od::json_type t{};
    return v.type().get(t) == simdjson::SUCCESS && t == od::json_type::null;
  }
  bool Mismatch(od::value& v, od::json_type t, std::string_view field, std::string_view want) {
    return Fail("json: cannot unmarshal " + std::string(TypeName(t)) + " into field " + std::string(field) +
                    " of type " + std::string(want),
                &v);
  }

  bool Text(od::value v, std::string& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::string) return Mismatch(v, t, field, "string");
    std::string_view s;
    if (auto e = v.get_string().get(s)) return Simd(e);
    out.assign(s);
    return true;
  }

  template <class T>
  bool Int(od::value v, T& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    const char* tname = sizeof(T) == 8 ? "int64" : "int32";
    if (t != od::json_type::number) return Mismatch(v, t, field, tname);
    int64_t n;
    if (v.get_int64().get(n)) {
      return Fail("json: cannot unmarshal number " + std::string(TrimRaw(v.raw_json_token())) + " into field " +
                      std::string(field) + " of type " + tname,
                  &v);
    }
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Fail("json: cannot unmarshal number " + std::to_string(n) + " into field " + std::string(field) +
                      " of type " + tname,
                  &v);
    }
    out = static_cast<T>(n);
    return true;
  }

  bool Bool(od::value v, bool& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::boolean) return Mismatch(v, t, field, "bool");
    if (auto e = v.get_bool().get(out)) return Simd(e);
    return true;
  }

  bool OptRegexp(od::value v, std::optional<Regexp>& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) {
      out.reset();
      return true;
    }
    if (t == od::json_type::object || t == od::json_type::array) return Mismatch(v, t, field, "Regexp");
    auto r = Regexp::FromRawJSON(TrimRaw(v.raw_json_token()));
    if (!r) return FailWith(r.error(), v);
    out = std::move(*r);
    return true;
  }

  bool Level(od::value v, std::optional<logger::LogLevel>& out) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) {
      out.reset();
      return true;
    }
    if (t == od::json_type::object || t == od::json_type::array) {
      // Not a level word: reads as INFO, like any other unknown token.
      out = logger::INFO;
      return true;
    }
    out = logger::LevelFromJSON(TrimRaw(v.raw_json_token()));
    return true;
  }

  // A value of a non-list type into `member`.
  bool Scalar(KeyType type, const KeyRecord* record, void* member, od::value v, const std::string& field) {
    switch (type) {
      case KeyType::kText:
        return Text(v, *static_cast<std::string*>(member), field);
      case KeyType::kInt32:
        return Int(v, *static_cast<int32_t*>(member), field);
      case KeyType::kInt64:
        return Int(v, *static_cast<int64_t*>(member), field);
      case KeyType::kBool:
        return Bool(v, *static_cast<bool*>(member), field);
      case KeyType::kLevel:
        return Level(v, *static_cast<std::optional<logger::LogLevel>*>(member));
      case KeyType::kRegexp:
        return OptRegexp(v, *static_cast<std::optional<Regexp>*>(member), field);
      case KeyType::kRecord:
        return RecordValue(*record, member, v, field);
      case KeyType::kList:
        break;
    }
    return Fail("json: nested lists are not part of the configuration", &v);
  }

  bool Value(const ConfigKey& k, void* member, od::value v, const std::string& field) {
    if (k.type != KeyType::kList) return Scalar(k.type, k.record, member, v, field);
    // A list is replaced whole; null empties it.
    k.list->clear(member);
    if (IsNull(v)) return true;
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t != od::json_type::array) return Mismatch(v, t, field, WantName(KeyType::kList, k.record, k.list->element));
    od::array a;
    if (auto e = v.get_array().get(a)) return Simd(e);
    size_t index = 0;
    for (auto el : a) {
      od::value ev;
      if (auto e = el.get(ev)) return Simd(e);
      const size_t mark = where_.size();
      where_.append("[").append(std::to_string(index++)).append("]");
      NoteValue(ev);
      const bool ok = Scalar(k.list->element, k.record, k.list->append(member), ev, field);
      where_.resize(mark);
      if (!ok) return false;
    }
    return true;
  }

  const char* base_;
  DecodeReport* report_;
  std::string where_;
};

// ---------------------------------------------------------------- UTF-8

// Whether `text` holds a \u escape of half a surrogate pair without its other half.
bool HasLoneSurrogateEscape(std::string_view text);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[i] (the backslash), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Calls fn(position, length) for each escape of half a surrogate pair without
// its other half. Backslash pairs are stepped over whole, so "\\ud800" (an
// escaped backslash, then text) is not an escape.
template <class Fn>
void ForEachLoneSurrogateEscape(std::string_view text, Fn&& fn) {
  for (size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = EscapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    fn(i);
    i += 6;
  }
}

bool HasLoneSurrogateEscape(std::string_view text) {
  bool found = false;
  ForEachLoneSurrogateEscape(text, [&](size_t) { found = true; });
  return found;
}

// The text with U+FFFD for each byte that does not begin a valid UTF-8
// sequence and \ufffd for each lone surrogate escape: what the agent's side
// reads from such a file. Valid text (all but never) is only checked.
std::string ReadableText(std::string_view text) {
  const bool valid = simdjson::validate_utf8(text.data(), text.size());
  if (valid && !HasLoneSurrogateEscape(text)) return std::string(text);
  std::string bytes;
  if (valid) {
    bytes.assign(text);
  } else {
    bytes.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
      const size_t n = json::Utf8SequenceLength(text, i);
      if (n == 0) {
        bytes.append("\xEF\xBF\xBD");
        ++i;
      } else {
        bytes.append(text.substr(i, n));
        i += n;
      }
    }
  }
  ForEachLoneSurrogateEscape(bytes, [&](size_t at) { bytes.replace(at, 6, "\\ufffd"); });
  return bytes;
}

}  // namespace

Error DecodeJSON(std::string_view text, const KeyRecord& table, void* record, DecodeReport* report) {
  const simdjson::padded_string padded(ReadableText(text));
  auto invalid = [](simdjson::error_code e) {
    return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
  };
  // The whole text is validated as one JSON document first, so syntax errors
  // and trailing garbage fail the read before any member is mapped.
  {
    simdjson::dom::parser dom;
    simdjson::dom::element root;
    if (auto e = dom.parse(padded).get(root)) return invalid(e);
  }
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return invalid(e);
  od::json_type t{};
  if (auto e = doc.type().get(t)) return invalid(e);
  if (t == od::json_type::null) return {};
  if (t != od::json_type::object)
    return MakeError("json: cannot unmarshal " + std::string(TypeName(t)) + " into a record");
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return invalid(e);
  Decoder d(padded.data(), report);
  for (auto f : obj) {
    const size_t key_at = d.KeyOffset(f);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return invalid(e);
    std::string k(key);
    od::value fv;
    if (auto e = f.value().get(fv)) return invalid(e);
    if (!d.Member(table, record, k, key_at, fv, "")) return d.err ? d.err : MakeError("invalid JSON");
  }
  return d.err;
}

}  // namespace twk::model
