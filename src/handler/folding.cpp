#include "src/handler/folding.h"

#include <algorithm>

namespace twk::handler {

namespace {
constexpr std::string_view kSeparator = "; ";
}  // namespace

eventlog::EventLogMessage postponedEvent::Folded(const utils::Time& at) const {
  eventlog::EventLogMessage m = eventLogMessage;
  m.Duplications = duplications;
  size_t n = messages.empty() ? 0 : static_cast<size_t>(msgLen) + kSeparator.size() * (messages.size() - 1);
  std::string joined;
  joined.reserve(n);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) joined.append(kSeparator);
    joined.append(messages[i]);
  }
  m.Message = std::move(joined);
  m.CreatedAt = at.UTC();
  return m;
}

PeriodicTicker::PeriodicTicker(std::chrono::milliseconds period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::Wait(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, token, next_, [] { return false; });
  if (token.stop_requested()) return false;
  next_ += period_;
  // A tick handler that overran (a slow send under the lock) must not be
  // paid back with a burst of ticks that would age entries too fast.
  if (auto now = std::chrono::steady_clock::now(); next_ <= now) next_ = now + period_;
  return true;
}

eventPull::eventPull(FoldingSettings settings, SendFunc send, logger::Log& log, std::string transaction_id)
    : settings_(settings), send_(std::move(send)), log_(log), tx_(std::move(transaction_id)) {}

postponedEvent eventPull::newEntry(const eventlog::EventLogMessage& record) {
  postponedEvent e;
  e.eventLogMessage = record;
  e.createdAt = record.CreatedAt;
  e.updatedAt = utils::Time{};
  e.messages.push_back(record.Message);
  e.msgLen = static_cast<int64_t>(record.Message.size());
  return e;
}

void eventPull::addEvent(const eventlog::EventLogMessage& record) {
  std::lock_guard lk(mu_);
  auto it = events_.find(record.EventID);
  if (it == events_.end()) {
    events_.emplace(record.EventID, newEntry(record));
    return;
  }
  postponedEvent& e = it->second;
  const utils::Time t = record.CreatedAt;
  e.updatedAt = t;
  const int64_t gap = t - e.createdAt;
  e.createdAt = t;
  const bool recent = gap > 0 && gap < static_cast<int64_t>(settings_.TimeCheck) * 1'000'000;
  const bool known = std::find(e.messages.begin(), e.messages.end(), record.Message) != e.messages.end();

  if (known && (recent || e.duplications > 0)) {
    ++e.duplications;
    return;
  }
  const int64_t joined = e.msgLen + static_cast<int64_t>(record.Message.size()) +
                         static_cast<int64_t>(kSeparator.size() * e.messages.size());
  if (joined >= settings_.MaxMessageLength || (!recent && e.duplications <= 0)) {
    eventlog::EventLogMessage out = e.Folded(e.updatedAt);
    e = newEntry(record);
    send_(std::move(out));  // still under the lock: the table's order is the agent's order
    return;
  }
  ++e.duplications;
  e.messages.push_back(record.Message);
  e.msgLen += static_cast<int64_t>(record.Message.size());
  e.eventLogMessage = record;
}

void eventPull::deleteEvent(const eventlog::EventLogMessage& record) {
  std::lock_guard lk(mu_);
  deleteEventLocked(record.EventID);
}

void eventPull::onTick() {
  const int64_t step = settings_.Step();
  const int64_t limit = settings_.Limit();
  std::lock_guard lk(mu_);
  for (auto it = events_.begin(); it != events_.end();) {
    postponedEvent& e = it->second;
    if (e.duplications == 0 && e.counter == step) {
      eventlog::EventLogMessage out = std::move(e.eventLogMessage);
      it = events_.erase(it);
      send_(std::move(out));
      continue;
    }
    const int64_t before = e.counter;
    e.counter += step;
    // Equality, not a bound: a step that does not divide the limit never
    // sends here, and the entry waits for the length rule or the final flush.
    if (e.duplications > 0 && before == limit) {
      eventlog::EventLogMessage out = e.Folded(e.updatedAt);
      it = events_.erase(it);
      send_(std::move(out));
      continue;
    }
    ++it;
  }
}

void eventPull::flushPostponedEnriched() {
  std::map<int32_t, postponedEvent> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(events_);
  }
  for (auto& [id, e] : taken) send_(e.Folded(e.createdAt));
}

void eventPull::closeIntake() {
  {
    std::lock_guard lk(intake_mu_);
    intake_closed_ = true;
  }
  intake_cv_.notify_all();
}

void eventPull::sendEvents(const std::stop_token& token, Ticker& ticker) {
  log_.Debug(tx_, "Start send events");
  while (ticker.Wait(token)) onTick();
  {
    std::unique_lock lk(intake_mu_);
    intake_cv_.wait(lk, [&] { return intake_closed_; });
  }
  flushPostponedEnriched();
  log_.Debug(tx_, "Finish send events");
}

size_t eventPull::Size() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::optional<postponedEvent> eventPull::Entry(int32_t event_id) const {
  std::lock_guard lk(mu_);
  auto it = events_.find(event_id);
  if (it == events_.end()) return std::nullopt;
  return it->second;
}

}  // namespace twk::handler
