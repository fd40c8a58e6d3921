#include "src/handler/delivery.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>
#include <thread>

#include "lib/json/writer.h"
#include "lib/runtime/logger/format.h"
#include "lib/runtime/sync/queue.h"
#include "lib/runtime/sync/thread_name.h"
#include "lib/utils/timeutil.h"
#include "lib/utils/utils.h"
#include "src/handler/pipes.h"
#include "src/model/position.h"
#include "src/model/status.h"

namespace twk::handler {

namespace {

using eventlog::EventLogMessage;

// Runs a function when the scope is left, whichever way.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

void writeStatusFile(const std::string& config_path, const utils::Time& at, logger::Log& log, const std::string& tx,
                     model::Counters& stats) {
  if (Error e = model::SetLastSuccessEventInEvtStatusFile(config_path, at, model::kNoRecordPositions)) {
    log.Error(tx, e.Text(), " Error while writing to the file");
    return;
  }
  stats.Delivery.StatusFileWrites.Add();
}

// The defaults go into the record in force too, so that a later write-back
// of the configuration shows them. Only while the record in force is still
// the one the server started from: a reload that came first wins.
void publishDefaults(model::ConfigStore& store, const std::shared_ptr<const model::EventLogPluginConfig>& started_with,
                     const std::shared_ptr<const model::EventLogPluginConfig>& defaulted) {
  store.ReplaceIf(started_with, defaulted);
}

// A record whose time has no JSON form, in its own zone or in UTC (the form
// a folded record takes), is dropped here, before it can share an entry or
// a batch with others: a record that cannot be encoded must never take the
// records joined with it down too. Logged as a failed encoding.
// Lets go of a record's hold on the read position: the agent has answered
// for it, or it was dropped for a reason of its own.
void releaseHold(const EventLogServer& s, uint64_t hold) {
  if (hold != 0 && s.Positions != nullptr) s.Positions->Release(hold);
}

bool admit(const EventLogServer& s, model::Counters& stats, const EventLogMessage& record, logger::Log& log,
           const std::string& tx) {
  // Years 0000 to 9999 of the time's own calendar, as seconds since the
  // epoch: two comparisons instead of a calendar conversion per record.
  auto encodable = [](const utils::Time& t) {
    constexpr int64_t kYear0 = -62'167'219'200, kYear10000 = 253'402'300'800;
    const int64_t local = t.sec + t.offset;
    return local >= kYear0 && local < kYear10000;
  };
  if (encodable(record.CreatedAt) && encodable(record.CreatedAt.UTC())) return true;
  EventLogMessage folded = record;
  folded.CreatedAt = encodable(record.CreatedAt) ? record.CreatedAt.UTC() : record.CreatedAt;
  Result<std::string> body = eventlog::EncodeJSON(folded);
  log.Error(tx, body ? "" : body.error().Text(), "error while marshaling json");
  stats.Delivery.RecordsDroppedUnencodable.Add();
  releaseHold(s, record.Hold);
  return false;
}

// The syslog records a report element stands for: itself and those folded
// into it.
uint64_t recordsIn(const EventLogMessage& r) { return 1 + static_cast<uint64_t>(std::max<int64_t>(r.Duplications, 0)); }

size_t decimalDigits(int64_t v) {
  size_t n = v < 0 ? 2 : 1;
  for (v = v < 0 ? -v : v; v >= 10; v /= 10) ++n;
  return n;
}

// Flush mode's batch. A record joins the element of its identity (counted,
// and its message appended when it differs from the whole text gathered so
// far); a new identity starts an element. An element's joined text stays
// below MaxMessageLength like a folding entry's: the message that would
// reach it starts a new element, which the identity's later records join.
// The batch keeps count of its JSON size so the delivery task can send it
// before its tick once it is large.
class FlushBatch {
 public:
  // `release` lets go of the hold of a record counted into an element that
  // holds an older line.
  FlushBatch(int32_t max_message_length, model::Counters& stats, std::function<void(uint64_t)> release)
      : max_len_(max_message_length), stats_(stats), release_(std::move(release)) {}

