#include "src/model/config.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <simdjson.h>

#include "lib/runtime/logger/logger.h"
#include "lib/runtime/util/util.h"
#include "lib/utils/utils.h"

namespace twk::model {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------- Regexp

Result<Regexp> Regexp::Compile(std::string pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return MakeError("error parsing regexp: " + re->error() + ": `" + pattern + "`");
  return Regexp{std::move(re), std::move(pattern)};
}

Result<Regexp> Regexp::FromRawJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  std::string pattern;
  pattern.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    pattern.push_back(raw[i]);
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
  }
  return Compile(std::move(pattern));
}

// ---------------------------------------------------------------- facilities

std::string_view FacilityName(int64_t code) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "kernel messages",
      "user-level messages",
      "mail system",
      "system daemons",
      "security/authorization messages",
      "messages generated internally by syslogd",
      "line printer subsystem",
      "network news subsystem",
      "UUCP subsystem",
      "clock daemon",
      "security/authorization messages",
      "FTP daemon",
      "NTP subsystem",
      "log audit",
      "log alert",
      "clock daemon (note 2)",
      "Security",
      "System",
      "Application",
      "CustomLog",
      "local use 4  (local4)",
      "local use 5  (local5)",
      "local use 6  (local6)",
      "local use 7  (local7)",
  };
  if (code < 0 || code >= static_cast<int64_t>(kNames.size())) return {};
  return kNames[static_cast<size_t>(code)];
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
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return syntax();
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

// One row of the declared settings table: variable, default, and how the
// text is stored into the record.
struct EnvField {
  const char* name;
  const char* def;  // nullptr: no default
  std::function<Error(EventLogPluginConfig&, std::string_view)> set;
};

template <class T>
std::function<Error(EventLogPluginConfig&, std::string_view)> IntInto(T EventLogPluginConfig::*f) {
  return [f](EventLogPluginConfig& c, std::string_view v) -> Error {
    auto r = ParseEnvInt(v, sizeof(T) * 8);
    if (!r) return r.error();
    c.*f = static_cast<T>(*r);
    return {};
  };
}

std::function<Error(EventLogPluginConfig&, std::string_view)> TextInto(std::string EventLogPluginConfig::*f) {
  return [f](EventLogPluginConfig& c, std::string_view v) -> Error {
    c.*f = std::string(v);
    return {};
  };
}

std::function<Error(EventLogPluginConfig&, std::string_view)> BoolInto(bool EventLogPluginConfig::*f) {
  return [f](EventLogPluginConfig& c, std::string_view v) -> Error {
    auto r = ParseEnvBool(v);
    if (!r) return r.error();
    c.*f = *r;
    return {};
  };
}

const std::vector<EnvField>& EnvTable() {
  using C = EventLogPluginConfig;
  static const std::vector<EnvField> t = {
      {"TWK_PLUGINPATH_SHUTDOWN", "/eventlog/shutdown",
       [](C& c, std::string_view v) { c.PluginPath.Shutdown = v; return Error(); }},
      {"TWK_PLUGINPATH_RELOAD", "/eventlog/config/refresh",
       [](C& c, std::string_view v) { c.PluginPath.Reload = v; return Error(); }},
      {"TWK_PLUGINPATH_ADDRULE", "/eventlog/add_rule",
       [](C& c, std::string_view v) { c.PluginPath.AddRule = v; return Error(); }},
      {"TWK_PLUGINPATH_DELETERULE", "/eventlog/delete_rule",
       [](C& c, std::string_view v) { c.PluginPath.DeleteRule = v; return Error(); }},
      {"TWK_AGENTPATH_DATA", "/eventlog/data", [](C& c, std::string_view v) { c.AgentPath.Data = v; return Error(); }},
      {"TWK_RSYSLOGFILEPATH", nullptr, TextInto(&C::RSyslogFilePath)},
      {"TWK_MAXLOGFILESIZEINMB", nullptr, IntInto(&C::MaxLogFileSizeInMB)},
      {"TWK_OLDLOGFILETOKEEP", nullptr, IntInto(&C::OldLogFileToKeep)},
      {"TWK_GLOBALFETCHTIME", nullptr, TextInto(&C::GlobalFetchTime)},
      {"TWK_FLUSHINTERVAL", nullptr, IntInto(&C::FlushInterval)},
      {"TWK_SHUTDOWNTIMEOUT", nullptr, TextInto(&C::ShutdownTimeout)},
      {"TWK_TIMECHECK", nullptr, IntInto(&C::TimeCheck)},
      {"TWK_MAXTIME", nullptr, IntInto(&C::MaxTime)},
      {"TWK_MAXMESSAGELENGTH", nullptr, IntInto(&C::MaxMessageLength)},
      {"TWK_ENABLESECDESCONNAMEDPIPE", "false", BoolInto(&C::EnableSecDescOnNamedPipe)},
      {"TWK_MINSLEEPSTARTUPINSECONDS", nullptr, TextInto(&C::MinSleepStartupInSeconds)},
      {"TWK_MAXSLEEPSTARTUPINSECONDS", nullptr, TextInto(&C::MaxSleepStartupInSeconds)},
      {"TWK_EMITOVERLAPCOPYSTATS", "false", BoolInto(&C::EmitOverlapCopyStats)},
  };
  return t;
}

