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

size_t postponedEvent::Bytes() const {
  const eventlog::EventLogMessage& m = eventLogMessage;
  // The entry and its list node, the index's node with its copy of the
  // identity, and each gathered message's text object and hash.
  constexpr size_t kFixed = sizeof(postponedEvent) + sizeof(FoldKey) + 64;
  constexpr size_t kPerMessage = sizeof(std::string) + sizeof(size_t);
  const size_t texts = m.Hostname.size() + m.Source.size() + m.LegacySourceName.size() + m.Channel.size() +
                       m.LogLevel.size() + m.Message.size() + m.XMLView.size() + m.OriginID.size();
  const size_t identity = m.OriginID.size() + m.Hostname.size() + m.Source.size();
  return kFixed + static_cast<size_t>(msgLen) + messages.size() * kPerMessage + texts + identity;
}

bool postponedEvent::Holds(std::string_view message, size_t hash) const {
  for (size_t i = 0; i < messageHashes.size(); ++i)
    if (messageHashes[i] == hash && messages[i] == message) return true;
  return false;
}

void postponedEvent::Gather(std::string message, size_t hash) {
  messages.push_back(std::move(message));
  messageHashes.push_back(hash);
}

eventPull::eventPull(FoldingSettings settings, model::Counters& stats, SendFunc send, logger::Log& log,
                     std::string transaction_id)
    : settings_(settings), stats_(stats), send_(std::move(send)), log_(log), tx_(std::move(transaction_id)) {}

postponedEvent eventPull::newEntry(eventlog::EventLogMessage record) {
  postponedEvent e;
  e.createdAt = record.CreatedAt;
  e.updatedAt = utils::Time{};
  e.Gather(record.Message, postponedEvent::HashOf(record.Message));
  e.msgLen = static_cast<int64_t>(record.Message.size());
  e.eventLogMessage = std::move(record);
  return e;
}

void eventPull::countEntriesLocked() const { stats_.Delivery.FoldingEntries.Set(entries_.size()); }

void eventPull::insertLocked(eventlog::EventLogMessage record) {
  FoldKey key = FoldKey::Of(record);
  entries_.push_back(newEntry(std::move(record)));
  index_.insert_or_assign(std::move(key), std::prev(entries_.end()));
  recountLocked(entries_.back());
  countEntriesLocked();
}

eventPull::Entries::iterator eventPull::deleteEventLocked(Entries::iterator it) {
  if (auto found = index_.find(it->eventLogMessage); found != index_.end()) index_.erase(found);
  bytes_ -= it->bytes;
  auto next = entries_.erase(it);
  countEntriesLocked();
  return next;
}

void eventPull::recountLocked(postponedEvent& e) {
  bytes_ -= e.bytes;
  e.bytes = e.Bytes();
  bytes_ += e.bytes;
}

void eventPull::trimLocked() {
  // An entry that alone is over the budget leaves too: whatever
  // MaxMessageLength says, the table never keeps more than its budget.
  while (bytes_ > settings_.MaxBytes && !entries_.empty()) sendOldestLocked();
}

void eventPull::sendOldestLocked() {
  eventlog::EventLogMessage out = entries_.front().Folded(entries_.front().createdAt);
  deleteEventLocked(entries_.begin());
  send_(std::move(out));
}

void eventPull::addEvent(eventlog::EventLogMessage record) {
  std::lock_guard lk(mu_);
  addLocked(record);
  trimLocked();
}

void eventPull::addEvents(std::span<eventlog::EventLogMessage> records) {
  std::lock_guard lk(mu_);
  for (eventlog::EventLogMessage& r : records) {
    addLocked(r);
    trimLocked();
  }
}