  // Joins one record. True when the batch has reached its bounds and must
  // be sent now. The record is moved from only when it starts an element;
  // otherwise it keeps its storage for the event queue to reuse.
  bool Join(EventLogMessage& record) {
    record.RecordID = 0;  // left out of the JSON when sent
    if (auto open = open_.find(record); open != open_.end()) {
      EventLogMessage& e = elements_[open->second];
      const int64_t joined = static_cast<int64_t>(e.Message.size() + 2 + record.Message.size());
      if (e.Message == record.Message) {
        count(e, record);
        return full();
      }
      if (joined < max_len_) {
        count(e, record);
        json::ByteCount text;
        json::AppendString(text, record.Message);
        json_bytes_ += text.size();  // "; " and the escaped text stand where the quotes stood
        e.Message.append("; ");
        e.Message.append(record.Message);
        return full();
      }
    }
    json::ByteCount object;
    if (eventlog::AppendJSON(object, record)) object = {};  // admitted records always encode
    json_bytes_ += object.size() + (elements_.empty() ? 0 : 1);
    open_.insert_or_assign(FoldKey::Of(record), elements_.size());
    elements_.push_back(std::move(record));
    return full();
  }

  bool Empty() const { return elements_.empty(); }
  // The JSON bytes the batch may still take before it is sent early.
  size_t RoomLeft() const { return json_bytes_ >= kMaxBatchJSONBytes ? 0 : kMaxBatchJSONBytes - json_bytes_; }

  std::vector<EventLogMessage> Take() {
    std::vector<EventLogMessage> out;
    out.swap(elements_);
    open_.clear();
    json_bytes_ = 2;
    return out;
  }

 private:
  void count(EventLogMessage& e, EventLogMessage& joining) {
    if (joining.Hold != 0 && release_) release_(joining.Hold);
    joining.Hold = 0;
    json_bytes_ -= decimalDigits(e.Duplications);
    ++e.Duplications;
    stats_.Delivery.RecordsFolded.Add();
    json_bytes_ += decimalDigits(e.Duplications);
  }
  bool full() const { return elements_.size() >= kMaxBatchElements || json_bytes_ >= kMaxBatchJSONBytes; }

  const int32_t max_len_;
  model::Counters& stats_;
  const std::function<void(uint64_t)> release_;
  std::vector<EventLogMessage> elements_;
  FoldIndex<size_t> open_;  // identity -> the element its records join
  size_t json_bytes_ = 2;   // the array's JSON size: brackets, commas, elements
};

// Reports on their way to the agent. The sending (dial, request, answer)
// runs on a thread of its own, so that folding and batching go on taking
// records while the agent answers instead of leaving the event queue full.
// The box is small and bounded: when the agent is slower than the stream,
// whoever puts a report waits here, the event queue fills behind it and the
// processing task waits in turn, as it would for a synchronous send. Reports
// leave in the order they were put; the destructor sends every report still
// queued before it returns.
//
// A report put while nothing is queued or on its way may be sent by the
// thread that puts it (SendHereOrPut): on a steady stream, where the sender
// is idle between reports, handing each report over cost a wake-up of the
// sender and a sleep of its own for every report, on top of the wait for
// the agent's answer that the putting thread would otherwise have slept in
// for the next records. The caller decides when a wait on its own thread is
// harmless (its input is not backing up).
class Outbox {
 public:
  struct Report {
    std::vector<EventLogMessage> records;
    bool single = false;
  };
  using SendFunc = std::function<void(Report)>;

