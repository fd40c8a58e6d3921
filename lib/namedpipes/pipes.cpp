#include "lib/namedpipes/pipes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/fileio.h"

namespace twk::namedpipes {
namespace {

class CancelledError final : public ErrorDetail {
 public:
  explicit CancelledError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class TimedOutError final : public ErrorDetail {
 public:
  explicit TimedOutError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class OutOfDescriptorsError final : public ErrorDetail {
 public:
  explicit OutOfDescriptorsError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

using Clock = std::chrono::steady_clock;

int64_t toNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point fromNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

std::string millis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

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

}  // namespace

bool IsCancelled(const Error& err) { return err.As<CancelledError>() != nullptr; }
bool IsTimedOut(const Error& err) { return err.As<TimedOutError>() != nullptr; }
bool IsOutOfDescriptors(const Error& err) { return err.As<OutOfDescriptorsError>() != nullptr; }

// ---- PeerProgress ----

void PeerProgress::Alive() { alive_ns_.store(toNs(Clock::now()), std::memory_order_relaxed); }

void PeerProgress::CancelSeen() {
  int64_t none = 0;
  cancel_ns_.compare_exchange_strong(none, toNs(Clock::now()), std::memory_order_relaxed);
}

Clock::time_point PeerProgress::GraceFrom() const {
  return fromNs(std::max(alive_ns_.load(std::memory_order_relaxed), cancel_ns_.load(std::memory_order_relaxed)));
}

// ---- Conn ----

void Conn::SetLimits(IoLimits limits) {
  limits_ = std::move(limits);
  last_move_ = Clock::now();
  cancelled_ = false;
}

void Conn::moved(bool peer_alive) {
  last_move_ = Clock::now();
  if (peer_alive && limits_.Progress) limits_.Progress->Alive();
}

// Accepted and dialled sockets alike are non-blocking; every call asks for a non-blocking attempt and waits here, where
// the limits are.
Error Conn::waitReady(short events) {
  for (;;) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (limits_.Idle.count() > 0) deadline = last_move_ + limits_.Idle;
    if (limits_.Deadline != Clock::time_point::max()) {
      if (now >= limits_.Deadline) return Error(std::make_shared<TimedOutError>("i/o timeout: deadline passed"));
      if (!deadline || limits_.Deadline < *deadline) deadline = limits_.Deadline;
    }
    if (cancelled_) {
      // With shared progress a fresh connection gets no grace of its own.
      const Clock::time_point from =
          limits_.Progress ? limits_.Progress->GraceFrom() : std::max(cancel_seen_, last_move_);
      const auto grace_end = from + limits_.AfterCancel;
      if (now >= grace_end) return Error(std::make_shared<CancelledError>("i/o cancelled: the run is ending"));
      if (!deadline || grace_end < *deadline) deadline = grace_end;
    }
    if (deadline && now >= *deadline) {
      return Error(std::make_shared<TimedOutError>("i/o timeout: no byte moved for " + millis(limits_.Idle)));
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 1, 60'000));
    }
    // Once seen, the cancel descriptor stays readable: it is not polled again.
    const bool watch_cancel = limits_.CancelFd >= 0 && !cancelled_;
    pollfd p[2] = {{fd_.get(), events, 0}, {limits_.CancelFd, POLLIN, 0}};
    int n = ::poll(p, watch_cancel ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", "", errno);
    }
    if (n == 0) continue;
    if (watch_cancel && p[1].revents != 0) {
      cancelled_ = true;
      cancel_seen_ = Clock::now();
      if (limits_.Progress) limits_.Progress->CancelSeen();
      if (limits_.AfterCancel.count() <= 0) {
        return Error(std::make_shared<CancelledError>("i/o cancelled: the run is ending"));
      }
    }
    // Errors and hang-ups are ready too: the next call reports them.
    if (p[0].revents != 0) return {};
  }
}

Result<size_t> Conn::Read(char* buf, size_t len) {
  if (!fd_) return MakeError("read on a closed pipe");
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
    if (n >= 0) {
      if (n > 0) moved(true);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(waitReady(POLLIN));
      continue;
    }
    return sysError("read", "", errno);
  }
}

Error Conn::Write(std::string_view bytes) {
  if (!fd_) return MakeError("write on a closed pipe");
  // Bytes the kernel takes at once say nothing about the peer; bytes it
  // takes after a wait mean the peer read some.
  bool waited = false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        RETURN_IF_ERROR(waitReady(POLLOUT));
        waited = true;
        continue;
      }
      return sysError("write", "", errno);
    }
    moved(waited);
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
    // An owner that wants to hear of a failed close calls Close() itself
    // first; here there is no one to tell.
    (void)Close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    o.path_.clear();
    restricted_ = o.restricted_;
    log_ = o.log_;
  }
  return *this;
}

