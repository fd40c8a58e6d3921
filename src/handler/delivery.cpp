#include "src/handler/delivery.h"

#include <algorithm>
#include <atomic>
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
        { std::lock_guard lk(nap_mu_); }  // a napper between its test and its sleep sees the tick
        nap_cv_.notify_all();
      }
    });
  }
  bool Pending() const { return pending_.load(); }
  bool Take() { return pending_.exchange(false); }
  // Sleeps for `d`, or until a tick is pending or `token` is stopped.
  void Nap(std::chrono::microseconds d, const std::stop_token& token) {
    std::unique_lock lk(nap_mu_);
    nap_cv_.wait_for(lk, token, d, [this] { return pending_.load(); });
  }

 private:
  std::unique_ptr<Ticker> ticker_;
  std::atomic<bool> pending_{false};
  std::mutex nap_mu_;
  std::condition_variable_any nap_cv_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Flush mode's records only have to join the batch before the next tick,
// so the loop need not wake for each one: after taking a few it naps, and
// takes what came meanwhile at once. A nap is sized to let about half the
// event queue gather at the rate records have been coming, so that a
// stream does not fill the queue while the loop naps, and never lasts
// past kFlushNapMax, a tick, or the moment the batch would reach its size
// bound. It starts short after a quiet spell and doubles while the stream
// stays as slow, so a burst after a pause stalls the reading task for a
// millisecond at most; a take that fills its batch halves it,
// kFlushBacklogTakes of them in a row (a backlog: a file read as fast as it
// can be) stop the naps for kFlushNoNapsAfterBacklog, and naps below
// kFlushNapMin are not taken. At a thousand records a second this is about
// a hundred wake-ups a second instead of one per record; a queue that stays
// empty after a nap is waited on as before, so an idle plugin stays asleep.
constexpr std::chrono::microseconds kFlushNapFirst{1000};
constexpr std::chrono::microseconds kFlushNapMin{200};
constexpr std::chrono::microseconds kFlushNapMax{10'000};
constexpr size_t kFlushNapGather = entity::kEventQueueCapacity / 2;
constexpr std::chrono::milliseconds kFlushNoNapsAfterBacklog{250};
constexpr int kFlushBacklogTakes = 16;

class FlushNaps {
 public:
  // The nap to take after a take of `n` records that brought `bytes` of
  // JSON to a batch with `room` left, `since` the take before; zero: none.
  // A nap ends about when the batch would reach its size bound at that
  // rate: the record that reaches it sends the batch, and a nap past it
  // would hold the batch back.
  std::chrono::microseconds After(size_t n, size_t full, size_t bytes, size_t room, std::chrono::nanoseconds since,
                                  std::chrono::steady_clock::time_point now) {
    if (n >= full) {
      // A nap that let the queue fill (the stream came faster, or the nap
      // ended late on a busy machine) is halved. Takes that find their
      // batch full many times in a row are a backlog, a file read as fast
      // as it can be (one late nap leaves a few): no naps for a while.
      nap_ /= 2;
      if (++full_takes_ >= kFlushBacklogTakes) no_naps_until_ = now + kFlushNoNapsAfterBacklog;
      return std::chrono::microseconds{0};
    }
    full_takes_ = 0;
    if (n == 0 || now < no_naps_until_) return std::chrono::microseconds{0};
    // The time the stream took to bring kFlushNapGather records, at the
    // rate of this take.
    const auto gather = std::chrono::duration_cast<std::chrono::microseconds>(
        since * static_cast<int64_t>(kFlushNapGather) / static_cast<int64_t>(n));
    nap_ = nap_.count() == 0 ? kFlushNapFirst : std::min(nap_ * 2, kFlushNapMax);
    if (gather < nap_) nap_ = gather;
    std::chrono::microseconds nap = nap_;
    if (bytes > 0) {
      const auto to_bound = std::chrono::duration_cast<std::chrono::microseconds>(
          since * static_cast<int64_t>(std::min<size_t>(room, kMaxBatchJSONBytes)) / static_cast<int64_t>(bytes));
      // Half the way there: the rate of one take is a rough guide, and
      // the naps grow shorter as the bound comes near.
      nap = std::min(nap, to_bound / 2);
    }
    return nap < kFlushNapMin ? std::chrono::microseconds{0} : nap;
  }
  // After a quiet spell the next nap starts short again.
  void Quiet() { nap_ = std::chrono::microseconds{0}; }

 private:
  std::chrono::microseconds nap_{0};
  std::chrono::steady_clock::time_point no_naps_until_{};
  int full_takes_ = 0;  // takes in a row that found their batch full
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
  taken.reserve(kIntakeBatch);
  auto joinTaken = [&] {
    for (EventLogMessage& record : taken) {
      if (admit(s, run.Stats, record, log, tx) && batch.Join(record)) sendBatch();
    }
    let_go.Flush();
    events.Recycle(taken);
  };
  FlushNaps naps;
  auto last_take = std::chrono::steady_clock::now();
  std::chrono::microseconds nap{0};
  for (;;) {
    // A take that finds nothing after a nap waits; what it waited for is a
    // quiet spell, not the stream's rate.
    if (nap.count() > 0 && events.Size() == 0) naps.Quiet();
    // After a nap, everything that gathered is taken at once.
    const bool napped = nap.count() > 0;
    const bool more = events.PopBatchOr(taken, napped ? entity::kEventQueueCapacity : kIntakeBatch, ctx.Token(),
                                        [&pump] { return pump.Pending(); });
    const auto now = std::chrono::steady_clock::now();
    const size_t n = taken.size();
    const size_t room_before = batch.RoomLeft();
    // The tick before the records, so that a steady stream of records cannot
    // hold a batch back past its interval; but the records that gathered
    // during a nap came before the tick that ended it, and go with it.
    const bool tick = pump.Take();
    if (tick && !napped) sendBatch();
    joinTaken();
    if (tick && napped) sendBatch();
    if (!more) break;
    // The bytes this take brought, near enough (a batch sent early in
    // between starts again with all its room).
    const size_t room = batch.RoomLeft();
    const size_t bytes = room_before > room ? room_before - room : 0;
    nap = naps.After(n, napped ? entity::kEventQueueCapacity : kIntakeBatch, bytes, room, now - last_take, now);
    last_take = now;
    if (nap.count() > 0) pump.Nap(nap, ctx.Token());
  }
  while (events.TryPopBatch(taken, kIntakeBatch) > 0) joinTaken();
  sendBatch();
}

}  // namespace