  // Whoever waits for room is woken once half the box is free: woken for
  // every report sent, folding slept and woke once per report (a system
  // call on the sending thread, a context switch on its own), and the half
  // still queued keeps the sender busy while it gets up.
  Outbox(size_t capacity, SendFunc send) : reports_(capacity, (capacity + 1) / 2), send_(std::move(send)) {
    thread_ = std::jthread([this] {
      sync::NameThisThread("twk-send");
      // Not cancellable: a queued report is sent (or fails) like any other,
      // under the exchange's own limits once the run is cancelled.
      while (auto r = reports_.Pop(std::stop_token{})) {
        std::lock_guard lk(sending_);
        send_(std::move(*r));
        unfinished_.fetch_sub(1);
      }
    });
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() {
    reports_.Close();
    thread_.join();
  }

  void Put(Report r) {
    unfinished_.fetch_add(1);
    reports_.Put(std::move(r));
  }
  // Sends `r` on the calling thread when no report is queued or being sent
  // (the order stays the order of putting), else puts it.
  void SendHereOrPut(Report r) {
    if (std::unique_lock lk(sending_, std::try_to_lock); lk.owns_lock() && unfinished_.load() == 0) {
      send_(std::move(r));
      return;
    }
    Put(std::move(r));
  }

 private:
  sync::BoundedQueue<Report> reports_;
  const SendFunc send_;
  // Held by whoever sends. A report counts as unfinished from its putting
  // until its send has returned, so a report sent here never overtakes one
  // put before it: not while queued, nor between the sender's taking it and
  // its send.
  std::mutex sending_;
  std::atomic<size_t> unfinished_{0};
  std::jthread thread_;  // last: started once the box exists
};

// Folded records are a few kilobytes at most: a handful in flight keeps the
// sender busy. A flush batch may hold hundreds of kilobytes: one waits while
// one goes.
constexpr size_t kFoldedReportsInFlight = 8;
constexpr size_t kBatchesInFlight = 1;

// A ticker's ticks as a flag the flushing loop tests beside the event
// queue: each tick sets it and wakes whoever waits for records, so one wait
// serves records, ticks and the run's cancellation without a descriptor
// (polling the queue's descriptor cost a write, a poll and a read per
// hand-over). At most one tick is pending: ticks that come while one waits
// are dropped, like a ticker's channel drops them.
class TickPump {
 public:
  TickPump(std::unique_ptr<Ticker> ticker, entity::EventQueue& events) : ticker_(std::move(ticker)) {
    thread_ = std::jthread([this, &events](std::stop_token st) {
      sync::NameThisThread("twk-flush-tick");
      while (ticker_->Wait(st)) {
        pending_.store(true);
        events.Interrupt();
      }
    });
  }
  bool Pending() const { return pending_.load(); }
  bool Take() { return pending_.exchange(false); }

 private:
  std::unique_ptr<Ticker> ticker_;
  std::atomic<bool> pending_{false};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Records are taken from the event queue a few at a time: one lock and at
// most one wake-up of the processing task per batch instead of per record.
// A quarter of the queue keeps what is held outside it small.
constexpr size_t kIntakeBatch = entity::kEventQueueCapacity / 4;

// Holds of records counted into an older entry or element, gathered on the
// delivery task and let go of once per batch of records taken: one taking
// of the position's lock per batch, not per record.
class LetGo {
 public:
  explicit LetGo(const EventLogServer& s) : s_(s) {}
  void Add(uint64_t hold) { holds_.push_back(hold); }
  void Flush() {
    if (holds_.empty()) return;
    if (s_.Positions != nullptr) s_.Positions->Release(holds_);
    holds_.clear();
  }
  ~LetGo() { Flush(); }

