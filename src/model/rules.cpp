#include "src/model/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/runtime/sync/unique_fd.h"
#include "src/entity/run.h"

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
         a.OriginID == b.OriginID && x.Facility == y.Facility && x.Source == y.Source &&
         x.FetchTime == y.FetchTime && x.EventIDs == y.EventIDs && x.Severity == y.Severity &&
         findFilters(a.Filters, b.Filters);
}

std::pair<bool, int> FindRule(const EventLogPluginConfig& cfg, const Rule& rule) {
  for (size_t i = 0; i < cfg.Rules.size(); ++i) {
    if (findFull(cfg.Rules[i], rule)) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

// ---------------------------------------------------------------- encoding

namespace {

// An expression is read back from its raw JSON token: quotes stripped, each
// pair of backslashes made one, nothing else decoded. The pattern is written
// so that this reading gives it back and the file stays JSON:
//   - a run of n backslashes becomes 2n, except before a quote, where 2n-1
//     keep the quote escaped and read back as n;
//   - a quote with no backslash before it (never the result of a read) is
//     written as \" , which RE2 reads as the same quote;
//   - "<", ">", "&", U+2028 and U+2029 are written as they are: their \u
//     escapes would come back as "\u003c", which RE2 rejects, so the file
//     would no longer load;
//   - control characters (never the result of a read either) get the
//     standard escapes.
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
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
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

json::Value ExpressionJSON(const Regexp& re) {
  if (re.Pattern.empty()) return nullptr;
  return json::Value::Raw{PatternJSON(re.Pattern)};
}

json::Value RuleToJSON(const Rule& r) {
  json::Value o = json::Value::MakeObject();
  if (r.RuleID != 0) o.Add("ruleID", r.RuleID);
  if (!r.Collector.empty()) o.Add("collector", r.Collector);
  if (!r.Description.empty()) o.Add("description", r.Description);
  if (!r.OriginID.empty()) o.Add("originID", r.OriginID);

  const EventDetails& d = r.EventDetails;
  json::Value details = json::Value::MakeObject();
  if (d.Facility != 0) details.Add("facility", d.Facility);
  if (!d.Source.empty()) details.Add("source", d.Source);
  if (!d.Channel.empty()) details.Add("channel", d.Channel);
  // Elements are built in place: moving scalar Values through Push() trips
  // g++ 12's -Wmaybe-uninitialized on the variant.
  if (!d.EventIDs.empty()) {
    json::Value::Array ids;
    ids.reserve(d.EventIDs.size());
    for (const std::string& id : d.EventIDs) ids.emplace_back(id);
    details.Add("eventIDs", json::Value(std::move(ids)));
  }
  if (!d.Severity.empty()) {
    json::Value::Array sev;
    sev.reserve(d.Severity.size());
    for (int32_t s : d.Severity) sev.emplace_back(static_cast<int64_t>(s));
    details.Add("severity", json::Value(std::move(sev)));
  }
  if (!d.FetchTime.empty()) details.Add("fetchTime", d.FetchTime);
  if (d.CaptureXMLView) details.Add("captureXMLView", true);
  o.Add("eventDetails", std::move(details));

  if (!r.Filters.empty()) {
    json::Value filters = json::Value::MakeArray();
    for (const Filter& f : r.Filters) {
      json::Value fo = json::Value::MakeObject();
      fo.Add("field", f.Field);
      if (f.PositiveMatch) fo.Add("positiveMatch", ExpressionJSON(*f.PositiveMatch));
      if (f.NegativeMatch) fo.Add("negativeMatch", ExpressionJSON(*f.NegativeMatch));
      filters.Push(std::move(fo));
    }
    o.Add("filters", std::move(filters));
  }
  return o;
}

}  // namespace

json::Value ConfigToJSON(const EventLogPluginConfig& c) {
  json::Value o = json::Value::MakeObject();
  json::Value plugin = json::Value::MakeObject();
  plugin.Add("shutdown", c.PluginPath.Shutdown);
  plugin.Add("reload", c.PluginPath.Reload);
  plugin.Add("addRule", c.PluginPath.AddRule);
  plugin.Add("deleteRule", c.PluginPath.DeleteRule);
  o.Add("pluginPath", std::move(plugin));
  json::Value agent = json::Value::MakeObject();
  agent.Add("data", c.AgentPath.Data);
  o.Add("agentPath", std::move(agent));
  o.Add("rSyslogFilePath", c.RSyslogFilePath);
  // A level's JSON form is its quoted name; the zero level has none and is
  // written as null, like an absent one.
  if (c.LogLevel && !c.LogLevel->value.empty()) {
    o.Add("logLevel", json::Value::Raw{std::string(c.LogLevel->value)});
  } else {
    o.Add("logLevel", nullptr);
  }
  o.Add("maxLogFileSizeInMB", c.MaxLogFileSizeInMB);
  o.Add("oldLogFileToKeep", c.OldLogFileToKeep);
  o.Add("globalFetchTime", c.GlobalFetchTime);
  json::Value rules = json::Value::MakeArray();
  for (const Rule& r : c.Rules) rules.Push(RuleToJSON(r));
  o.Add("rules", std::move(rules));
  o.Add("flushInterval", c.FlushInterval);
  o.Add("shutdownTimeout", c.ShutdownTimeout);
  o.Add("timeCheck", c.TimeCheck);
  o.Add("maxTime", c.MaxTime);
  o.Add("maxMessageLength", c.MaxMessageLength);
  o.Add("EnableSecDescOnNamedPipe", c.EnableSecDescOnNamedPipe);
  o.Add("minSleepStartupInSeconds", c.MinSleepStartupInSeconds);
  o.Add("maxSleepStartupInSeconds", c.MaxSleepStartupInSeconds);
  if (c.EmitOverlapCopyStats) o.Add("emitOverlapCopyStats", true);
  return o;
}

std::string EncodeConfigFile(const EventLogPluginConfig& value) {
  json::EncodeOptions opts;
  opts.prefix = "  ";
  opts.indent = " ";
  return json::Encode(ConfigToJSON(value), opts);
}

// ---------------------------------------------------------------- file

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return MakeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write to `path` must replace: the target of a symbolic link, so
// that the link stays a link as it would with a write in place.
std::string ReplacedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `bytes` over `path` atomically (see writeToFile). The temporary is
// removed on every failure, so a failed write leaves only the old file.
Error ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string target = ReplacedFile(path);
  const std::string dir = DirOf(target);

  struct stat old {};
  bool have_old = true;
  if (::stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return SysError("stat", target, errno);
    have_old = false;
  } else if (!S_ISREG(old.st_mode)) {
    return MakeError("open " + target + ": not a regular file");
  }

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  sync::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = dir + "/." + BaseOf(target) + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // The kernel applies the umask to 0644 for a new file; an old file's
    // bits are copied below, after creation, so the umask cannot narrow them.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, have_old ? 0600 : 0644));
    if (!fd && errno != EEXIST) return SysError("open", tmp, errno);
  }
  if (!fd) return SysError("open", tmp, EEXIST);

  auto fail = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (have_old) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return fail(SysError("chown", tmp, errno));
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(SysError("chmod", tmp, errno));
  }
  if (Error e = WriteAll(fd.get(), bytes, tmp)) return fail(e);
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (fd.reset() != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(SysError("rename", tmp, errno));

  // Makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported as a failed write.
  sync::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

}  // namespace

Error writeToFile(const EventLogPluginConfig& value, const std::string& path) {
  return ReplaceFile(path, EncodeConfigFile(value));
}

// ---------------------------------------------------------------- edits

namespace {

// Copies the record in force, lets `edit` change the copy, then publishes it
// and writes it back. `edit` returns an error to leave everything unchanged.
template <class Fn>
Error EditAndWrite(ConfigStore& store, const std::string& path, Fn&& edit) {
  std::lock_guard lk(store.WriteMutex());
  auto next = std::make_shared<EventLogPluginConfig>(*store.Load());
  RETURN_IF_ERROR(edit(*next));
  ConfigStore::Snapshot published = std::move(next);
  store.Publish(published);
  return writeToFile(*published, path);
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

Error AddRule(Rule rule) { return AddRule(InForce(), entity::Settings().ConfigPath, std::move(rule)); }

Error DeleteRule(const Rule& rule) { return DeleteRule(InForce(), entity::Settings().ConfigPath, rule); }

std::pair<bool, int> FindRule(const Rule& rule) { return FindRule(*InForce().Load(), rule); }

}  // namespace twk::model
