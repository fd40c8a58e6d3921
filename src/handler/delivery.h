// Delivery to the agent: the delivery task takes event records off the event
// queue and gets them to the agent, through the folding table (folding mode)
// or in timed batches (flush mode, when FlushInterval is set). Every send is
// one connection to the agent's pipe carrying one POST and its response;
// sends run in the order the reports were made, on a sender thread of the
// task's own while the task goes on taking records, or, on a steady stream
// in folding mode, on the thread that made the report.
//
// Storage given back: in flush mode the records the task has taken off the
// event queue go back to it (BoundedQueue::Recycle) once joined, as spare
// storage for the matcher's next records. A record that started a batch
// element was moved from; one folded into an element keeps its texts. Either
// way what it holds does not matter: the matcher overwrites every field
// (EventLogMessage::Overwrite) and keeps only the strings' room.
//
// Per-thread state: sendRequestToAgent encodes each report into a buffer
// kept by the thread that calls it (the sender thread, or the thread that
// made the report), cleared at the start of every call, so that a batch of hundreds of kilobytes is not
// encoded into fresh pages each time. It holds the largest report's room for
// the thread's life. It also keeps the event keys of the last single report
// and the checksum of the last source it made them from, for the next report
// of the same kind. Any thread may call; a call never sees another's text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/sync/cadence.h"
#include "src/entity/context.h"
#include "src/handler/folding.h"
#include "src/handler/server.h"

namespace twk::handler {

inline constexpr int32_t kDefaultTimeCheck = 1000;          // milliseconds
inline constexpr int32_t kDefaultMaxTime = 5;               // minutes
inline constexpr int32_t kDefaultMaxMessageLength = 10000;  // bytes

// Flush mode sends a batch before its tick once it holds this many elements
// or this much JSON, so a busy interval never makes one huge request.
inline constexpr size_t kMaxBatchElements = 1000;
inline constexpr size_t kMaxBatchJSONBytes = size_t{256} << 10;

// The status file is rewritten at most this often.
inline constexpr std::chrono::milliseconds kStatusWriteInterval{250};

// The delivery settings with the defaults applied: 0 takes the default, and
// so does a value that gives no usable timer period (a negative TimeCheck; a
// negative FlushInterval selects folding mode). Each such value is logged.
model::EventLogPluginConfig applyDeliveryDefaults(model::EventLogPluginConfig cfg, logger::Log& log,
                                                  const std::string& tx);

// The body of the delivery task. The caller has already counted the task in
// the run's GlobalWait (so that a wait on the group can never miss it); the task
// marks it done on its way out, after its timer task has ended. Its tickers
// come from the run's clock, its defaults go into the run's store.
void startClient(EventLogServer s, const entity::Run& run);

// Coalesces the status-file writes of accepted deliveries: the first is
// written at once, later ones at most once per `every`, always with the
// newest time noted (a time older than one already written is never
// written). Writes run on a thread of the object's own; the time still
// pending when the object goes is written before the destructor returns,
// so a run that ends keeps its last success.
class StatusWrites {
 public:
  using WriteFunc = std::function<void(const utils::Time&)>;

  StatusWrites(std::chrono::milliseconds every, WriteFunc write);
  StatusWrites(const StatusWrites&) = delete;
  StatusWrites& operator=(const StatusWrites&) = delete;
  ~StatusWrites();

  // Notes a delivery the agent accepted at `at`. Never blocks on a write.
  void Succeeded(const utils::Time& at);
  // Writes the pending time now, if there is one.
  void Flush();

  // The writer thread's sleeps so far (each one ended by a wake-up: a
  // timer's or a success's), and whether it sleeps now. For tests, which
  // count what a stream of successes costs in wake-ups.
  uint64_t Sleeps() const;
  bool Asleep() const;

 private:
  void run(const std::stop_token& token);
  // Takes the pending time if it is newer than the last one written.
  std::optional<utils::Time> takeLocked();
  // Writes what is pending (if anything); false when nothing was.
  bool writePending();

  const WriteFunc write_;

  std::mutex write_mu_;    // one write at a time, in the order times were taken
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::optional<utils::Time> pending_;
  std::optional<utils::Time> written_;
  sync::Cadence cadence_;  // the writer's loop; its fields under mu_
  std::jthread thread_;    // last: stopped before the rest goes
};

// How a report sent with sendRequestToAgent ended, for the caller to know
// whether its records are done with.
enum class SendOutcome {
  // The agent answered with a final status: 200, or any other that drops
  // the records (500 included). Only 503 and 429 are not final.
  kAnswered,
  // Nothing was sendable: every record failed to encode (or there was
  // none). No connection was made.
  kDropped,
  // No answer was had: the run was cancelled before one came, or every
  // attempt failed and the process exit (replaced, in a test) returned.
  kUnanswered,
};

// Sends `records` in one request: the single record as a JSON object when
// `single` is set (only the first record is sent then), else a JSON array.
// Encodes first: a record that cannot be encoded is logged and left out
// alone, and when nothing is left no connection is made. A 200 answer
// rewrites the status file (through `status` when given, else at once).
// An exchange that gets no answer (a refused or reset connection, a
// request that cannot be written, an answer that cannot be read, an agent
// silent past the exchange's deadline), or an answer of 503 or 429 (the
// agent asks to be tried later), is tried again on a new connection after
// the pause between dials, up to kReportAttempts in all; after the last,
// the process ends with exit status 0, as after the last failed dial. Once
// the run is cancelled a failed exchange is not tried again. Every other
// answer is final: the records of a status other than 200 are dropped. The
// dials, the pauses and the exchanges go through the run's agent link.
[[nodiscard]] SendOutcome sendRequestToAgent(const EventLogServer& s, const entity::Run& run,
                                             std::vector<eventlog::EventLogMessage> records, bool single,
                                             StatusWrites* status = nullptr);

// Attempts of one report, the first included, before the plugin ends.
inline constexpr int kReportAttempts = 3;

// The "Brackwell-Plugin-Event-Id" values of `records`: five per record, each
// distinct text once.
std::vector<std::string> extractEventHeaders(std::span<const eventlog::EventLogMessage> records);

}  // namespace twk::handler