 private:
  const EventLogServer& s_;
  std::vector<uint64_t> holds_;
};

void foldingLoop(const EventLogServer& s, const entity::Run& run, eventPull& pull, logger::Log& log,
                 const std::string& tx, LetGo& let_go) {
  entity::EventQueue& events = run.Channels.EventCh;
  std::vector<EventLogMessage> batch;
  batch.reserve(kIntakeBatch);
  auto fold = [&] {
    // Records that cannot be encoded leave the batch before it is folded.
    std::erase_if(batch, [&](const EventLogMessage& r) { return !admit(s, run.Stats, r, log, tx); });
    pull.addEvents(batch);
    let_go.Flush();
    // Not recycled: the table keeps a record's message (the one text that
    // needs room of its own), so what is left would only cost the moves.
    batch.clear();
  };
  while (events.PopBatch(batch, kIntakeBatch, run.Ctx.Token())) fold();
  // Records already queued when the run was cancelled are folded in too, so
  // that the final flush delivers them instead of dropping them.
  while (events.TryPopBatch(batch, kIntakeBatch) > 0) fold();
}

void flushLoop(const EventLogServer& s, const entity::Run& run, logger::Log& log, const std::string& tx,
               Outbox& outbox) {
  entity::RunContext& ctx = run.Ctx;
  entity::EventQueue& events = run.Channels.EventCh;
  TickPump pump(run.Clock.NewTicker(std::chrono::milliseconds(int64_t{s.Cfg->FlushInterval} * 1000)), events);
  LetGo let_go(s);
  FlushBatch batch(s.Cfg->MaxMessageLength, run.Stats, [&let_go](uint64_t hold) { let_go.Add(hold); });
  auto sendBatch = [&] {
    if (batch.Empty()) return;
    outbox.Put({batch.Take(), false});
  };
  std::vector<EventLogMessage> taken;
  taken.reserve(entity::kEventQueueCapacity);
  auto joinTaken = [&] {
    for (EventLogMessage& record : taken) {
      if (admit(s, run.Stats, record, log, tx) && batch.Join(record)) sendBatch();
    }
    let_go.Flush();
    events.Recycle(taken);
  };
  // Flush mode's records only have to join the batch before the next tick:
  // the reading task's batches do not wake this loop, the tick does, or a
  // queue three quarters full (see WakeConsumerOnPublish). At a thousand
  // records a second that is about fourteen wake-ups a second instead of
  // one per batch read, and none on a timer of its own.
  //
  // Near its size bound the batch is sent by the record that reaches it:
  // the loop then asks to be woken about when that record is queued (at the
  // JSON bytes the records taken so far brought each), not at three
  // quarters of a queue, so that the batch does not wait for the records
  // queued behind it.
  events.WakeConsumerOnPublish(false);
  size_t bytes_per_record = 0;
  for (;;) {
    const bool more =
        events.PopBatchOr(taken, entity::kEventQueueCapacity, ctx.Token(), [&pump] { return pump.Pending(); });
    // What was queued when the tick came was read before it and goes with
    // it; a take holds at most a queue's worth, so a steady stream cannot
    // hold a batch back past its interval.
    const bool tick = pump.Take();
    const size_t n = taken.size();
    const size_t room_before = batch.RoomLeft();
    joinTaken();
    const size_t room = batch.RoomLeft();
    // A batch sent in between starts again with all its room: no estimate.
    if (n > 0 && room < room_before) bytes_per_record = std::max<size_t>((room_before - room) / n, 1);
    if (tick) sendBatch();
    if (bytes_per_record > 0) events.WakeConsumerAt(batch.RoomLeft() / bytes_per_record);
    if (!more) break;
  }
  events.WakeConsumerOnPublish(true);
  events.WakeConsumerAt(entity::kEventQueueCapacity);
  while (events.TryPopBatch(taken, kIntakeBatch) > 0) joinTaken();
  sendBatch();
}

}  // namespace

StatusWrites::StatusWrites(std::chrono::milliseconds every, WriteFunc write)
    : write_(std::move(write)), cadence_(every) {
  thread_ = std::jthread([this](std::stop_token token) {
    sync::NameThisThread("twk-status");
    run(token);
  });
}

StatusWrites::~StatusWrites() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  Flush();
}

void StatusWrites::Succeeded(const utils::Time& at) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    const bool first = !pending_;
    if (first || *pending_ < at) pending_ = at;
    wake = first && cadence_.idle;
  }
  // Only a writer that waits for a first success needs waking; one that
  // sleeps out its interval, or is writing, finds the time when it looks
  // again, and waking it for each success would cost a context switch per
  // request for nothing.
  if (wake) cv_.notify_all();
}

std::optional<utils::Time> StatusWrites::takeLocked() {
  std::optional<utils::Time> t;
  t.swap(pending_);
  if (t && written_ && !(*written_ < *t)) return std::nullopt;
  if (t) written_ = t;
  return t;
}

bool StatusWrites::writePending() {
  std::lock_guard w(write_mu_);
  std::optional<utils::Time> t;
  {
    std::lock_guard lk(mu_);
    t = takeLocked();
  }
  if (t) write_(*t);
  return t.has_value();
}

void StatusWrites::Flush() { (void)writePending(); }

uint64_t StatusWrites::Sleeps() const {
  std::lock_guard lk(mu_);
  return cadence_.sleeps;
}

