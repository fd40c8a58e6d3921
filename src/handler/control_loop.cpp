#include "src/handler/control_loop.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>
#include <vector>

#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/fileio.h"

namespace twk::handler {
namespace {

using Clock = ControlConn::Clock;

// What one connection may read in one pass: a peer that sends fast does not
// starve the others, and a request's most (1 MiB of body) takes a few passes.
constexpr size_t kReadShare = 64 * 1024;

// Descriptors held back for the commands. Connections may fill the
// process's descriptor table, and a command would then fail for want of one:
// a reload opens the configuration, a rule edit writes it back, an error
// answer symbolises its call stack. The loop holds these while it accepts and
// gives them back while the commands run. (Event descriptors: they name no
// file and keep nothing else open.)
class DescriptorReserve {
 public:
  explicit DescriptorReserve(size_t n) : n_(n) { Take(); }
  void Take() {
    while (fds_.size() < n_) {
      sync::UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
      if (!fd) return;  // none left now; the next pass tries again
      fds_.push_back(std::move(fd));
    }
  }
  void Release() { fds_.clear(); }

 private:
  const size_t n_;
  std::vector<sync::UniqueFd> fds_;
};

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

ControlLoop::ControlLoop(namedpipes::Listener& listener, int cancel_fd, ControlLoopSettings settings, logger::Log& log,
                         model::Counters& stats, std::string tx)
    : listener_(listener), cancel_fd_(cancel_fd), settings_(settings), log_(log), stats_(stats), tx_(std::move(tx)) {}

void ControlLoop::Run(const ServeFunc& serve, const std::function<bool()>& cancelled) {
  Conns open;   // in accept order, so also in deadline order; none whole yet
  Conns ready;  // whole, in the order they came whole
  Clock::time_point paused_until{};
  std::vector<pollfd> fds;
  std::vector<Conns::iterator> polled;
  DescriptorReserve reserve(settings_.ReservedDescriptors);
  while (!cancelled()) {
    const auto now = Clock::now();
    const bool listening = now >= paused_until;
    fds.clear();
    polled.clear();
    fds.push_back({cancel_fd_, POLLIN, 0});
    // A negative descriptor is skipped by poll(): the listener rests while paused.
    fds.push_back({listening ? listener_.Fd() : -1, POLLIN, 0});
    for (auto it = open.begin(); it != open.end(); ++it) {
      fds.push_back({it->Fd(), POLLIN, 0});
      polled.push_back(it);
    }
    Clock::time_point wake = Clock::time_point::max();
    if (!open.empty()) wake = open.front().Deadline();
    if (!listening) wake = std::min(wake, paused_until);
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.Error(tx_, utils::SysError("poll", listener_.Path(), errno).Text(), "error while accepting pipe");
      ::poll(nullptr, 0, static_cast<int>(settings_.AcceptPause.count()));
      continue;
    }
    if (cancel_fd_ >= 0 && fds[0].revents != 0) break;

    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      if (polled[i]->ReadAvailable(kReadShare)) ready.splice(ready.end(), open, polled[i]);
    }
    if (fds[1].revents & POLLNVAL) {
      log_.Error(tx_, "accept on a closed pipe", "error while accepting pipe");
      break;
    }
    if (fds[1].revents != 0) acceptWaiting(open, ready, paused_until);
    expire(open, ready);

    if (!ready.empty()) {
      reserve.Release();
      while (!ready.empty() && !cancelled()) {
        serve(ready.front());
        ready.pop_front();
      }
      reserve.Take();
    }
  }
  closeAll(ready);
  closeAll(open);
}

void ControlLoop::acceptWaiting(Conns& open, Conns& ready, Clock::time_point& paused_until) {
  for (size_t taken = 0; taken < settings_.MaxConnections; ++taken) {
    Result<namedpipes::Conn> conn = listener_.AcceptReady();
    if (!conn.ok()) {
      // Out of descriptors: give up the oldest connection and take the new
      // one in its place, as when the bound is reached.
      if (namedpipes::IsOutOfDescriptors(conn.error()) && !open.empty()) {
        evictOldest(open);
        continue;
      }
      log_.Error(tx_, conn.error().Text(), "error while accepting pipe");
      // The connection stays queued and the listener readable: without a
      // pause the loop would spin until a descriptor is free.
      if (namedpipes::IsOutOfDescriptors(conn.error())) paused_until = Clock::now() + settings_.AcceptPause;
      return;
    }
    if (!conn->IsOpen()) return;  // none waiting, or a refused peer
    if (open.size() >= settings_.MaxConnections) evictOldest(open);
    open.emplace_back(std::move(conn).value(), Clock::now() + settings_.RequestTimeout);
    // A peer that wrote its request before it was accepted is whole at once,
    // before any later accept could make it the oldest.
    if (open.back().ReadAvailable(kReadShare)) ready.splice(ready.end(), open, std::prev(open.end()));
  }
}

void ControlLoop::evictOldest(Conns& open) {
  log_.Error("", "", "closed the oldest of %d open control connections to make room", static_cast<int>(open.size()));
  stats_.Control.ConnectionsEvicted.Add();
  open.pop_front();
}

void ControlLoop::expire(Conns& open, Conns& ready) {
  const auto now = Clock::now();
  while (!open.empty() && open.front().Deadline() <= now) {
    if (open.front().Expire()) {
      ready.splice(ready.end(), open, open.begin());
      continue;
    }
    log_.Error("", "i/o timeout: no whole request within " + seconds(settings_.RequestTimeout),
               "closed a control connection that sent no request in time");
    stats_.Control.ConnectionsTimedOut.Add();
    open.pop_front();
  }
}

void ControlLoop::closeAll(Conns& conns) {
  for (ControlConn& c : conns) {
    if (c.GotAny()) log_.Info("", "closed a control connection unanswered: the run is ending");
  }
  conns.clear();
}

}  // namespace twk::handler
