// The run's counters: what the plugin has read, selected, folded and
// delivered, and what its control commands did. Start-up makes one object
// per run and hands a pointer to every task that counts; the request server
// answers them as JSON (GET /eventlog/stats) and in the Prometheus text
// format (GET /eventlog/metrics). Each counter is declared once, in
// counter_table.def: its member here, its field of the snapshot, its JSON key
// and its metric all come from that one row.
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

// The records selected, by the origin id of the rule that selected them.
using OriginCounts = std::map<std::string, uint64_t>;

// Every value at one reading, as the two answers show it. The fields are
// declared by counter_table.def, which says what each one is.
struct CountersSnapshot {
#define TWK_READING(Class, Live, Field, row) uint64_t Field = 0;
#define TWK_DELIVERY(Class, Live, Field, row) uint64_t Field = 0;
#define TWK_CONTROL(Class, Live, Field, row) uint64_t Field = 0;
#define TWK_VALUE(Type, Field, row) Type Field{};
#include "src/model/counter_table.def"

  // How the last exchange with the agent ended, for the health answer; the
  // detail is the error or the status of a failed one.
  LastExchange LastExchangeOutcome = LastExchange::kNone;
  std::string LastExchangeDetail;

  uint64_t RecordsSelected() const;
};

class Counters {
 public:
  explicit Counters(std::string version = {});
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // The live counters, in three groups by writer, each on cache lines of its
  // own. Their members are declared by counter_table.def, with what each one
  // counts.

  // Written by the processing task only: the follower and the matcher.
  struct alignas(64) ReadingCounters {
#define TWK_READING(Class, Live, Field, row) Class Live{};
#include "src/model/counter_table.def"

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
#define TWK_DELIVERY(Class, Live, Field, row) Class Live{};
#include "src/model/counter_table.def"
  } Delivery;

  // Written by the request server and its commands.
  struct alignas(64) ControlCounters {
#define TWK_CONTROL(Class, Live, Field, row) Class Live{};
#include "src/model/counter_table.def"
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
  // What the health answer reads: every counter and value kept here, but
  // neither the followed file's size nor the process's figures (left 0) nor
  // the event queue's levels. A probe that comes every few seconds then
  // reads no file: no stat, nothing of /proc.
  CountersSnapshot TakeForHealth() const;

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
