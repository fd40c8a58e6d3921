// The folding table between the event queue and the agent: repeated records
// with one event id are held back for a short time and leave as one record
// with a duplication count and the joined message texts.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"

namespace twk::handler {

// The folding settings, with the delivery side's defaults already applied.
struct FoldingSettings {
  int32_t TimeCheck = 1000;        // milliseconds; the timer's period
  int32_t MaxTime = 5;             // minutes an entry with duplications may wait
  int32_t MaxMessageLength = 10000;  // bytes of joined message text

  // Timer step: whole seconds per tick (999 ms gives 0).
  int64_t Step() const { return TimeCheck / 1000; }
  // Counter value at which an entry with duplications leaves on the timer.
  int64_t Limit() const { return static_cast<int64_t>(MaxTime) * 60; }
};

struct postponedEvent {
  eventlog::EventLogMessage eventLogMessage;  // the record standing for the entry
  utils::Time createdAt;                      // time of the latest record to reach the entry
  utils::Time updatedAt;                      // zero until a second record arrives
  std::vector<std::string> messages;          // gathered messages, in arrival order
  int64_t msgLen = 0;                         // sum of the byte lengths of messages
  int32_t duplications = 0;                   // records counted in after the first
  int64_t counter = 0;                        // advanced by step at each tick

  // The record the entry is sent as: duplications, joined messages, and
  // `at` as its time in UTC.
  eventlog::EventLogMessage Folded(const utils::Time& at) const;
};

// Waits for the next tick. Returns false when `token` is stopped first.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const std::stop_token& token) = 0;
};

// A ticker on the steady clock with a fixed period (> 0); missed ticks are
// dropped rather than fired in a burst.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::milliseconds period);
  bool Wait(const std::stop_token& token) override;

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

class eventPull {
 public:
  // Sends one record on its own (the single flag of the delivery side).
  using SendFunc = std::function<void(eventlog::EventLogMessage)>;

  eventPull(FoldingSettings settings, SendFunc send, logger::Log& log, std::string transaction_id);
  eventPull(const eventPull&) = delete;
  eventPull& operator=(const eventPull&) = delete;

  // Folds one record into the table; may send the entry it displaces.
  void addEvent(const eventlog::EventLogMessage& record);
  // Removes the entry with the record's event id.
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
  std::optional<postponedEvent> Entry(int32_t event_id) const;

 private:
  static postponedEvent newEntry(const eventlog::EventLogMessage& record);
  void deleteEventLocked(int32_t event_id) { events_.erase(event_id); }

  const FoldingSettings settings_;
  const SendFunc send_;
  logger::Log& log_;
  const std::string tx_;

  mutable std::mutex mu_;  // guards events_
  std::map<int32_t, postponedEvent> events_;

  std::mutex intake_mu_;
  std::condition_variable intake_cv_;
  bool intake_closed_ = false;
};

}  // namespace twk::handler