// As in the move: the owner that cares closes first and gets the error.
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
      return Error(std::make_shared<CancelledError>("accept cancelled"));
    }
    if (fds[0].revents & POLLNVAL) return MakeError("accept on a closed pipe");
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    ASSIGN_OR_RETURN(Conn conn, AcceptReady());
    if (conn.IsOpen()) return conn;
    // Nothing after all (the peer went between poll and accept), or a
    // refused peer: wait for the next one.
  }
}

Result<Conn> Listener::AcceptReady() {
  if (!fd_) return MakeError("accept on a closed pipe");
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return Conn{};
      if (errno == EMFILE || errno == ENFILE) {
        return Error(std::make_shared<OutOfDescriptorsError>(sysError("accept", path_, errno).Text()));
      }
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
    // The refused connection is closed unread.
    return Conn{};
  }
}

namespace {

// A name for the socket while it is made, in the directory of `path`;
// empty when no such name fits in a socket address.
std::string temporarySocketPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string tmp = dir + ".twk-" + std::to_string(::getpid()) + ".sock";
  return tmp.size() <= kMaxSocketPath ? tmp : std::string();
}

// Binds `fd` to `path` with mode kPipeMode. Nobody can connect before
// listen(), so the moment between bind and chmod lets no one in.
Error bindPrivate(int fd, const std::string& path) {
  ASSIGN_OR_RETURN(sockaddr_un addr, socketAddress(path));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return sysError("bind", path, errno);
  if (::chmod(path.c_str(), kPipeMode) != 0) {
    Error err = sysError("chmod", path, errno);
    (void)::unlink(path.c_str());
    return err;
  }
  return {};
}

}  // namespace

Result<Listener> CreatePipe(const std::string& path, const PipeOptions& options) {
  if (auto addr = socketAddress(path); !addr.ok()) return addr.error();
  // A missing file is normal; one that cannot be removed makes the rename
  // (or bind) below fail.
  (void)::unlink(path.c_str());

  // Non-blocking, so that an accept after poll never blocks when the peer
  // has gone in between.
  sync::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket", path, errno);

  // Made listening under a temporary name, then renamed: whoever finds the
  // file at `path` can connect at once, and never finds it with the
  // umask's mode. When no temporary name fits, the socket is bound in place.
  const std::string tmp = temporarySocketPath(path);
  const std::string& bound = tmp.empty() ? path : tmp;
  if (!tmp.empty()) (void)::unlink(tmp.c_str());  // left by a process of the same pid
  RETURN_IF_ERROR(bindPrivate(fd.get(), bound));
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    Error err = sysError("listen", path, errno);
    (void)::unlink(bound.c_str());
    return err;
  }
  if (!tmp.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename", path, errno);
    (void)::unlink(tmp.c_str());
    return err;
  }

  Listener l;
  l.fd_ = std::move(fd);
  l.path_ = path;
  l.restricted_ = !options.SecurityDescriptor.empty();
  l.log_ = options.Log;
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
  // Left non-blocking: Conn never blocks in a call (see waitReady), and
  // switching back would cost two more system calls per exchange.
  return Conn{std::move(fd)};
}

}  // namespace twk::namedpipes
