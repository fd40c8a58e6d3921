#include "lib/namedpipes/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/fileio.h"

namespace twk::namedpipes {
namespace {

class CancelledError final : public ErrorDetail {
 public:
  std::string Text() const override { return "accept cancelled"; }
};

constexpr auto sysError = &utils::SysError;

Result<sockaddr_un> socketAddress(const std::string& path) {
  if (path.empty()) return MakeError("pipe path is empty");
  if (path.size() > kMaxSocketPath) {
    return MakeError("pipe path too long: " + std::to_string(path.size()) +
                     " bytes, a unix socket path holds at most " + std::to_string(kMaxSocketPath) + ": " + path);
  }
  if (path.find('\0') != std::string::npos) return MakeError("pipe path holds a NUL byte");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until `fd` has one of `events` or `deadline_ms` (-1: none) passes.
// Returns the poll result: >0 ready, 0 timed out, <0 error (errno set).
int pollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

}  // namespace

bool IsCancelled(const Error& err) { return err.As<CancelledError>() != nullptr; }

// ---- Conn ----

Result<size_t> Conn::Read(char* buf, size_t len) {
  if (!fd_) return MakeError("read on a closed pipe");
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (pollOne(fd_.get(), POLLIN, -1) < 0) return sysError("poll", "", errno);
      continue;
    }
    return sysError("read", "", errno);
  }
}

Error Conn::Write(std::string_view bytes) {
  if (!fd_) return MakeError("write on a closed pipe");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (pollOne(fd_.get(), POLLOUT, -1) < 0) return sysError("poll", "", errno);
        continue;
      }
      return sysError("write", "", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Conn::Close() {
  if (!fd_) return {};
  if (fd_.reset() != 0) return sysError("close", "", errno);
  return {};
}

Result<PeerCredentials> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return sysError("getsockopt SO_PEERCRED", "", errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// ---- Listener ----

Listener::Listener(Listener&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), restricted_(o.restricted_), log_(o.log_) {
  o.path_.clear();
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    o.path_.clear();
    restricted_ = o.restricted_;
    log_ = o.log_;
  }
  return *this;
}

Listener::~Listener() { (void)Close(); }

Error Listener::Close() {
  if (!fd_) return {};
  Error err;
  // Unlink first: once the descriptor is closed the path could be reused by
  // a newer listener, and we must not remove that one's socket.
  if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) err = sysError("remove", path_, errno);
  if (fd_.reset() != 0 && !err) err = sysError("close", path_, errno);
  return err;
}

Result<Conn> Listener::Accept(int cancel_fd) {
  if (!fd_) return MakeError("accept on a closed pipe");
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", path_, errno);
    }
    if (cancel_fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
      return Error(std::make_shared<CancelledError>());
    }
    if (fds[0].revents & POLLNVAL) return MakeError("accept on a closed pipe");
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The peer may have gone between poll and accept; wait again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return sysError("accept", path_, errno);
    }
    Conn conn{sync::UniqueFd(c)};
    if (!restricted_) return conn;

    auto peer = conn.Peer();
    if (peer.ok() && (peer->Uid == 0 || peer->Uid == ::geteuid())) return conn;
    logger::Log& log = log_ ? *log_ : logger::Get();
    if (!peer.ok()) {
      log.Error("", peer.error().Text(), "refused a connection on %s: peer unknown", path_);
    } else {
      log.Error("", "", "refused a connection on %s from uid %d (pid %d)", path_, static_cast<int>(peer->Uid),
                static_cast<int>(peer->Pid));
    }
    // The refused connection is closed unread; keep waiting for the next one.
  }
}

Result<Listener> CreatePipe(const std::string& path, const PipeOptions& options) {
  ASSIGN_OR_RETURN(sockaddr_un addr, socketAddress(path));
  // A missing file is normal; one that cannot be removed makes bind fail.
  (void)::unlink(path.c_str());

  sync::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return sysError("bind", path, errno);

  Listener l;
  l.fd_ = std::move(fd);
  l.path_ = path;
  l.restricted_ = !options.SecurityDescriptor.empty();
  l.log_ = options.Log;
  // Between bind and chmod another user could connect; Accept checks every
  // peer's uid, so the mode only narrows who can reach the socket at all.
  if (l.restricted_ && ::chmod(path.c_str(), 0600) != 0) return sysError("chmod", path, errno);
  if (::listen(l.fd_.get(), SOMAXCONN) != 0) return sysError("listen", path, errno);
  return l;
}

Result<Conn> DialPipe(const std::string& path, std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(sockaddr_un addr, socketAddress(path));
  sync::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket", path, errno);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // A unix socket with a full backlog answers EAGAIN: wait for room until
    // the deadline (Linux gives no readiness event for it, so poll briefly).
    if (err == EAGAIN || err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return MakeError("dial unix " + path + ": i/o timeout");
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));
      continue;
    }
    return MakeError("dial unix " + path + ": connect: " + std::strerror(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("fcntl", path, errno);
  return Conn{std::move(fd)};
}

}  // namespace twk::namedpipes
