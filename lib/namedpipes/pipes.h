// The plugin's "pipes": unix-domain stream sockets bound to file-system paths.
// A Listener is the serving side (the plugin's own pipe), DialPipe the
// connecting side (the agent's pipe). Every exchange uses one Conn for one
// request and one response.
//
// A Conn or Listener belongs to one task at a time; Listener::Accept may be
// woken from another task only through the cancel descriptor it is given.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/runtime/sync/unique_fd.h"

namespace twk::logger {
class Log;
}

namespace twk::namedpipes {

// A byte source. Read returns the number of bytes read, 0 at end of stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// A byte sink. Write writes all of `bytes` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Identity of the process at the other end of a connection (SO_PEERCRED).
struct PeerCredentials {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// What several connections to the same peer learn together while a run winds
// down: when the cancellation was first seen, and when the peer last showed
// it is alive (sent a byte, or took bytes we had to wait to hand it). Shared
// so that a peer that has stopped answering costs the wind-down one grace
// period in all, not one per connection.
class PeerProgress {
 public:
  void Alive();
  void CancelSeen();
  // The later of the two moments, or the epoch when neither happened yet.
  std::chrono::steady_clock::time_point GraceFrom() const;

 private:
  std::atomic<int64_t> alive_ns_{0};
  std::atomic<int64_t> cancel_ns_{0};
};

// How long reads and writes on a connection may wait.
struct IoLimits {
  // Readable once the connection's work should end (the run's cancellation); -1: none.
  int CancelFd = -1;
  // Longest wait without a single byte moving; zero: no limit.
  std::chrono::milliseconds Idle{0};
  // Once CancelFd is readable a wait goes on only this long after the
  // cancellation (or the peer's last sign of life, whichever is later):
  // zero ends it at once, a short grace lets a live peer finish.
  std::chrono::milliseconds AfterCancel{0};
  // Where that grace is measured from across connections; none: this
  // connection alone.
  std::shared_ptr<PeerProgress> Progress;
  // No wait lasts past this moment, however the bytes move; the default: none.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

class Conn final : public Reader, public Writer {
 public:
  Conn() = default;
  explicit Conn(sync::UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Every wait of Read and Write obeys these from now on; without them a
  // wait lasts until the peer moves. The idle time restarts with every byte.
  void SetLimits(IoLimits limits);
  const IoLimits& Limits() const { return limits_; }

  // Waits until bytes arrive or the peer closes, within the limits. EINTR
  // is retried. A wait cut short fails with an error that satisfies
  // IsCancelled or IsTimedOut.
  Result<size_t> Read(char* buf, size_t len) override;
  // Never raises SIGPIPE: a closed peer is an error. Waits like Read.
  Error Write(std::string_view bytes) override;
  // Closes the connection; closing a closed Conn is not an error.
  Error Close();

  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Fd() const { return fd_.get(); }
  Result<PeerCredentials> Peer() const;

 private:
  // Waits until the socket is ready for `events`, or fails on the limits.
  Error waitReady(short events);
  void moved(bool peer_alive);

  sync::UniqueFd fd_;
  IoLimits limits_;
  std::chrono::steady_clock::time_point last_move_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point cancel_seen_{};
  bool cancelled_ = false;
};

// The security descriptor the agent's family uses for "system only" pipes.
// On Linux any non-empty descriptor means: socket mode 0600, and only root
// or the plugin's own user may connect.
inline constexpr std::string_view kSecurityDescriptorSystemOnly = "D:P(A;OICI;GA;;;SY)";

struct PipeOptions {
  std::string SecurityDescriptor;
  // Where refused connections are reported; logger::Get() when null.
  logger::Log* Log = nullptr;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // Waits with poll() for a connection or for `cancel_fd` (-1: none) to
  // become readable; in the latter case the error satisfies IsCancelled().
  // With a restricted listener, connections from other users are closed
  // unread, logged, and the wait goes on.
  Result<Conn> Accept(int cancel_fd);
  // Takes one waiting connection without waiting (the listener is
  // non-blocking): a closed Conn when none is waiting or the one waiting was
  // refused (as in Accept). A failure for want of descriptors satisfies
  // IsOutOfDescriptors: the connection stays queued.
  Result<Conn> AcceptReady();
  // Stops listening and removes the socket file. Closing twice is harmless.
  Error Close();

  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }

 private:
  friend Result<Listener> CreatePipe(const std::string& path, const PipeOptions& options);

  sync::UniqueFd fd_;
  std::string path_;
  bool restricted_ = false;
  logger::Log* log_ = nullptr;
};

// Removes whatever file is at `path` (the outcome is ignored), then listens
// on a unix-domain stream socket bound to it. The socket file has mode 0600
// whatever the umask, and accepts connections from the moment it exists at
// `path`: it is bound and made listening under a temporary name in the same
// directory, then renamed into place.
Result<Listener> CreatePipe(const std::string& path, const PipeOptions& options);
// The mode of the socket file CreatePipe makes: only its owner (root) may
// connect, whatever the descriptor says.
inline constexpr mode_t kPipeMode = 0600;
// Connects to the socket at `path`, giving up after `timeout`.
Result<Conn> DialPipe(const std::string& path, std::chrono::milliseconds timeout);

// The longest path a unix socket can be bound to (sun_path less its NUL).
inline constexpr size_t kMaxSocketPath = 107;

// True for the error Accept, Read or Write return when their cancel
// descriptor ended the wait.
bool IsCancelled(const Error& err);
// True for the error Read or Write return when the peer moved no byte for
// the idle limit, or the deadline passed.
bool IsTimedOut(const Error& err);
// True for the error AcceptReady returns when the process (or the system)
// has no descriptor left for a new connection (EMFILE, ENFILE).
bool IsOutOfDescriptors(const Error& err);

}  // namespace twk::namedpipes