void eventPull::addLocked(eventlog::EventLogMessage& record) {
  auto found = index_.find(record);
  if (found == index_.end()) {
    if (entries_.size() >= settings_.MaxEntries && !entries_.empty()) {
      // Full: the entry that has waited longest makes room, as the final
      // flush would have sent it.
      sendOldestLocked();
    }
    insertLocked(std::move(record));
    return;
  }
  postponedEvent& e = *found->second;
  const utils::Time t = record.CreatedAt;
  // The time of the latest record that reached the entry: the entry keeps
  // it if the newcomer turns out to start an entry of its own.
  const utils::Time latest = e.createdAt;
  e.updatedAt = t;
  const int64_t gap = t - latest;
  e.createdAt = t;
  const bool recent = gap > 0 && gap < static_cast<int64_t>(settings_.TimeCheck) * 1'000'000;
  const size_t hash = postponedEvent::HashOf(record.Message);
  const bool known = e.Holds(record.Message, hash);

  if (known && (recent || e.duplications > 0)) {
    releaseLocked(record);
    ++e.duplications;
    stats_.Delivery.RecordsFolded.Add();
    return;
  }
  const int64_t joined = e.msgLen + static_cast<int64_t>(record.Message.size()) +
                         static_cast<int64_t>(kSeparator.size() * e.messages.size());
  if (joined >= settings_.MaxMessageLength || (!recent && e.duplications <= 0)) {
    eventlog::EventLogMessage out = e.Folded(latest);
    // The newcomer's entry is a new one: it goes to the back of the age order.
    deleteEventLocked(found->second);
    insertLocked(std::move(record));
    send_(std::move(out));  // still under the lock: the table's order is the agent's order
    return;
  }
  ++e.duplications;
  stats_.Delivery.RecordsFolded.Add();
  e.msgLen += static_cast<int64_t>(record.Message.size());
  // An entry with repeats is sent with its gathered messages joined, never
  // with the standing record's own message: the text moves, not copies.
  e.Gather(std::move(record.Message), hash);
  record.Message.clear();
  releaseLocked(record);
  const uint64_t hold = e.eventLogMessage.Hold;
  e.eventLogMessage = std::move(record);
  e.eventLogMessage.Hold = hold;
  recountLocked(e);
}

void eventPull::releaseLocked(eventlog::EventLogMessage& record) {
  if (record.Hold != 0 && settings_.Release) settings_.Release(record.Hold);
  record.Hold = 0;
}

void eventPull::deleteEvent(const eventlog::EventLogMessage& record) {
  std::lock_guard lk(mu_);
  auto found = index_.find(record);
  if (found == index_.end()) return;
  // Nothing is sent for a removed entry, so nothing else will ever let go
  // of the hold its standing record carries.
  releaseLocked(found->second->eventLogMessage);
  deleteEventLocked(found->second);
}

void eventPull::onTick() {
  const int64_t step = settings_.Step();
  const int64_t limit_ms = settings_.LimitMs();
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    postponedEvent& e = *it;
    if (e.duplications == 0 && e.counter == step) {
      index_.erase(index_.find(e.eventLogMessage));
      bytes_ -= e.bytes;
      eventlog::EventLogMessage out = std::move(e.eventLogMessage);
      it = entries_.erase(it);
      countEntriesLocked();
      send_(std::move(out));
      continue;
    }
    const int64_t waited_before = e.waitedMs;
    e.counter += step;
    e.waitedMs += settings_.TimeCheck;
    // A bound on the time waited before this tick, not an equality on a
    // counter: with any TimeCheck an entry with repeats leaves once it has
    // waited MaxTime (with 1000 ms, at the 301st tick as ever).
    if (e.duplications > 0 && waited_before >= limit_ms) {
      eventlog::EventLogMessage out = e.Folded(e.updatedAt);
      it = deleteEventLocked(it);
      send_(std::move(out));
      continue;
    }
    ++it;
  }
}

void eventPull::flushPostponedEnriched() {
  Entries taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(entries_);
    index_.clear();
    bytes_ = 0;
    countEntriesLocked();
  }
  for (const postponedEvent& e : taken) send_(e.Folded(e.createdAt));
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
  return entries_.size();
}

size_t eventPull::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::optional<postponedEvent> eventPull::Entry(const eventlog::EventLogMessage& like) const {
  std::lock_guard lk(mu_);
  auto found = index_.find(like);
  if (found == index_.end()) return std::nullopt;
  return *found->second;
}

}  // namespace twk::handler
