// Unix sockets for every test: a connection to a socket file, and whether
// anyone listens on one, asked of the kernel without a connection.
//
// Header-only.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace twk::testing {

// A connected stream socket to the unix socket at `path`, or -1 with errno
// set; one attempt (tests/handler's ConnectUnix retries until a deadline).
inline int DialUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Whether a listening unix socket is bound to the file with this device
// and inode, asked of the kernel's socket diagnostics (sock_diag); nothing
// when the kernel cannot tell.
inline std::optional<bool> ListeningSocketHasFile(dev_t dev, ino_t ino) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = 1u << 10;  // TCP_LISTEN: the state of a unix socket after listen()
  ask.req.udiag_show = UDIAG_SHOW_VFS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A reply that never ends must not hang the test.
  const timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::optional<bool> answer;
  bool found = false, failed = false;
  alignas(nlmsghdr) char buf[32 * 1024];
  while (!answer && !failed) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); !answer && !failed && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        answer = found;
      } else if (h->nlmsg_type == NLMSG_ERROR) {
        failed = true;
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
        int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
          if (a->rta_type != UNIX_DIAG_VFS) continue;
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          // The kernel's own device number: 12 bits of major, 20 of minor.
          found = found || (vfs.udiag_vfs_ino == ino && (vfs.udiag_vfs_dev >> 20) == major(dev) &&
                            (vfs.udiag_vfs_dev & 0xfffff) == minor(dev));
        }
      }
    }
  }
  ::close(fd);
  return answer;
}

// A listening unix socket was bound to `path` by that name, as the kernel's
// table of unix sockets lists it ("Num RefCount Protocol Flags Type St
// Inode Path"; __SO_ACCEPTCON in the flags marks a listening socket). A
// socket renamed after bind() is listed by its old name.
inline bool ListedAsListening(const std::string& path) {
  std::istringstream table(ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string num, refs, proto, flags, type, state, inode, bound;
    if (!(in >> num >> refs >> proto >> flags >> type >> state >> inode >> bound)) continue;
    if (bound == path && (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

// Someone listens on the socket file `path`. The file alone does not show
// it: it exists from bind() on, connections are refused until listen(), and
// a process that was killed leaves its file behind. The kernel is asked, so
// the listener sees nothing of it (a probe connection would be one more
// request to the reference agent, which writes a line for each), by the
// file's inode, so that a socket renamed into place after listen() counts;
// by the path bound where the kernel has no socket diagnostics.
inline bool Listening(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (std::optional<bool> by_inode = ListeningSocketHasFile(st.st_dev, st.st_ino)) return *by_inode;
  return ListedAsListening(path);
}

}  // namespace twk::testing
