// Helpers shared by the server and delivery tests: raw unix-socket
// exchanges.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace twk::testing {

// Connects to the unix socket at `path`, retrying until `timeout`; -1 on failure.
inline int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer writes until it closes (or `timeout` passes).
inline std::string ReadToClose(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One connection: writes `request` (nothing when empty), half-closes, and
// returns the whole answer.
inline std::string Exchange(const std::string& socket_path, const std::string& request) {
  int fd = ConnectUnix(socket_path);
  if (fd < 0) return "<connect failed>";
  if (!request.empty()) SendAll(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string out = ReadToClose(fd);
  ::close(fd);
  return out;
}

// A POST with an empty, length-framed body.
inline std::string PostRequest(const std::string& target, const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: \r\n" + extra_headers + "Content-Length: 0\r\n\r\n";
}

}  // namespace twk::testing
