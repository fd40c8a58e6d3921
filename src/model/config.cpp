#include "src/model/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "lib/runtime/logger/logger.h"
#include "lib/runtime/sync/unique_fd.h"
#include "lib/runtime/util/util.h"
#include "lib/utils/fileio.h"
#include "src/model/config_table.h"
#include "src/model/pattern_cost.h"

namespace twk::model {

// ---------------------------------------------------------------- Regexp

namespace {

// Why the search for `pattern` is too expensive, or "" when it is not.
std::string Verdict(const SearchCost& cost) {
  if (cost.states > kPatternMaxStates) {
    return "error compiling pattern: its search needs more than " + std::to_string(kPatternMaxStates) + " states";
  }
  if (cost.cache_bytes > kPatternMaxCacheBytes) {
    return "error compiling pattern: its search needs " + std::to_string(cost.states) + " states of " +
           std::to_string(cost.byte_classes) + " byte classes, about " + std::to_string(cost.cache_bytes >> 10) +
           " KiB, over the limit of " + std::to_string(kPatternMaxCacheBytes >> 10) + " KiB";
  }
  return "";
}

// The verdicts on patterns that took many states to measure, since a
// configuration may repeat one, and a refused one is measured again on
// every load that holds it (an accepted one is shared from then on).
// Cheap patterns are not kept (they cost less to measure than to hold), and
// the cache is bounded.
std::string SearchVerdict(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> verdicts;
  constexpr size_t kMaxVerdicts = 256;
  constexpr int kWorthKeeping = 100;  // states
  {
    std::lock_guard lock(mu);
    if (!verdicts.empty())
      if (auto it = verdicts.find(pattern); it != verdicts.end()) return it->second;
  }
  const SearchCost cost = MeasureSearch(pattern, kPatternMaxStates);
  std::string verdict = Verdict(cost);
  if (cost.states >= kWorthKeeping) {
    std::lock_guard lock(mu);
    if (verdicts.size() >= kMaxVerdicts) verdicts.clear();
    verdicts.emplace(pattern, verdict);
  }
  return verdict;
}

// The expressions alive in the process, by pattern text. A reload reads
// the same patterns as the configuration in force, and the rule that a
// delete-rule request names has the patterns of the rule it deletes:
// sharing the expression already compiled for a text costs nothing, where
// compiling it again costs its time and, while the configuration in force
// still holds the old one, its memory twice over (with 1,000 rules, most of
// a reload's peak). Only accepted expressions are kept, and every limit
// they passed depends on the pattern text alone (the options are the same
// for every pattern), so a shared one would pass them again and a refused
// pattern is compiled and refused afresh, with the same error. Entries are
// weak: an expression goes when the last rule that holds it does, and the
// expired entries are swept once they could be half the table.
class ExpressionPool {
 public:
  std::shared_ptr<const re2::RE2> Find(const std::string& pattern) {
    std::lock_guard lock(mu_);
    auto it = live_.find(pattern);
    if (it == live_.end()) return nullptr;
    return it->second.lock();
  }

