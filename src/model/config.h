// The plugin's configuration record, its JSON/environment loader, and the
// record in force: an immutable snapshot that readers take per use and
// writers replace whole, so no reader ever sees a half-changed record.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/exception/result.h"
#include "lib/runtime/logger/level.h"
#include "lib/runtime/logger/log.h"

namespace twk::model {

// What one pattern may cost. Lines are written by any local user and every
// line is searched with every filter, so a pattern is refused at load (and
// so at reload and add-rule) when its compiled program is larger than the
// limit, or RE2 cannot compile it within the memory budget. The budget also
// bounds the search's DFA cache, which RE2 takes from the same budget: one
// pattern holds about a MiB at most, whatever lines arrive.
//
// A small program can still need exponentially many DFA states (`a[ab]{14}c`
// needs 2^15): once they outgrow the cache, RE2 falls back to its NFA and a
// crafted 3 KB line costs a millisecond. So the states the unanchored search
// can reach are counted at load (see pattern_cost.h), and a pattern is
// refused past kPatternMaxStates, or when those states would take more than
// a quarter of the budget (RE2 gives the forward search's DFA about a third
// of it). Under both, every state the search can need fits in the cache.
inline constexpr int64_t kPatternMaxMem = int64_t{1} << 20;
inline constexpr int kPatternMaxProgramSize = 500;
inline constexpr int kPatternMaxStates = 2000;
inline constexpr int64_t kPatternMaxCacheBytes = kPatternMaxMem / 4;

// A compiled regular expression with the text it was compiled from.
struct Regexp {
  std::shared_ptr<const re2::RE2> Compiled;  // shared: snapshots copy rules cheaply
  std::string Pattern;

  // Compiles `pattern` (RE2 syntax) within the limits above: "error parsing
  // regexp: ..." for a pattern that is not RE2 syntax, "error compiling
  // pattern: ..." for one over a limit. While an expression compiled from
  // the same text is still held anywhere (the configuration in force, say),
  // it is shared instead of compiled again: a reload of an unchanged file
  // compiles nothing.
  static Result<Regexp> Compile(std::string pattern);
  // The JSON reading rule: quotes stripped from both ends of the raw token,
  // each pair of backslashes made one, nothing else decoded.
  static Result<Regexp> FromRawJSON(std::string_view raw_token);
};

struct Filter {
  std::string Field;
  std::optional<Regexp> PositiveMatch;
  std::optional<Regexp> NegativeMatch;
};

struct EventDetails {
  int32_t Facility = 0;
  std::string Source;
  std::string Channel;
  std::vector<std::string> EventIDs;
  std::vector<int32_t> Severity;
  std::string FetchTime;
  bool CaptureXMLView = false;
};

struct Rule {
  int32_t RuleID = 0;
  std::string Collector;
  std::string Description;
  std::string OriginID;
  model::EventDetails EventDetails;
  std::vector<Filter> Filters;
};

struct PluginPath {
  std::string Shutdown;
  std::string Reload;
  std::string AddRule;
  std::string DeleteRule;
};

struct AgentPath {
  std::string Data;
};

struct EventLogPluginConfig {
  model::PluginPath PluginPath;
  model::AgentPath AgentPath;
  std::string RSyslogFilePath;
  std::optional<logger::LogLevel> LogLevel;
  int64_t MaxLogFileSizeInMB = 0;
  int32_t OldLogFileToKeep = 0;
  std::string GlobalFetchTime;
  std::vector<Rule> Rules;
  int32_t FlushInterval = 0;
  std::string ShutdownTimeout;
  int32_t TimeCheck = 0;
  int32_t MaxTime = 0;
  int32_t MaxMessageLength = 0;
  bool EnableSecDescOnNamedPipe = false;
  std::string MinSleepStartupInSeconds;
  std::string MaxSleepStartupInSeconds;
  bool EmitOverlapCopyStats = false;
  // "off" turns the Landlock ruleset of the confinement after start-up off;
  // "" (absent) and "on" keep it on. Read at start only.
  std::string Landlock;
  // "off" turns the durable read position off: no position file, the whole
  // file read at every start, fetch-time windows from each start. "" and
  // "on" keep it on. Read at start only.
  std::string ReadPosition;
};

// syslog facility code -> channel name; "" for codes without an entry.
std::string_view FacilityName(int64_t code);

struct DecodeReport;

// The largest configuration file the loader reads (and so both offline
// checks, which read it through the loader): a file past it is refused
// without being held in memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Loads a record: environment (TWK_...) defaults and overrides first, then
// the JSON file over them. Does not touch the record in force. Logs what it
// looks for and what fails through `log`, with the empty transaction id.
Result<EventLogPluginConfig> ReadConfigFromJSON(const std::string& path, logger::Log& log);
// The same load for tools that check a file: `text` (may be null) receives
// the file's contents, `report` (may be null) what the decode saw besides
// the record.
Result<EventLogPluginConfig> ReadConfigFromJSON(const std::string& path, logger::Log& log, std::string* text,
                                                DecodeReport* report);

// Decodes a configuration document over `base` (the loader passes the
// environment step's record): keys present replace fields, absent keys keep
// them. No environment, no defaults, no logging; the loader's decode step.
Result<EventLogPluginConfig> DecodeConfigJSON(std::string_view json, EventLogPluginConfig base = {},
                                              DecodeReport* report = nullptr);

// Decodes one rule from its JSON form into a fresh rule (the add/delete
// rule commands' task input).
Result<Rule> DecodeRuleJSON(std::string_view json);

// The record in force. Readers take a snapshot (cheap, lock held only for a
// pointer copy); writers publish a new record. Generation() changes on every
// publish, so a hot reader can keep its snapshot until it changes. Its values
// are drawn from one counter for the whole process: no two stores (say, the
// runs of two tests) ever show the same number, so a reader's cache keyed by
// it can never take one store's record for another's.
//
// Every writer goes through Replace, ReplaceIf or Edit, which serialise on a
// lock of the store's own: an edit's copy-change-publish can never publish a
// copy of a record that another writer has replaced in the meantime.
class ConfigStore {
 public:
  using Snapshot = std::shared_ptr<const EventLogPluginConfig>;

