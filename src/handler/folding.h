// The folding table between the event queue and the agent: repeated records
// of one identity (event id, origin, host, source, facility, severity) are
// held back for a short time and leave as one record with a duplication
// count and the joined message texts. Records of different identities never
// share an entry, so a record that reaches the agent names the host, source
// and severity of every record counted into it.
//
// Threads: the delivery task calls addEvent; the timer task runs sendEvents
// (ticks, removals, the final flush). One lock guards the table; addEvent
// and a tick's visit hold it across their sends, so the two never interleave
// a change of the table with a send taken from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/ticker.h"
#include "lib/utils/hash.h"
#include "lib/utils/timeutil.h"
#include "src/model/counters.h"

namespace twk::handler {

// How many entries the table holds at most: a stream of many identities
// cannot grow it without bound.
inline constexpr size_t kMaxFoldingEntries = 1000;
// How many bytes the table's entries may keep at most, counted as
// postponedEvent::Bytes() does. Any local user can fill every entry through
// syslog: 1,000 programs with three different 3 KB messages each kept
// about 9 MB of text and took the plugin to 18.4 MB, over its 12 MB goal.
// Measured with that load, the plugin's peak is about 6.4 MB plus 1.35 MB
// per MiB of budget (the allocator's overhead, records on their way): 9.1
// MB with 2 MiB, 11.8 MB with 4 MiB. 2 MiB leaves some 3 MB for what may
// come at the same time (a control request's body, a report being
// encoded, the log's buffers), and still holds about 200 entries of the
// longest messages, or thousands of ordinary ones (the count limit then
// applies first).
inline constexpr size_t kMaxFoldingBytes = 2 << 20;

// The folding settings, with the delivery side's defaults already applied.
struct FoldingSettings {
  int32_t TimeCheck = 1000;          // milliseconds; the timer's period
  int32_t MaxTime = 5;               // minutes an entry with duplications may wait
  int32_t MaxMessageLength = 10000;  // bytes of joined message text
  size_t MaxEntries = kMaxFoldingEntries;
  size_t MaxBytes = kMaxFoldingBytes;
  // Lets go of a record's hold on the read position once the record is
  // counted into an entry that holds an older line: the entry's own hold,
  // carried by whatever it is sent as, stands for both. Not set: holds are
  // not looked at.
  std::function<void(uint64_t hold)> Release = nullptr;

  // Timer step: whole seconds per tick (999 ms gives 0). Drives the lone
  // record's second-tick rule.
  int64_t Step() const { return TimeCheck / 1000; }
  // Milliseconds an entry with duplications waits before it leaves on the
  // timer. Counted in milliseconds so that any TimeCheck reaches it.
  int64_t LimitMs() const { return static_cast<int64_t>(MaxTime) * 60'000; }
};

// What makes records belong together. Two records fold into one entry only
// when all of these are equal.
struct FoldKey {
  int32_t EventID = 0;
  std::string OriginID;
  std::string Hostname;
  std::string Source;
  int32_t Facility = 0;
  int32_t Severity = 0;

  static FoldKey Of(const eventlog::EventLogMessage& m) {
    return {m.EventID, m.OriginID, m.Hostname, m.Source, m.Facility, m.Severity};
  }
};

// Hashes and compares identities, and finds a record's entry without
// copying its texts (a record and a key hash alike).
struct FoldKeyHash {
  using is_transparent = void;
  template <class K>
  size_t operator()(const K& k) const {
    uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(k.EventID)) << 32) ^
                 (static_cast<uint64_t>(static_cast<uint32_t>(k.Facility)) << 16) ^ static_cast<uint32_t>(k.Severity);
    h = utils::HashText(k.OriginID, h);
    h = utils::HashText(k.Hostname, h);
    return utils::HashText(k.Source, h);
  }
};
struct FoldKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.EventID == b.EventID && a.Facility == b.Facility && a.Severity == b.Severity && a.Source == b.Source &&
           a.Hostname == b.Hostname && a.OriginID == b.OriginID;
  }
};
// An index of identities.
template <class V>
using FoldIndex = std::unordered_map<FoldKey, V, FoldKeyHash, FoldKeyEqual>;

struct postponedEvent {
  eventlog::EventLogMessage eventLogMessage;  // the record standing for the entry
  utils::Time createdAt;                      // time of the latest record to reach the entry
  utils::Time updatedAt;                      // zero until a second record arrives
  std::vector<std::string> messages;          // gathered messages, in arrival order (through Gather)
  std::vector<size_t> messageHashes;          // their hashes, in the same order
  int64_t msgLen = 0;                         // sum of the byte lengths of messages
  int32_t duplications = 0;                   // records counted in after the first
  int64_t counter = 0;                        // advanced by step at each tick
  int64_t waitedMs = 0;                       // advanced by TimeCheck at each tick
  size_t bytes = 0;                           // what the table counts for it, as of its last change