  void Keep(const std::string& pattern, const std::shared_ptr<const re2::RE2>& re) {
    std::lock_guard lock(mu_);
    live_.insert_or_assign(pattern, re);
    if (live_.size() < sweep_at_) return;
    std::erase_if(live_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max(kFirstSweep, 2 * live_.size());
  }

 private:
  static constexpr size_t kFirstSweep = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const re2::RE2>> live_;
  size_t sweep_at_ = kFirstSweep;
};

ExpressionPool& Pool() {
  static ExpressionPool pool;
  return pool;
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string pattern) {
  if (auto shared = Pool().Find(pattern)) return Regexp{std::move(shared), std::move(pattern)};
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kPatternMaxMem);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    // Past the memory budget the expression is well formed, only too big.
    const char* what =
        re->error_code() == RE2::ErrorPatternTooLarge ? "error compiling pattern: " : "error parsing regexp: ";
    return MakeError(what + re->error() + ": `" + pattern + "`");
  }
  // The search runs the forward program, and the reverse one (which RE2
  // compiles on first use) only for a pattern anchored at its end: that
  // takes a "$" or "\\z", so other patterns are spared the second compile,
  // a third of the load's time for a file of many rules.
  const bool may_end_anchor = pattern.find('$') != std::string::npos || pattern.find("\\z") != std::string::npos;
  for (const int size : {re->ProgramSize(), may_end_anchor ? re->ReverseProgramSize() : 0}) {
    const std::string quoted = ": `" + pattern + "`";
    // A reverse program past the budget shows as -1.
    if (size < 0) return MakeError("error compiling pattern: pattern too large - compile failed" + quoted);
    if (size > kPatternMaxProgramSize) {
      return MakeError("error compiling pattern: program size " + std::to_string(size) + " is over the limit of " +
                       std::to_string(kPatternMaxProgramSize) + quoted);
    }
  }
  if (auto refused = SearchVerdict(pattern); !refused.empty()) return MakeError(refused + ": `" + pattern + "`");
  Pool().Keep(pattern, re);
  return Regexp{std::move(re), std::move(pattern)};
}

Result<Regexp> Regexp::FromRawJSON(std::string_view raw) {
  // Exactly one quote at each end: a pattern that ends in an escaped quote
  // ("user \"root\"") keeps it.
  if (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  if (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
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

// ---------------------------------------------------------------- loading

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  // The size that fstat reports is only a hint: /dev/zero, a fifo or a file
  // still growing say nothing true about it, so the read itself stops one
  // byte past the limit.
  const sync::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return utils::SysError("open", path, errno);
  auto too_large = [&] {
    return MakeError("read " + path + ": larger than " + std::to_string(kMaxConfigFileBytes >> 20) + " MiB, not read");
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utils::SysError("stat", path, errno);
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxConfigFileBytes)) return too_large();
  std::string text;
  text.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : size_t{64} << 10);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxConfigFileBytes) return too_large();
      text.resize(std::min(text.size() * 2, kMaxConfigFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigFileBytes) return too_large();
  text.resize(got);
  return text;
}

}  // namespace

Result<EventLogPluginConfig> ReadConfigFromJSON(const std::string& path, logger::Log& log) {
  return ReadConfigFromJSON(path, log, nullptr, nullptr);
}

Result<EventLogPluginConfig> ReadConfigFromJSON(const std::string& path, logger::Log& log, std::string* text_out,
                                                DecodeReport* report) {
  log.Debug("", "Looking for JSON config file (%s)", path);
  EventLogPluginConfig cfg;
  if (Error e = ApplyEnvironment(cfg)) log.Error("", e.Text(), "Reading env variables failed\n");

  auto fail = [&](const Error& e) -> Result<EventLogPluginConfig> {
    log.Error("", e.Text(), "Reading configuration from JSON (%s) failed: %s\n", path, e.Text());
    return e;
  };
  auto text = ReadWholeFile(util::CleanPath(path));
  if (!text) return fail(text.error());
  if (text_out) *text_out = *text;
  auto decoded = DecodeConfigJSON(*text, std::move(cfg), report);
  if (!decoded) return fail(decoded.error());
  cfg = std::move(decoded).value();
  ApplyBlankDefaults(cfg);
  log.Debug("", "Configuration has been read from JSON (%s) successfully\n", path);
  return cfg;
}

Result<EventLogPluginConfig> DecodeConfigJSON(std::string_view json, EventLogPluginConfig base, DecodeReport* report) {
  RETURN_IF_ERROR(DecodeJSON(json, ConfigKeys(), &base, report));
  return base;
}

Result<Rule> DecodeRuleJSON(std::string_view json) {
  Rule r;
  RETURN_IF_ERROR(DecodeJSON(json, RuleKeys(), &r));
  return r;
}

uint64_t ConfigStore::NextGeneration() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace twk::model