  Snapshot Load() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

  // Publishes `next` whatever is in force.
  void Replace(Snapshot next) {
    std::lock_guard wlk(write_mu_);
    publish(std::move(next));
  }
  void Replace(EventLogPluginConfig next) { Replace(std::make_shared<const EventLogPluginConfig>(std::move(next))); }

  // Publishes `next` only while `expected` is still the record in force;
  // true when it did.
  bool ReplaceIf(const Snapshot& expected, Snapshot next) {
    std::lock_guard wlk(write_mu_);
    if (Load() != expected) return false;
    publish(std::move(next));
    return true;
  }

  // Copy-change-publish: fn(copy) changes a copy of the record in force, no
  // other writer running meanwhile. When fn returns an Error, the copy is
  // published only if that error is empty (so fn may write the copy to disk
  // first and publish only what is stored); any other result publishes it.
  // Returns fn's result.
  template <class Fn>
  auto Edit(Fn&& fn) {
    std::lock_guard wlk(write_mu_);
    auto copy = std::make_shared<EventLogPluginConfig>(*Load());
    auto r = fn(*copy);
    if constexpr (std::is_same_v<decltype(r), Error>) {
      if (r) return r;
    }
    publish(std::move(copy));
    return r;
  }

  // The names the record's first users know: the same as Replace.
  void Store(EventLogPluginConfig cfg) { Replace(std::move(cfg)); }
  void Publish(Snapshot s) { Replace(std::move(s)); }

 private:
  void publish(Snapshot s) {
    std::lock_guard lk(mu_);
    cur_ = std::move(s);
    gen_.store(NextGeneration(), std::memory_order_release);
  }
  static uint64_t NextGeneration();

  mutable std::mutex mu_;  // guards cur_ for the pointer copy of Load()
  std::mutex write_mu_;    // one writer at a time
  Snapshot cur_ = std::make_shared<const EventLogPluginConfig>();
  std::atomic<uint64_t> gen_{NextGeneration()};
};

}  // namespace twk::model
