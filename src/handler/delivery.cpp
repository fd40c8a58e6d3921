#include "src/handler/delivery.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "lib/runtime/logger/format.h"
#include "lib/utils/timeutil.h"
#include "lib/utils/utils.h"
#include "src/handler/pipes.h"
#include "src/model/status.h"

namespace twk::handler {

std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds)> newTicker =
    [](std::chrono::milliseconds period) -> std::unique_ptr<Ticker> {
  return std::make_unique<PeriodicTicker>(period);
};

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

// The defaults go into the record in force too, so that a later write-back
// of the configuration shows them. Only while the record in force is still
// the one the server started from: a reload that came first wins.
void publishDefaults(const std::shared_ptr<const model::EventLogPluginConfig>& started_with,
                     const std::shared_ptr<const model::EventLogPluginConfig>& defaulted) {
  model::InForce().ReplaceIf(started_with, defaulted);
}

// Flush mode's join: a record with an event id already in the batch is
// counted into that entry (its message appended when it differs from the
// whole text gathered so far); otherwise it joins the batch.
void joinIntoBatch(std::vector<EventLogMessage>& batch, EventLogMessage record) {
  bool found = false;
  for (EventLogMessage& e : batch) {
    if (e.EventID != record.EventID) continue;
    found = true;
    ++e.Duplications;
    if (e.Message != record.Message) {
      e.Message.append("; ");
      e.Message.append(record.Message);
    }
  }
  if (!found) batch.push_back(std::move(record));
}

// A ticker's ticks as a descriptor that poll() can wait on beside the event
// queue and the run's cancellation. At most one tick is pending: ticks that
// come while one waits are dropped, like a ticker's channel drops them.
class TickPump {
 public:
  explicit TickPump(std::unique_ptr<Ticker> ticker) : ticker_(std::move(ticker)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (ticker_->Wait(st)) ticks_.TryPut(1);
    });
  }
  int Fd() const { return ticks_.ReadyFd(); }
  bool Take() { return ticks_.TryPop().has_value(); }

 private:
  std::unique_ptr<Ticker> ticker_;
  sync::BoundedQueue<int> ticks_{1};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

void foldingLoop(const EventLogServer& s, entity::RunContext& ctx, eventPull& pull) {
  while (auto record = s.EventCh->Pop(ctx.Token())) pull.addEvent(*record);
  // Records already queued when the run was cancelled are folded in too, so
  // that the final flush delivers them instead of dropping them.
  while (auto record = s.EventCh->TryPop()) pull.addEvent(*record);
}

void flushLoop(const EventLogServer& s, entity::RunContext& ctx, logger::Log& log, const std::string& tx) {
  TickPump pump(newTicker(std::chrono::milliseconds(int64_t{s.Cfg->FlushInterval} * 1000)));
  std::vector<EventLogMessage> batch;
  auto sendBatch = [&] {
    if (batch.empty()) return;
    std::vector<EventLogMessage> out;
    out.swap(batch);
    sendRequestToAgent(s, ctx, std::move(out), false);
  };
  pollfd fds[3] = {{ctx.CancelFd(), POLLIN, 0}, {pump.Fd(), POLLIN, 0}, {s.EventCh->ReadyFd(), POLLIN, 0}};
  while (!ctx.Cancelled() && !s.EventCh->Closed()) {
    // The time-out only bounds how late a closed queue is noticed: closing
    // wakes condition-variable waiters, not the queue's descriptor.
    int n = ::poll(fds, 3, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      log.Error(tx, std::strerror(errno), "error while waiting for events");
      break;
    }
    if (fds[0].revents) break;
    // The tick before the record, so that a steady stream of records cannot
    // hold a batch back past its interval.
    if ((fds[1].revents & POLLIN) && pump.Take()) sendBatch();
    if (fds[2].revents & POLLIN) {
      if (auto record = s.EventCh->TryPop()) joinIntoBatch(batch, std::move(*record));
    }
  }
  while (auto record = s.EventCh->TryPop()) joinIntoBatch(batch, std::move(*record));
  sendBatch();
}

}  // namespace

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
    keys.insert(
        logger::Format("eventlog_event%d_sev%d_fac%d_source%s", r.EventID, r.Severity, r.Facility, source_sum));
  }
  return {keys.begin(), keys.end()};
}

void sendRequestToAgent(const EventLogServer& s, entity::RunContext& ctx, std::vector<EventLogMessage> records,
                        bool single) {
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  logger::Log& log = *s.Logger;
  if (records.empty()) return;

  namedpipes::Conn conn = dialAgentPipe(s.PluginToAgentPipe, log, ctx);
  if (!conn.IsOpen()) return;  // only when a replaced exit let the failed dial return
  ScopeExit close_conn([&] {
    if (Error e = conn.Close()) log.Error(tx, e.Text(), "Error while closing pipes");
  });

  if (single) records.resize(1);
  for (EventLogMessage& r : records) r.RecordID = 0;
  Result<std::string> body = single ? eventlog::EncodeJSON(records.front()) : eventlog::EncodeJSONArray(records);
  std::vector<std::string> keys = extractEventHeaders(records);
  if (!body) {
    log.Error(tx, body.error().Text(), "error while marshaling json");
    return;
  }
  log.Info(tx, "send request with events: %s", *body);

  Result<protocol::Response> resp =
      exchangeWithAgent(s.Cfg->AgentPath.Data, *body, keys, conn, std::string(kBrokerPathEventLog));
  if (!resp) {
    log.Error(tx, resp.error().Text(), "failed to get server response");
    return;
  }
  log.Info(tx, "agent Core response: %d", resp->Status);
  if (resp->Status != 200) return;
  if (Error e = model::SetLastSuccessEventInEvtStatusFile(utils::NowLocal(), model::ReadMapForAllGlobalEvtStatus())) {
    log.Error(tx, e.Text(), " Error while writing to the file");
  }
}

void startClient(EventLogServer s, entity::RunContext& ctx) {
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  logger::Log& log = *s.Logger;
  sync::WaitGroup& wg = *s.GlobalWait;
  ScopeExit done([&] {
    log.Debug(tx, "Finish start client");
    wg.Done();
  });
  log.Debug(tx, "Start client");

  auto defaulted = std::make_shared<const model::EventLogPluginConfig>(applyDeliveryDefaults(*s.Cfg, log, tx));
  publishDefaults(s.Cfg, defaulted);
  s.Cfg = defaulted;

  const FoldingSettings fs{s.Cfg->TimeCheck, s.Cfg->MaxTime, s.Cfg->MaxMessageLength};
  eventPull pull(
      fs,
      [&s, &ctx](EventLogMessage m) {
        std::vector<EventLogMessage> one;
        one.push_back(std::move(m));
        sendRequestToAgent(s, ctx, std::move(one), true);
      },
      log, tx);

  wg.Add(1);
  std::jthread timer([&] {
    ScopeExit timer_done([&] { wg.Done(); });
    std::unique_ptr<Ticker> ticker = newTicker(std::chrono::milliseconds(fs.TimeCheck));
    pull.sendEvents(ctx.Token(), *ticker);
  });
  // Declared after the timer, so it runs before the timer is joined: the
  // timer's final flush waits for it.
  ScopeExit intake_closed([&] { pull.closeIntake(); });

  if (s.Cfg->FlushInterval != 0) {
    flushLoop(s, ctx, log, tx);
  } else {
    foldingLoop(s, ctx, pull);
  }
}

}  // namespace twk::handler
