// One connection on the plugin's pipe while its request comes in: the socket,
// the request parsed from its bytes as they arrive, and the moment by which
// the whole request must be in. The request server holds many of these at
// once and reads each as its bytes come, so that a slow peer holds up no one.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/exception/result.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/http/http.h"

namespace twk::handler {

class ControlConn {
 public:
  using Clock = std::chrono::steady_clock;

  ControlConn(namedpipes::Conn conn, Clock::time_point deadline);

  // Reads what the socket holds now, without waiting, into the request,
  // up to `budget` bytes (a fair share of one pass over the connections).
  // The peer's end of stream and read errors end the request. Returns Done().
  bool ReadAvailable(size_t budget);
  // Ends a request that has not come whole by its deadline: whatever the
  // socket holds is read first. Returns Done(): true when the head had come
  // (the request goes on with its body's read error), false when it had not.
  bool Expire();

  // The request is whole or has failed: it is ready to be answered.
  bool Done() const { return reader_.Done(); }
  bool GotAny() const { return reader_.GotAny(); }
  Clock::time_point Deadline() const { return deadline_; }
  int Fd() const { return conn_.Fd(); }

  namedpipes::Conn& Conn() { return conn_; }
  protocol::http::RequestReader& Reader() { return reader_; }

 private:
  namedpipes::Conn conn_;
  protocol::http::RequestReader reader_;
  Clock::time_point deadline_;
};

}  // namespace twk::handler