bool StatusWrites::Asleep() const {
  std::lock_guard lk(mu_);
  return cadence_.asleep;
}

void StatusWrites::run(const std::stop_token& token) {
  std::unique_lock lk(mu_);
  // Successes noted while the writer sleeps out an interval only move the
  // pending time forward.
  cadence_.Run(
      lk, token, cv_, cv_, [&] { return pending_.has_value(); }, [&] { (void)writePending(); });
}

model::EventLogPluginConfig applyDeliveryDefaults(model::EventLogPluginConfig cfg, logger::Log& log,
                                                  const std::string& tx) {
  if (cfg.TimeCheck < 0) {
    log.Error(tx, "", "timeCheck %d is not a usable timer period, using %d", cfg.TimeCheck, kDefaultTimeCheck);
    cfg.TimeCheck = 0;
  }
  if (cfg.FlushInterval < 0) {
    log.Error(tx, "", "flushInterval %d is not a usable timer period, using folding mode", cfg.FlushInterval);
    cfg.FlushInterval = 0;
  }
  if (cfg.TimeCheck == 0) cfg.TimeCheck = kDefaultTimeCheck;
  if (cfg.MaxTime == 0) cfg.MaxTime = kDefaultMaxTime;
  if (cfg.MaxMessageLength == 0) cfg.MaxMessageLength = kDefaultMaxMessageLength;
  return cfg;
}