StatusWrites::StatusWrites(std::chrono::milliseconds every, WriteFunc write) : every_(every), write_(std::move(write)) {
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
    wake = first && idle_;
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
    if (t) next_write_ = std::chrono::steady_clock::now() + every_;
  }
  if (t) write_(*t);
  return t.has_value();
}

void StatusWrites::Flush() { (void)writePending(); }

uint64_t StatusWrites::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

bool StatusWrites::Asleep() const {
  std::lock_guard lk(mu_);
  return asleep_;
}

void StatusWrites::run(const std::stop_token& token) {
  std::unique_lock lk(mu_);
  // A stream: successes came within the last interval. Its writer sleeps
  // out the next interval right after a write and writes what came meanwhile,
  // one wake-up (the timer's) per write. Otherwise the writer waits for a
  // success, which wakes it; after a quiet spell it writes at once.
  bool stream = false;
  for (;;) {
    if (!stream && !pending_) {
      idle_ = asleep_ = true;
      ++sleeps_;
      const bool go = cv_.wait(lk, token, [&] { return pending_.has_value(); });
      idle_ = asleep_ = false;
      if (!go) return;
    }
    // The interval since the last write; successes noted meanwhile only
    // move the pending time forward.
    bool waited = false;
    if (std::chrono::steady_clock::now() < next_write_) {
      asleep_ = true;
      ++sleeps_;
      const auto not_before = next_write_;
      cv_.wait_until(lk, token, not_before, [] { return false; });
      asleep_ = false;
      if (token.stop_requested()) return;
      waited = true;
    }
    if (!pending_) {
      // An interval of a stream that brought nothing: quiet again.
      stream = false;
      continue;
    }
    lk.unlock();
    (void)writePending();
    lk.lock();
    // Successes that came while the writer waited or wrote make a stream.
    stream = waited || pending_.has_value();
  }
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

std::vector<std::string> extractEventHeaders(std::span<const EventLogMessage> records) {
  std::set<std::string> keys;
  for (const EventLogMessage& r : records) {
    const std::string source_sum = utils::GetChecksum(r.Source);
    keys.insert(logger::Format("eventlog_event%d", r.EventID));
    keys.insert(logger::Format("eventlog_event%d_fac%d", r.EventID, r.Facility));
    keys.insert(logger::Format("eventlog_event%d_sev%d", r.EventID, r.Severity));
    keys.insert(logger::Format("eventlog_event%d_sev%d_fac%d", r.EventID, r.Severity, r.Facility));
    keys.insert(logger::Format("eventlog_event%d_sev%d_fac%d_source%s", r.EventID, r.Severity, r.Facility, source_sum));
  }
  return {keys.begin(), keys.end()};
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
  std::vector<std::string> keys = extractEventHeaders(sent);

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