// Fills the record from the environment; the first value that does not
// convert ends the step (later fields keep their values).
Error ApplyEnvironment(EventLogPluginConfig& c) {
  for (const EnvField& f : EnvTable()) {
    const char* v = std::getenv(f.name);
    const char* use = v ? v : f.def;
    if (!use) continue;
    if (Error e = f.set(c, use)) return MakeError(std::string(f.name) + ": " + e.Text());
  }
  return {};
}

// ---------------------------------------------------------------- JSON

bool KeyIs(std::string_view key, std::string_view want) { return utils::EqualFoldASCII(key, want); }

std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Maps one JSON document onto the record types. The first failure is kept in
// `err` and every decode function returns false from then on.
class Decoder {
 public:
  Error err;

  bool Fail(std::string msg) {
    if (!err) err = MakeError(std::move(msg));
    return false;
  }
  bool Simd(simdjson::error_code e) { return Fail(std::string("invalid JSON: ") + simdjson::error_message(e)); }

  // Reports the JSON type of a value; false when the type can't be read.
  bool Type(od::value& v, od::json_type& t) {
    if (auto e = v.type().get(t)) return Simd(e);
    return true;
  }
  bool Mismatch(od::json_type t, std::string_view field, std::string_view want) {
    return Fail("json: cannot unmarshal " + std::string(TypeName(t)) + " into field " + std::string(field) +
                " of type " + std::string(want));
  }

