// The request server's wait: the listener, the run's cancellation and the
// open control connections in one poll(), each connection read as its bytes
// come (control_conn.h). A connection whose request is whole, or has failed,
// is handed to the caller's serve step, one at a time on the calling task, in
// the order the requests came whole; those that came whole in the same pass
// go in the order they were accepted. So no peer, however slowly it sends,
// delays a command by more than the commands before it take.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "lib/namedpipes/pipes.h"
#include "lib/runtime/logger/log.h"
#include "src/handler/control_conn.h"
#include "src/model/counters.h"

namespace twk::handler {

struct ControlLoopSettings {
  // Connections read at once; past it the oldest one is closed for a newer
  // one, so a peer that opens more only closes its own oldest ones. The agent
  // sends one request at a time, so this is far more than it needs, and small
  // enough that the plugin's descriptors (1024 by default) and one pass of
  // poll() over them stay cheap.
  size_t MaxConnections = 64;
  // From accept to the whole request.
  std::chrono::milliseconds RequestTimeout{10'000};
  // The pause in accepting when no descriptor is left and none can be freed,
  // instead of spinning on a listener that stays readable.
  std::chrono::milliseconds AcceptPause{100};
  // Descriptors kept free of connections for the commands' own files.
  size_t ReservedDescriptors = 8;
};

class ControlLoop {
 public:
  using ServeFunc = std::function<void(ControlConn&)>;

  // Counts evicted and timed-out connections into `stats`. Log records
  // carry `tx`.
  ControlLoop(namedpipes::Listener& listener, int cancel_fd, ControlLoopSettings settings, logger::Log& log,
              model::Counters& stats, std::string tx);

  // Serves until `cancel_fd` is readable, or `cancelled` says so after a
  // serve step. The connections still open then are closed unanswered.
  void Run(const ServeFunc& serve, const std::function<bool()>& cancelled);

 private:
  using Conns = std::list<ControlConn>;

  // Takes the connections waiting on the listener, at most one bound's worth.
  void acceptWaiting(Conns& open, Conns& ready, ControlConn::Clock::time_point& paused_until);
  // Closes the connection open longest without a whole request.
  void evictOldest(Conns& open);
  // Ends the requests whose deadline has passed.
  void expire(Conns& open, Conns& ready);
  void closeAll(Conns& conns);

  namedpipes::Listener& listener_;
  const int cancel_fd_;
  const ControlLoopSettings settings_;
  logger::Log& log_;
  model::Counters& stats_;
  const std::string tx_;
};

}  // namespace twk::handler
