// The run's counters: what the plugin has read, selected, folded and
// delivered, and what its control commands did. Start-up makes one object
// per run and hands a pointer to every task that counts; the request server
// answers them as JSON (GET /eventlog/stats) and in the Prometheus text
// format (GET /eventlog/metrics).
//
// Cost: every counter is a relaxed atomic, and the counters written by one
// thread share a cache line that no other thread writes, so threads never
// fight over a line. The counters of the processing task have exactly one
// writer and count with a plain load and store: the per-line path carries no
// locked instruction. A reader sees every value whole, but values read
// together are not taken at one instant (a stats request may see a record
// counted as selected that is not yet on the queue).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/utils/timeutil.h"

namespace twk::model {

// A count with one writing thread at a time (one thread, or writers that
// hold a common lock). Any thread may read it.
class OwnedCounter {
 public:
  void Add(uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A count any thread may add to.
class SharedCounter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level and the highest it has been, with one writer at a time.
class OwnedGauge {
 public:
  void Set(uint64_t v) {
    now_.store(v, std::memory_order_relaxed);
    if (v > max_.load(std::memory_order_relaxed)) max_.store(v, std::memory_order_relaxed);
  }
  uint64_t Now() const { return now_.load(std::memory_order_relaxed); }
  uint64_t Max() const { return max_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> max_{0};
};

// How the last exchange with the agent ended.
enum class LastExchange : uint8_t {
  kNone,      // none yet
  kOK,        // answered 200
  kRefused,   // answered with another status
  kNoAnswer,  // sent, but no answer could be read
  kNoDial,    // the agent's socket could not be reached
};

// Every value at one reading, as the two answers show it.
struct CountersSnapshot {
  std::string Version;
  utils::Time StartTime;
  double UptimeSeconds = 0;
  uint64_t ConfigGeneration = 0;

  uint64_t LinesRead = 0;
  uint64_t BytesRead = 0;
  uint64_t HeaderFailures = 0;
  uint64_t StructuredDataFailures = 0;
  uint64_t OutsideFetchWindow = 0;
  std::map<std::string, uint64_t> SelectedByOrigin;  // origin id -> records
  uint64_t RecordsFolded = 0;
  uint64_t FoldingEntries = 0;
  uint64_t FoldingEntriesMax = 0;
  uint64_t EventQueueDepth = 0;
  uint64_t EventQueueDepthMax = 0;
  uint64_t EventQueueCapacity = 0;

  uint64_t RequestsSent = 0;
  uint64_t Answers200 = 0;
  uint64_t AnswersOther = 0;
  uint64_t ExchangeFailures = 0;
  uint64_t DialFailures = 0;
  uint64_t ReportsSentAgain = 0;  // after a failed exchange or an answer of 503 or 429
  uint64_t StatusFileWrites = 0;

  std::string FollowedPath;
  uint64_t FollowedInode = 0;  // 0 while no file is open
  uint64_t FollowedSize = 0;   // of the file now at the path; 0 when there is none
  uint64_t ReadOffset = 0;     // bytes read from the open file
  uint64_t UnreadBytes = 0;    // what the follower still has to read from the path
  uint64_t Truncations = 0;
  uint64_t Replacements = 0;
  uint64_t LinesCut = 0;

  uint64_t ReloadsAccepted = 0;
  uint64_t ReloadsRefused = 0;
  uint64_t RuleEditsAccepted = 0;
  uint64_t RuleEditsRefused = 0;
  uint64_t ControlConnectionsTimedOut = 0;
  uint64_t ControlConnectionsEvicted = 0;

  // The confinement in force since start-up.
  uint64_t LandlockABI = 0;  // 0: no Landlock ruleset
  bool NoNewPrivs = false;
  std::string CapabilitiesKept;  // "cap_chown,cap_fowner", "" for none

  // Records as syslog lines: a folded report stands for 1 + its duplications.
  uint64_t RecordsDelivered = 0;           // in reports the agent answered 200
  uint64_t RecordsDroppedRefused = 0;      // in reports answered otherwise
  uint64_t RecordsDroppedUnencodable = 0;  // with no JSON form
  uint64_t RecordsDroppedNoAnswer = 0;     // in reports given up unanswered
  uint64_t RecordsDroppedNoRule = 0;       // lines no rule selects at any age
  utils::Time LastDelivery;                // zero time until the first 200
  LastExchange LastExchangeOutcome = LastExchange::kNone;
  std::string LastExchangeDetail;  // the error or the status of a failed one
  uint64_t DropInDirectoriesMissing = 0;

  // The read position: the offset last saved and when, and how this start
  // began (PositionStart says which case: "resumed", "caught up from
  // rotated copy", or why it started afresh).
  uint64_t PositionOffset = 0;
  utils::Time PositionSavedTime;  // zero time before the first save
  bool PositionResumed = false;
  std::string PositionStart;
  uint64_t PositionCaughtUpBytes = 0;
  uint64_t PositionBytesNotFound = 0;

  // The process, from /proc/self at the reading.
  double ProcessCPUSeconds = 0;
  uint64_t ProcessResidentBytes = 0;
  uint64_t ProcessOpenFDs = 0;
  uint64_t ProcessMaxFDs = 0;
  double ProcessStartTimeSeconds = 0;  // since the epoch

  uint64_t RecordsSelected() const;
};

class Counters {
 public:
  explicit Counters(std::string version = {});
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // Written by the processing task only: the follower and the matcher.
  struct alignas(64) ReadingCounters {
    OwnedCounter LinesRead;
    OwnedCounter BytesRead;
    OwnedCounter HeaderFailures;
    OwnedCounter StructuredDataFailures;
    // Lines no rule selected, of which at least one rule that would have
    // selected them turned them down for its fetch window.
    OwnedCounter OutsideFetchWindow;
    OwnedCounter Truncations;   // the file read again from its start
    OwnedCounter Replacements;  // another file took the path
    OwnedCounter LinesCut;      // lines delivered cut to the bytes the parser reads
    // Records no rule selects, nor would at any age.
    OwnedCounter NoRule;
    std::atomic<uint64_t> Inode{0};   // of the open file; 0 while none is open
    std::atomic<uint64_t> Offset{0};  // bytes read from the open file

    void Read(uint64_t bytes, uint64_t offset) {
      BytesRead.Add(bytes);
      Offset.store(offset, std::memory_order_relaxed);
    }
    void Opened(uint64_t inode) {
      Inode.store(inode, std::memory_order_relaxed);
      Offset.store(0, std::memory_order_relaxed);
    }
    void ReadFromStart() {
      Truncations.Add();
      Offset.store(0, std::memory_order_relaxed);
    }
  } Reading;

  // Written by the delivery task and the folding timer task.
  struct alignas(64) DeliveryCounters {
    SharedCounter RecordsFolded;  // records counted into an entry as duplications
    OwnedGauge FoldingEntries;    // set under the folding table's lock
    SharedCounter RequestsSent;   // = Answers200 + AnswersOther + ExchangeFailures
    SharedCounter Answers200;
    SharedCounter AnswersOther;
    SharedCounter ExchangeFailures;
    SharedCounter DialFailures;
    // Attempts after a report's first: its exchange failed, or the agent
    // answered 503 or 429.
    SharedCounter ReportsSentAgain;
    SharedCounter StatusFileWrites;
    // Records as syslog lines (a report's 1 + duplications), by their end.
    SharedCounter RecordsDelivered;
    SharedCounter RecordsDroppedRefused;
    SharedCounter RecordsDroppedUnencodable;
    // Given up without an answer: the last attempt failed, or the run was
    // cancelled before one came. Not counted while the report is still to be
    // sent again.
    SharedCounter RecordsDroppedNoAnswer;
  } Delivery;

  // Written by the request server and its commands.
  struct alignas(64) ControlCounters {
    SharedCounter ReloadsAccepted;
    SharedCounter ReloadsRefused;
    SharedCounter RuleEditsAccepted;
    SharedCounter RuleEditsRefused;
    // Control connections closed unanswered because their request was not
    // whole by its deadline, or to make room for a newer connection.
    SharedCounter ConnectionsTimedOut;
    SharedCounter ConnectionsEvicted;
    // 1 for the record read at start, then one more for every reload or
    // rule edit that took effect.
    SharedCounter ConfigGeneration;
  } Control;

  // The count of records selected for `origin_id`; the same slot for the
  // object's whole life. Takes a lock: call it when a rule set is prepared,
  // never per line. The slot has the processing task as its one writer.
  OwnedCounter* SelectedSlot(const std::string& origin_id);

  // Tells this object from any other made in the process, even one at the
  // same address: a cache of slots keyed by it never outlives its object.
  uint64_t Id() const { return id_; }

  // The path the follower follows; set once before the processing task starts.
  void SetFollowedPath(std::string path);

  // The confinement start-up put in force; set once, after start-up.
  void SetConfinement(uint64_t landlock_abi, bool no_new_privs, std::string capabilities_kept);

  // How an exchange with the agent ended: the health answer's second half.
  // `detail` says why one failed. A 200 answer also notes the time.
  void NoteExchange(LastExchange outcome, std::string detail = {});

  // How this start found its read position; set once before reading starts.
  void SetPositionStart(bool resumed, std::string how, uint64_t caught_up_bytes, uint64_t bytes_not_found);
  // A save of the read position.
  void NotePositionSaved(uint64_t offset, const utils::Time& at);

  // Drop-in directories found missing by the rsyslog set-up.
  void SetDropInDirectoriesMissing(uint64_t n) { drop_in_missing_.store(n, std::memory_order_relaxed); }

  // Reads every counter; the event queue's levels come from its owner. The
  // followed file's size is taken from the path now.
  CountersSnapshot Take(uint64_t queue_depth, uint64_t queue_depth_max, uint64_t queue_capacity) const;

 private:
  struct alignas(64) Slot {
    OwnedCounter count;
  };

  const uint64_t id_;
  const std::string version_;
  const utils::Time started_;
  const std::chrono::steady_clock::time_point started_steady_;

  mutable std::mutex mu_;  // guards the fields below
  std::string followed_path_;
  uint64_t landlock_abi_ = 0;
  bool no_new_privs_ = false;
  std::string capabilities_kept_;
  LastExchange last_exchange_ = LastExchange::kNone;
  std::string last_exchange_detail_;
  utils::Time last_delivery_;
  bool position_resumed_ = false;
  std::string position_start_;
  uint64_t position_caught_up_ = 0;
  uint64_t position_not_found_ = 0;
  uint64_t position_offset_ = 0;
  utils::Time position_saved_;
  std::atomic<uint64_t> drop_in_missing_{0};
  std::deque<Slot> slots_;  // a deque never moves its elements
  std::map<std::string, Slot*, std::less<>> by_origin_;
};

// The JSON object of GET /eventlog/stats: lowerCamel keys, one line, ended
// by a line feed.
std::string StatsJSON(const CountersSnapshot& s);

// The answer of GET /eventlog/metrics in the Prometheus text exposition
// format 0.0.4.
std::string PrometheusText(const CountersSnapshot& s);

// The answer of GET /eventlog/health: healthy when the follower has its
// file open and the last exchange with the agent was answered 200 (or none
// was needed yet); `reason` is one line saying so, or what is wrong.
struct Health {
  bool Healthy = false;
  std::string Reason;
};
Health HealthOf(const CountersSnapshot& s);

// The fixed request paths, and the media type of the metrics answer.
inline constexpr std::string_view kStatsPath = "/eventlog/stats";
inline constexpr std::string_view kMetricsPath = "/eventlog/metrics";
inline constexpr std::string_view kHealthPath = "/eventlog/health";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";
inline constexpr std::string_view kStatsContentType = "application/json";

}  // namespace twk::model