  bool Text(od::value v, std::string& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::string) return Mismatch(t, field, "string");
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
    if (t != od::json_type::number) return Mismatch(t, field, tname);
    int64_t n;
    if (v.get_int64().get(n)) {
      std::string_view raw = v.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
        raw.remove_suffix(1);
      return Fail("json: cannot unmarshal number " + std::string(raw) + " into field " + std::string(field) +
                  " of type " + tname);
    }
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Fail("json: cannot unmarshal number " + std::to_string(n) + " into field " + std::string(field) +
                  " of type " + tname);
    }
    out = static_cast<T>(n);
    return true;
  }

  bool Bool(od::value v, bool& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::boolean) return Mismatch(t, field, "bool");
    if (auto e = v.get_bool().get(out)) return Simd(e);
    return true;
  }

  template <class Fn>
  bool Array(od::value v, std::string_view field, std::string_view want, Fn&& each) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t != od::json_type::array) return Mismatch(t, field, want);
    od::array a;
    if (auto e = v.get_array().get(a)) return Simd(e);
    for (auto el : a) {
      od::value ev;
      if (auto e = el.get(ev)) return Simd(e);
      if (!each(ev)) return false;
    }
    return true;
  }

  // Calls fn(key, value) for each member of an object value; null is a no-op.
  template <class Fn>
  bool Object(od::value v, std::string_view field, std::string_view want, Fn&& fn) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) return true;
    if (t != od::json_type::object) return Mismatch(t, field, want);
    od::object o;
    if (auto e = v.get_object().get(o)) return Simd(e);
    for (auto f : o) {
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return Simd(e);
      std::string k(key);  // the key's buffer is reused by the next read
      od::value fv;
      if (auto e = f.value().get(fv)) return Simd(e);
      if (!fn(std::string_view(k), fv)) return false;
    }
    return true;
  }

  static std::string_view TrimRaw(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
      raw.remove_suffix(1);
    return raw;
  }

  bool OptRegexp(od::value v, std::optional<Regexp>& out, std::string_view field) {
    od::json_type t{};
    if (!Type(v, t)) return false;
    if (t == od::json_type::null) {
      out.reset();
      return true;
    }
    if (t == od::json_type::object || t == od::json_type::array) return Mismatch(t, field, "Regexp");
    auto r = Regexp::FromRawJSON(TrimRaw(v.raw_json_token()));
    if (!r) {
      if (!err) err = r.error();
      return false;
    }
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

  bool Filter(od::value v, model::Filter& f) {
    return Object(v, "rules.filters", "Filter", [&](std::string_view k, od::value fv) {
      if (KeyIs(k, "field")) return Text(fv, f.Field, "rules.filters.field");
      if (KeyIs(k, "positiveMatch")) return OptRegexp(fv, f.PositiveMatch, "rules.filters.positiveMatch");
      if (KeyIs(k, "negativeMatch")) return OptRegexp(fv, f.NegativeMatch, "rules.filters.negativeMatch");
      return true;
    });
  }

  bool Details(od::value v, EventDetails& d) {
    return Object(v, "rules.eventDetails", "EventDetails", [&](std::string_view k, od::value fv) {
      if (KeyIs(k, "facility")) return Int(fv, d.Facility, "rules.eventDetails.facility");
      if (KeyIs(k, "source")) return Text(fv, d.Source, "rules.eventDetails.source");
      if (KeyIs(k, "channel")) return Text(fv, d.Channel, "rules.eventDetails.channel");
      if (KeyIs(k, "fetchTime")) return Text(fv, d.FetchTime, "rules.eventDetails.fetchTime");
      if (KeyIs(k, "captureXMLView")) return Bool(fv, d.CaptureXMLView, "rules.eventDetails.captureXMLView");
      if (KeyIs(k, "eventIDs")) {
        d.EventIDs.clear();
        if (IsNull(fv)) return true;
        return Array(fv, "rules.eventDetails.eventIDs", "[]string", [&](od::value ev) {
          d.EventIDs.emplace_back();
          return Text(ev, d.EventIDs.back(), "rules.eventDetails.eventIDs");
        });
      }
      if (KeyIs(k, "severity")) {
        d.Severity.clear();
        if (IsNull(fv)) return true;
        return Array(fv, "rules.eventDetails.severity", "[]int32", [&](od::value ev) {
          d.Severity.push_back(0);
          return Int(ev, d.Severity.back(), "rules.eventDetails.severity");
        });
      }
      return true;
    });
  }

  bool IsNull(od::value& v) {
    od::json_type t{};
    return v.type().get(t) == simdjson::SUCCESS && t == od::json_type::null;
  }

  bool RuleMember(std::string_view k, od::value fv, model::Rule& r) {
    if (KeyIs(k, "ruleID")) return Int(fv, r.RuleID, "rules.ruleID");
    if (KeyIs(k, "collector")) return Text(fv, r.Collector, "rules.collector");
    if (KeyIs(k, "description")) return Text(fv, r.Description, "rules.description");
    if (KeyIs(k, "originID")) return Text(fv, r.OriginID, "rules.originID");
    if (KeyIs(k, "eventDetails")) return Details(fv, r.EventDetails);
    if (KeyIs(k, "filters")) {
      r.Filters.clear();
      if (IsNull(fv)) return true;
      return Array(fv, "rules.filters", "[]Filter", [&](od::value ev) {
        r.Filters.emplace_back();
        return Filter(ev, r.Filters.back());
      });
    }
    return true;
  }

  bool RuleValue(od::value v, model::Rule& r) {
    return Object(v, "rules", "Rule", [&](std::string_view k, od::value fv) { return RuleMember(k, fv, r); });
  }

  bool ConfigMember(std::string_view k, od::value fv, EventLogPluginConfig& c) {
    if (KeyIs(k, "pluginPath")) {
      return Object(fv, "pluginPath", "PluginPath", [&](std::string_view pk, od::value pv) {
        if (KeyIs(pk, "shutdown")) return Text(pv, c.PluginPath.Shutdown, "pluginPath.shutdown");
        if (KeyIs(pk, "reload")) return Text(pv, c.PluginPath.Reload, "pluginPath.reload");
        if (KeyIs(pk, "addRule")) return Text(pv, c.PluginPath.AddRule, "pluginPath.addRule");
        if (KeyIs(pk, "deleteRule")) return Text(pv, c.PluginPath.DeleteRule, "pluginPath.deleteRule");
        return true;
      });
    }
    if (KeyIs(k, "agentPath")) {
      return Object(fv, "agentPath", "AgentPath", [&](std::string_view pk, od::value pv) {
        if (KeyIs(pk, "data")) return Text(pv, c.AgentPath.Data, "agentPath.data");
        return true;
      });
    }
    if (KeyIs(k, "rSyslogFilePath")) return Text(fv, c.RSyslogFilePath, "rSyslogFilePath");
    if (KeyIs(k, "logLevel")) return Level(fv, c.LogLevel);
    if (KeyIs(k, "maxLogFileSizeInMB")) return Int(fv, c.MaxLogFileSizeInMB, "maxLogFileSizeInMB");
    if (KeyIs(k, "oldLogFileToKeep")) return Int(fv, c.OldLogFileToKeep, "oldLogFileToKeep");
    if (KeyIs(k, "globalFetchTime")) return Text(fv, c.GlobalFetchTime, "globalFetchTime");
    if (KeyIs(k, "rules")) {
      c.Rules.clear();
      if (IsNull(fv)) return true;
      return Array(fv, "rules", "[]Rule", [&](od::value ev) {
        c.Rules.emplace_back();
        return RuleValue(ev, c.Rules.back());
      });
    }
    if (KeyIs(k, "flushInterval")) return Int(fv, c.FlushInterval, "flushInterval");
    if (KeyIs(k, "shutdownTimeout")) return Text(fv, c.ShutdownTimeout, "shutdownTimeout");
    if (KeyIs(k, "timeCheck")) return Int(fv, c.TimeCheck, "timeCheck");
    if (KeyIs(k, "maxTime")) return Int(fv, c.MaxTime, "maxTime");
    if (KeyIs(k, "maxMessageLength")) return Int(fv, c.MaxMessageLength, "maxMessageLength");
    if (KeyIs(k, "EnableSecDescOnNamedPipe"))
      return Bool(fv, c.EnableSecDescOnNamedPipe, "EnableSecDescOnNamedPipe");
    if (KeyIs(k, "minSleepStartupInSeconds"))
      return Text(fv, c.MinSleepStartupInSeconds, "minSleepStartupInSeconds");
    if (KeyIs(k, "maxSleepStartupInSeconds"))
      return Text(fv, c.MaxSleepStartupInSeconds, "maxSleepStartupInSeconds");
    if (KeyIs(k, "emitOverlapCopyStats")) return Bool(fv, c.EmitOverlapCopyStats, "emitOverlapCopyStats");
    return true;
  }
};

