#include "src/handler/control_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "lib/utils/fileio.h"

namespace twk::handler {

ControlConn::ControlConn(namedpipes::Conn conn, Clock::time_point deadline)
    : conn_(std::move(conn)), deadline_(deadline) {}

bool ControlConn::ReadAvailable(size_t budget) {
  char buf[4096];
  while (!reader_.Done() && budget > 0) {
    const ssize_t n = ::recv(conn_.Fd(), buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
    if (n > 0) {
      reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      reader_.FeedEnd();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    reader_.Fail(utils::SysError("read", "", errno));
  }
  return reader_.Done();
}

bool ControlConn::Expire() {
  // All the request can be in the socket by now: the server may have been
  // busy with a command while the peer sent it.
  if (ReadAvailable(SIZE_MAX)) return true;
  if (!reader_.HeadDone()) return false;
  reader_.Fail(MakeError("i/o timeout: the request's body was not whole in time"));
  return true;
}

}  // namespace twk::handler