  // The record the entry is sent as: duplications, joined messages, and
  // `at` as its time in UTC.
  eventlog::EventLogMessage Folded(const utils::Time& at) const;

  // The bytes the entry keeps, near enough: every text it holds (the
  // gathered messages, the standing record's texts, the index's copy of the
  // identity) and a fixed share for the structures around them. Counted
  // from sizes, not capacities, so a count does not depend on how a text
  // was built.
  size_t Bytes() const;

  static size_t HashOf(std::string_view message) { return utils::HashText(message); }
  // True when `message` (of hash `hash`) is among the gathered ones. An
  // entry gathers dozens of messages, most of the same few lengths: the
  // hashes spare comparing each text in full.
  bool Holds(std::string_view message, size_t hash) const;
  void Gather(std::string message, size_t hash);
};

// The tickers of the folding timer come from the run's clock.
using sync::PeriodicTicker;
using sync::Ticker;

class eventPull {
 public:
  // Sends one record on its own (the single flag of the delivery side).
  using SendFunc = std::function<void(eventlog::EventLogMessage)>;

  // Counts records folded and the entries now and at most into `stats`,
  // which outlives the table.
  eventPull(FoldingSettings settings, model::Counters& stats, SendFunc send, logger::Log& log,
            std::string transaction_id);
  eventPull(const eventPull&) = delete;
  eventPull& operator=(const eventPull&) = delete;

  // Folds one record into the entry of its identity; may send the entry it
  // displaces, or, when the table is full (by count or by bytes), the
  // entries that have waited longest. A sent entry carries the time of the
  // latest record that reached it, never the newcomer's.
  void addEvent(eventlog::EventLogMessage record);
  // addEvent for each record in order, under one taking of the lock. The
  // records are left holding whatever storage the table did not keep, their
  // contents unspecified.
  void addEvents(std::span<eventlog::EventLogMessage> records);
  // Removes the entry of the record's identity without sending it; its
  // hold on the read position is released.
  void deleteEvent(const eventlog::EventLogMessage& record);
  // The timer task's body: one onTick per tick until `token` is stopped,
  // then the final flush once intake has been closed.
  void sendEvents(const std::stop_token& token, Ticker& ticker);
  // One tick of the timer: sends entries that have waited long enough.
  void onTick();
  // Takes every entry out and sends each as a folded record.
  void flushPostponedEnriched();

  // The delivery task calls this once it will add nothing more. The final
  // flush waits for it, so that a record the delivery task was folding in
  // while the run was cancelled is not left behind in the table.
  void closeIntake();

  // Inspection, for tests and diagnostics.
  size_t Size() const;
  // The sum of the entries' Bytes().
  size_t Bytes() const;
  // The entry of the record's identity, if one waits.
  std::optional<postponedEvent> Entry(const eventlog::EventLogMessage& like) const;

 private:
  using Entries = std::list<postponedEvent>;

  static postponedEvent newEntry(eventlog::EventLogMessage record);
  // Appends a new entry (the youngest) and indexes it.
  void insertLocked(eventlog::EventLogMessage record);
  // Moves from `record` only what the table keeps; the rest stays for reuse.
  void addLocked(eventlog::EventLogMessage& record);
  Entries::iterator deleteEventLocked(Entries::iterator it);
  // A record counted into an entry: its hold goes, the entry's stays.
  void releaseLocked(eventlog::EventLogMessage& record);
  // Counts an entry's bytes again after it changed.
  void recountLocked(postponedEvent& e);
  // Over the byte budget, the entries that have waited longest are sent
  // and leave, as when the table is full by count.
  void trimLocked();
  // Sends the entry that has waited longest, folded, and removes it.
  void sendOldestLocked();
  void countEntriesLocked() const;

  const FoldingSettings settings_;
  model::Counters& stats_;
  const SendFunc send_;
  logger::Log& log_;
  const std::string tx_;

  // Guards entries_ and index_. Entries are kept in the order they were
  // made, so the front is the one that has waited longest.
  mutable std::mutex mu_;
  Entries entries_;
  FoldIndex<Entries::iterator> index_;
  size_t bytes_ = 0;  // the sum of the entries' `bytes`

  std::mutex intake_mu_;
  std::condition_variable intake_cv_;
  bool intake_closed_ = false;
};

}  // namespace twk::handler
