/*
 * Turns the matcher's verdict on a log line into text or JSON, and runs the command that does so
 * for many lines. MatchMain reads the arguments, loads the configuration and fixes one start time,
 * then hands each line to ExplainText or ExplainJSON. Both call services::explainLine once and
 * only render what it returns: StepName names the test that decided a rule, and Detail puts the
 * reason in words for both forms. Verdicts refer to rules by index, so they must be read against
 * the same configuration that produced them.
 */
#include "src/check/match_explain.h"

#include <sstream>

#include "src/services/matcher.h"

namespace twk::check {

namespace {

using services::MatchStep;

// Goes through the JSON writer, so quotes and control characters in a value come out escaped and
// cannot break up the readable output.
std::string Quoted(std::string_view s) {
  std::string out;
  json::Encode(out, json::Value(s));
  return out;
}

// The zero time stands for a record without a timestamp; an empty result from the formatter is
// reported as out of range.
std::string TimeText(const utils::Time& t) {
  if (t.IsZero()) return "none (\"-\")";
  std::string s = utils::FormatRFC3339Nano(t);
  return s.empty() ? "out of range" : s;
}

// `start` less `window_ns`, exactly.
utils::Time WindowStart(const utils::Time& start, int64_t window_ns) {
  // 128 bits are needed because nanoseconds since 1970 overflow int64_t after about 292 years,
  // while the seconds alone may be far larger.
  const __int128 ns = static_cast<__int128>(start.sec) * 1'000'000'000 + start.nsec - window_ns;
  __int128 sec = ns / 1'000'000'000;
  __int128 nsec = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. With start
  // at 1 s and a window of 1.5 s, ns is -500000000, giving sec 0 and nsec -500000000; the borrow
  // makes that sec -1 and nsec 500000000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return utils::Time{static_cast<int64_t>(sec), static_cast<int32_t>(nsec), start.offset};
}

// These names are also the "result" values in the JSON output, so rewording one changes what its
// readers see.
std::string_view StepName(MatchStep s) {
  switch (s) {
    case MatchStep::kSelected:
      return "selected";
    case MatchStep::kCollector:
      return "collector";
    case MatchStep::kFetchWindow:
      return "fetch window";
    case MatchStep::kFacility:
      return "facility";
    case MatchStep::kSeverity:
      return "severity";
    case MatchStep::kSource:
      return "source";
    case MatchStep::kFilter:
      return "filter";
  }
  return "?";
}

// A zero RuleID and an empty OriginID count as not set and are left out. Index 2 with ruleID 7 and
// originID "a" gives: rules[2] (ruleID 7, originID "a"); with neither, just rules[2].
std::string RuleLabel(const model::Rule& r, size_t i) {
  std::string s = "rules[" + std::to_string(i) + "]";
  std::string ids;
  if (r.RuleID != 0) ids = "ruleID " + std::to_string(r.RuleID);
  if (!r.OriginID.empty()) ids += (ids.empty() ? "" : ", ") + std::string("originID ") + Quoted(r.OriginID);
  return ids.empty() ? s : s + " (" + ids + ")";
}

std::string List(const std::vector<int32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Why the rule failed its step, in words.
std::string Detail(const model::Rule& rule, const services::RuleVerdict& v, const services::LineVerdict& line,
                   const utils::Time& start) {
  const auto& d = rule.EventDetails;
  const auto& p = line.parsed;
  switch (v.outcome.step) {
    case MatchStep::kSelected:
      return "selects the line";
    case MatchStep::kCollector:
      return "collector " + Quoted(rule.Collector) + " is not \"syslog\", so the rule is never tried";
    case MatchStep::kFetchWindow: {
      std::string s = "the record's time " + TimeText(p.timestamp) + " is before " +
                      TimeText(WindowStart(start, v.window_ns)) + ", ";
      // The order matters: an absent fetchTime is told apart first, then one that does not parse,
      // and only then is a real window described.
      if (d.FetchTime.empty()) {
        s += "the time of this run (the rule has no fetchTime)";
      } else if (!v.time_error.empty()) {
        s += "the time of this run: fetchTime " + Quoted(d.FetchTime) + " does not parse (" + v.time_error +
             "), so the plugin logs \"error parsing time\" and uses a window of zero";
      } else {
        s += "the time of this run less fetchTime " + Quoted(d.FetchTime);
      }
      return s;
    }
    case MatchStep::kFacility:
      return "the rule wants facility " + std::to_string(d.Facility) + ", the record has " + std::to_string(p.facility);
    case MatchStep::kSeverity:
      // Said separately, since a list printed as [] would not make clear that such a rule can
      // never match.
      if (d.Severity.empty()) return "the rule lists no severity, so it selects nothing";
      return "the record's severity " + std::to_string(p.severity) + " is not in the rule's list " + List(d.Severity);
    case MatchStep::kSource:
      return "the rule wants source " + Quoted(d.Source) + ", the record has " + Quoted(p.app_name);
    case MatchStep::kFilter: {
      // The filter index is used under this step alone; the JSON form likewise emits it only here.
      const model::Filter& f = rule.Filters[v.outcome.filter];
      std::string_view text;
      // Stays in place for any field name other than the two exact, case-sensitive ones below;
      // text is then empty too.
      std::string what = "the empty text (only \"source\" and \"description\" are fields)";
      if (f.Field == "source") {
        text = p.app_name;
        what = "the source " + Quoted(text);
      } else if (f.Field == "description") {
        text = p.message;
        what = "the message " + Quoted(text);
      }
      std::string s = "filter " + std::to_string(v.outcome.filter) + " on field " + Quoted(f.Field) + ": ";
      // The outcome tells which expression decided, and only that one's pointer is followed.
      if (v.outcome.positive)
        return s + "positiveMatch " + Quoted(f.PositiveMatch->Pattern) + " finds nothing in " + what;
      return s + "negativeMatch " + Quoted(f.NegativeMatch->Pattern) + " matches " + what;
    }
  }
  return {};
}

}  // namespace

std::string ExplainText(const model::EventLogPluginConfig& cfg, std::string_view line, size_t number,
                        const utils::Time& start) {
  const services::LineVerdict v = services::explainLine(cfg, line, start);
  const auto& p = v.parsed;
  std::ostringstream o;
  o << "line " << number << ": " << line << "\n";
  // Without a record there are no fields or rules worth showing, so the text ends here. A parse
  // error on something that still is a record, handled next, does not stop the walk.
  if (!v.is_record) {
    o << "  not a record: " << v.parse.error << " (the plugin logs \"error parsing line\" and drops it)\n\n";
    return o.str();
  }
  if (!v.parse.ok()) {
    o << "  structured data: " << v.parse.error
      << " (the plugin logs \"error parsing line\" and goes on with the header, an empty message)\n";
  }
  o << "  fields: facility " << p.facility;
  if (auto ch = model::FacilityName(p.facility); !ch.empty()) o << " (" << ch << ")";
  o << ", severity " << p.severity << ", time " << TimeText(p.timestamp) << ", host " << Quoted(p.hostname)
    << ", source " << Quoted(p.app_name) << ", message " << Quoted(p.message) << "\n";
  for (const auto& r : v.rules) {
    const model::Rule& rule = cfg.Rules[r.index];
    o << "  " << RuleLabel(rule, r.index) << ": ";
    if (r.outcome.Selected()) {
      o << "selects the line\n";
    } else {
      o << StepName(r.outcome.step) << ": " << Detail(rule, r, v, start) << "\n";
    }
  }
  if (v.selected) {
    o << "  => selected by " << RuleLabel(cfg.Rules[*v.selected], *v.selected) << "\n\n";
  } else {
    o << "  => no rule selects this line\n\n";
  }
  return o.str();
}

// The keys "fields", "filter", "expression" and "fetchTimeError" appear only when they apply,
// while the others are present for every line, with null or an empty value where there is nothing
// to tell.
json::Value ExplainJSON(const model::EventLogPluginConfig& cfg, std::string_view line, size_t number,
                        const utils::Time& start) {
  const services::LineVerdict v = services::explainLine(cfg, line, start);
  const auto& p = v.parsed;
  json::Value out = json::Value::MakeObject();
  out.Add("line", static_cast<int64_t>(number));
  out.Add("text", line);
  out.Add("record", v.is_record);
  out.Add("parseError", v.parse.error);
  if (v.is_record) {
    json::Value f = json::Value::MakeObject();
    f.Add("priority", p.priority);
    f.Add("facility", p.facility);
    f.Add("severity", p.severity);
    f.Add("version", p.version);
    f.Add("timestamp",
          p.timestamp.IsZero() ? json::Value(nullptr) : json::Value(utils::FormatRFC3339Nano(p.timestamp)));
    f.Add("hostname", p.hostname);
    f.Add("appName", p.app_name);
    f.Add("procID", p.proc_id);
    f.Add("msgID", p.msg_id);
    f.Add("structuredData", p.structured_data);
    f.Add("message", p.message);
    f.Add("channel", model::FacilityName(p.facility));
    out.Add("fields", std::move(f));
  }
  json::Value rules = json::Value::MakeArray();
  for (const auto& r : v.rules) {
    const model::Rule& rule = cfg.Rules[r.index];
    json::Value o = json::Value::MakeObject();
    o.Add("rule", static_cast<int64_t>(r.index));
    o.Add("ruleID", rule.RuleID);
    o.Add("originID", rule.OriginID);
    o.Add("result", r.outcome.Selected() ? "selected" : std::string(StepName(r.outcome.step)));
    if (r.outcome.step == MatchStep::kFilter) {
      o.Add("filter", static_cast<int64_t>(r.outcome.filter));
      o.Add("expression", r.outcome.positive ? "positiveMatch" : "negativeMatch");
    }
    // Independent of the deciding step: a fetchTime that does not parse is reported even when the
    // rule selects the line or fails elsewhere.
    if (!r.time_error.empty()) o.Add("fetchTimeError", r.time_error);
    o.Add("detail", Detail(rule, r, v, start));
    rules.Push(std::move(o));
  }
  out.Add("rules", std::move(rules));
  // Null rather than a number, because 0 is a valid rule index.
  out.Add("selected", v.selected ? json::Value(static_cast<int64_t>(*v.selected)) : json::Value(nullptr));
  out.Add("originID", v.selected ? json::Value(cfg.Rules[*v.selected].OriginID) : json::Value(nullptr));
  return out;
}

// Argument errors and an unreadable configuration end the run before any line is explained; an
// overlong input line ends it after the earlier ones were printed.
int MatchMain(const std::vector<std::string>& args, logger::Log& log, std::istream& in, std::ostream& out,
              std::ostream& err) {
  bool as_json = false;
  std::vector<std::string> rest;
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--json" || a == "-json")) {
      as_json = true;
    } else if (options && (a == "--help" || a == "-h")) {
      out << "usage: tarnwick --match " << kMatchArgs << "\n   " << kMatchUsage << "\n";
      return 0;
    } else if (options && rest.empty() && a.size() > 1 && a[0] == '-') {
      // Reached only before FILE is known. A lone "-" is not taken for an option, and becomes
      // FILE.
      err << "tarnwick --match: unknown option " << a << "\nusage: tarnwick --match " << kMatchArgs << "\n";
      return 1;
    } else {
      // After FILE, everything is a line, whatever it begins with.
      rest.push_back(a);
      // FILE leaves options on, so "cfg --json x" still gives JSON. The first real line turns them
      // off: in "cfg x --json" the last argument is a line to explain.
      if (rest.size() == 1) continue;
      options = false;
    }
  }
  if (rest.empty()) {
    err << "tarnwick --match: no configuration file given\nusage: tarnwick --match " << kMatchArgs << "\n";
    return 1;
  }
  const std::string& path = rest.front();
  auto cfg = model::ReadConfigFromJSON(path, log);
  if (!cfg) {
    err << path << ": error: " << cfg.error().Text() << " (tarnwick --check-config " << path << " tells more)\n";
    return 1;
  }
  // The plugin judges every window against the time it started.
  const utils::Time start = utils::Now();
  // Incremented before use, so lines count from 1, and empty ones count too.
  size_t number = 0;
  auto explain = [&](std::string_view line) {
    ++number;
    if (as_json) {
      out << json::Encode(ExplainJSON(*cfg, line, number, start)) << "\n";
    } else {
      out << ExplainText(*cfg, line, number, start);
    }
    // Flushed after each line so that a reader on a pipe gets the answer while input is still
    // open.
    out.flush();
  };
  if (rest.size() > 1) {
    for (size_t i = 1; i < rest.size(); ++i) explain(rest[i]);
  } else {
    // One line is held at a time, and no more of it than the configuration
    // loader would read of a file: standard input may be endless.
    std::streambuf* buf = in.rdbuf();
    std::string line;
    // The int type keeps end of input distinct from a 0xFF byte, which a char could confuse with
    // it. A stream without a buffer reads as empty.
    for (int c; buf && (c = buf->sbumpc()) != std::char_traits<char>::eof();) {
      if (c == '\n') {
        explain(line);
        line.clear();
        continue;
      }
      // Tested after the newline, so a line of exactly the limit passes and one more byte fails.
      if (line.size() == model::kMaxConfigFileBytes) {
        err << "tarnwick --match: line " << number + 1 << " of standard input is longer than "
            << (model::kMaxConfigFileBytes >> 20) << " MiB\n";
        return 1;
      }
      line.push_back(static_cast<char>(c));
    }
    // Explains a last line that has no newline; input ending in one adds no extra empty line.
    if (!line.empty()) explain(line);
  }
  return 0;
}

}  // namespace twk::check