namespace {

void appendDecimal(std::string& out, int32_t v) {
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// The checksum of a record's source. The last one is kept by each thread:
// the reports of a stream mostly name one source.
const std::string& sourceChecksum(const std::string& source) {
  thread_local std::string last_source;
  thread_local std::string last_sum;
  if (last_sum.empty() || source != last_source) {
    last_sum = utils::GetChecksum(source);
    last_source = source;
  }
  return last_sum;
}

// The five texts of one record, appended to `keys`.
void appendEventKeys(std::vector<std::string>& keys, const EventLogMessage& r) {
  std::string event = "eventlog_event";
  appendDecimal(event, r.EventID);
  std::string fac = "_fac", sev = "_sev";
  appendDecimal(fac, r.Facility);
  appendDecimal(sev, r.Severity);
  keys.push_back(event);
  keys.push_back(event + fac);
  keys.push_back(event + sev);
  std::string all = event + sev + fac;
  keys.push_back(all);
  all.append("_source").append(sourceChecksum(r.Source));
  keys.push_back(std::move(all));
}

// The event keys of the last single report a thread sent, and what they
// were made of: a steady stream's reports all carry the same five.
struct SingleKeys {
  bool valid = false;
  int32_t event_id = 0, severity = 0, facility = 0;
  std::string source;
  std::vector<std::string> keys;

  bool Fits(const EventLogMessage& r) const {
    return valid && r.EventID == event_id && r.Severity == severity && r.Facility == facility && r.Source == source;
  }
  const std::vector<std::string>& Of(const EventLogMessage& r) {
    if (Fits(r)) return keys;
    keys = extractEventHeaders(std::span<const EventLogMessage>(&r, 1));
    event_id = r.EventID;
    severity = r.Severity;
    facility = r.Facility;
    source = r.Source;
    valid = true;
    return keys;
  }
};

}  // namespace

std::vector<std::string> extractEventHeaders(std::span<const EventLogMessage> records) {
  // Each distinct text once, in ascending byte order (the order the texts
  // have always gone out in).
  std::vector<std::string> keys;
  keys.reserve(records.size() * 5);
  for (const EventLogMessage& r : records) appendEventKeys(keys, r);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

SendOutcome sendRequestToAgent(const EventLogServer& s, const entity::Run& run, std::vector<EventLogMessage> records,
                               bool single, StatusWrites* status) {
  const std::string tx = entity::GetTransactionContextValue(&run.Ctx);
  logger::Log& log = run.Log;
  model::Counters& stats = run.Stats;
  if (records.empty()) return SendOutcome::kDropped;

  // Encoded before dialling: the agent never sees a connection without a
  // request, and one record that cannot be encoded is left out alone.
  if (single) records.resize(1);
  // Kept between reports (on the sender thread): a flush batch of hundreds
  // of kilobytes would otherwise be encoded into fresh pages each time.
  thread_local std::string body;
  body.clear();
  std::vector<EventLogMessage> sent;
  sent.reserve(records.size());
  if (!single) body.push_back('[');
  for (EventLogMessage& r : records) {
    r.RecordID = 0;
    const size_t mark = body.size();
    if (!single && !sent.empty()) body.push_back(',');
    if (Error e = eventlog::AppendJSON(body, r)) {
      body.resize(mark);
      log.Error(tx, e.Text(), "error while marshaling json");
      stats.Delivery.RecordsDroppedUnencodable.Add(recordsIn(r));
      continue;
    }
    sent.push_back(std::move(r));
  }
  if (sent.empty()) return SendOutcome::kDropped;
  if (!single) body.push_back(']');
  thread_local SingleKeys single_keys;
  std::vector<std::string> batch_keys;
  if (!single) batch_keys = extractEventHeaders(sent);
  const std::vector<std::string>& keys = single ? single_keys.Of(sent.front()) : batch_keys;

  uint64_t records_sent = 0;
  for (const EventLogMessage& r : sent) records_sent += recordsIn(r);
  auto give_up = [&] {
    stats.Delivery.RecordsDroppedNoAnswer.Add(records_sent);
    return SendOutcome::kUnanswered;
  };

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      stats.Delivery.ReportsSentAgain.Add();
      log.Info(tx, "sending the report again (attempt %d of %d)", attempt, kReportAttempts);
    }
    std::optional<Result<protocol::Response>> resp;
    {
      namedpipes::Conn conn = dialAgentPipe(run, run.Paths.PluginToAgentPipe);
      if (!conn.IsOpen()) return give_up();  // only when a replaced exit let the failed dial return
      ScopeExit close_conn([&] {
        if (Error e = conn.Close()) log.Error(tx, e.Text(), "Error while closing pipes");
      });
      stats.Delivery.RequestsSent.Add();
      // Logged once the request is on its way, still before anything of the
      // answer: a log line of a few kilobytes written between connecting and
      // sending kept the agent waiting (woken by the connection, then again by
      // the request) for every report. A report sent again is not logged
      // again: the line above names it.
      std::function<void()> sent_step;
      if (attempt == 1) sent_step = [&] { log.Info(tx, "send request with events: %s", body); };
      resp =
          exchangeWithAgent(run, s.Cfg->AgentPath.Data, body, keys, conn, std::string(kBrokerPathEventLog), sent_step);
    }
    std::string failure;
    if (!*resp) {
      failure = resp->error().Text();
      stats.Delivery.ExchangeFailures.Add();
      stats.NoteExchange(model::LastExchange::kNoAnswer, failure);
      log.Error(tx, failure, "failed to get server response");
    } else {
      const int code = (*resp)->Status;
      log.Info(tx, "agent Core response: %d", code);
      const bool ok = code == 200;
      (ok ? stats.Delivery.Answers200 : stats.Delivery.AnswersOther).Add();
      stats.NoteExchange(ok ? model::LastExchange::kOK : model::LastExchange::kRefused,
                         ok ? std::string() : "status " + std::to_string(code));
      // The agent's way of asking to be tried later: no answer yet.
      if (code == 503 || code == 429) {
        failure = "status " + std::to_string(code);
      } else {
        (ok ? stats.Delivery.RecordsDelivered : stats.Delivery.RecordsDroppedRefused).Add(records_sent);
        if (ok) {
          if (status != nullptr) {
            status->Succeeded(run.Clock.NowLocal());
          } else {
            writeStatusFile(run.Paths.ConfigPath, run.Clock.NowLocal(), log, tx, stats);
          }
        }
        return SendOutcome::kAnswered;
      }
    }

    // No answer. Once the run is cancelled the report stays unanswered:
    // the wind-down must not wait out pauses and attempts for an agent
    // that does not answer.
    if (run.Ctx.Cancelled()) {
      log.Info(tx, "the run is ending: the report is not sent again");
      return give_up();
    }
    if (attempt == kReportAttempts) {
      // As after the last failed dial: the agent starts the plugin again.
      log.Error(tx, failure,
                "the agent did not answer the report in %d attempts: the plugin ends (exit status 0) for the agent "
                "to start it again",
                kReportAttempts);
      (void)log.Sync();  // the process ends next: nothing is left to report a failed flush to
      run.exitProcess(0);
      return give_up();  // only when a replaced exit returns
    }
    run.Agent.pauseBetweenDials(kDialPause, run.Ctx);
    if (run.Ctx.Cancelled()) {
      log.Info(tx, "the run is ending: the report is not sent again");
      return give_up();
    }
  }
}