// Validates the whole text as one JSON document first (syntax errors and
// trailing garbage fail the read), then maps it with `fn` over the top-level value.
template <class Fn>
Error DecodeDocument(std::string_view text, Fn&& fn) {
  simdjson::padded_string padded(text);
  {
    simdjson::dom::parser dom;
    simdjson::dom::element root;
    if (auto e = dom.parse(padded).get(root)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
  }
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
  Decoder d;
  // A scalar document is a value too; wrap it so the decoders see an od::value.
  od::json_type t{};
  if (auto e = doc.type().get(t)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
  if (t == od::json_type::null) return {};
  if (t != od::json_type::object) return MakeError("json: cannot unmarshal " + std::string(TypeName(t)) + " into a record");
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
  // Re-enter through the decoder's object walk.
  for (auto f : obj) {
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
    std::string k(key);
    od::value fv;
    if (auto e = f.value().get(fv)) return MakeError(std::string("invalid JSON: ") + simdjson::error_message(e));
    if (!fn(d, std::string_view(k), fv)) return d.err ? d.err : MakeError("invalid JSON");
  }
  return {};
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return MakeError("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

Result<EventLogPluginConfig> ReadConfigFromJSON(const std::string& path) {
  logger::Log& log = logger::Get();
  log.Debug("", "Looking for JSON config file (%s)", path);
  EventLogPluginConfig cfg;
  if (Error e = ApplyEnvironment(cfg)) log.Error("", e.Text(), "Reading env variables failed\n");

  auto fail = [&](const Error& e) -> Result<EventLogPluginConfig> {
    log.Error("", e.Text(), "Reading configuration from JSON (%s) failed: %s\n", path, e.Text());
    return e;
  };
  auto text = ReadWholeFile(util::CleanPath(path));
  if (!text) return fail(text.error());
  auto decoded = DecodeConfigJSON(*text, std::move(cfg));
  if (!decoded) return fail(decoded.error());
  cfg = std::move(decoded).value();
  if (IsBlank(cfg.GlobalFetchTime)) cfg.GlobalFetchTime = "15m";
  log.Debug("", "Configuration has been read from JSON (%s) successfully\n", path);
  return cfg;
}

Result<EventLogPluginConfig> DecodeConfigJSON(std::string_view json, EventLogPluginConfig base) {
  Error e = DecodeDocument(json, [&](Decoder& d, std::string_view k, od::value v) {
    return d.ConfigMember(k, v, base);
  });
  if (e) return e;
  return base;
}

Result<Rule> DecodeRuleJSON(std::string_view json) {
  Rule r;
  Error e = DecodeDocument(json, [&](Decoder& d, std::string_view k, od::value v) { return d.RuleMember(k, v, r); });
  if (e) return e;
  return r;
}

ConfigStore& InForce() {
  static ConfigStore s;
  return s;
}

}  // namespace twk::model