void startClient(EventLogServer s, const entity::Run& run) {
  entity::RunContext& ctx = run.Ctx;
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  logger::Log& log = run.Log;
  sync::WaitGroup& wg = run.Channels.GlobalWait;
  ScopeExit done([&] {
    log.Debug(tx, "Finish start client");
    wg.Done();
  });
  log.Debug(tx, "Start client");

  auto defaulted = std::make_shared<const model::EventLogPluginConfig>(applyDeliveryDefaults(*s.Cfg, log, tx));
  publishDefaults(run.Config, s.Cfg, defaulted);
  s.Cfg = defaulted;

  // Goes after the timer task and the delivery loop have sent their last,
  // writing the newest success still pending.
  StatusWrites status(kStatusWriteInterval, [&log, tx, &run](const utils::Time& at) {
    writeStatusFile(run.Paths.ConfigPath, at, log, tx, run.Stats);
  });

  // Goes after the folding table and the timer task have put their last
  // report, and sends it before the status writer goes.
  const bool flush_mode = s.Cfg->FlushInterval != 0;
  Outbox outbox(flush_mode ? kBatchesInFlight : kFoldedReportsInFlight, [&s, &run, &status](Outbox::Report r) {
    std::vector<uint64_t> holds;
    if (s.Positions != nullptr) {
      holds.reserve(r.records.size());
      for (const EventLogMessage& m : r.records) holds.push_back(m.Hold);
    }
    // A report left unanswered keeps its lines held, so the position saved
    // at the end stays before them and the next start sends them.
    if (sendRequestToAgent(s, run, std::move(r.records), r.single, &status) == SendOutcome::kUnanswered) return;
    for (uint64_t h : holds) releaseHold(s, h);
  });

  FoldingSettings fs{s.Cfg->TimeCheck, s.Cfg->MaxTime, s.Cfg->MaxMessageLength};
  // Called by the folding table under its lock, on the delivery task only
  // (records are folded in there alone).
  LetGo let_go(s);
  if (s.Positions != nullptr) fs.Release = [&let_go](uint64_t hold) { let_go.Add(hold); };
  // A folded record is sent on the thread that folded it out (the delivery
  // task, or the timer) while the event queue is not backing up: an
  // exchange of a folded record takes a fraction of a millisecond, in which
  // a steady stream queues a few records at most. A queue a quarter full
  // means a backlog (a whole file being read), which the sender thread
  // keeps draining while the agent answers.
  entity::EventQueue& events = run.Channels.EventCh;
  eventPull pull(
      fs, run.Stats,
      [&outbox, &events](EventLogMessage m) {
        Outbox::Report r;
        r.records.push_back(std::move(m));
        r.single = true;
        if (events.Size() < kIntakeBatch) {
          outbox.SendHereOrPut(std::move(r));
        } else {
          outbox.Put(std::move(r));
        }
      },
      log, tx);

  wg.Add(1);
  std::jthread timer([&] {
    sync::NameThisThread("twk-fold-tick");
    ScopeExit timer_done([&] { wg.Done(); });
    std::unique_ptr<Ticker> ticker = run.Clock.NewTicker(std::chrono::milliseconds(fs.TimeCheck));
    pull.sendEvents(ctx.Token(), *ticker);
  });
  // Declared after the timer, so it runs before the timer is joined: the
  // timer's final flush waits for it.
  ScopeExit intake_closed([&] { pull.closeIntake(); });

  if (flush_mode) {
    flushLoop(s, run, log, tx, outbox);
  } else {
    foldingLoop(s, run, pull, log, tx, let_go);
  }
}

}  // namespace twk::handler
