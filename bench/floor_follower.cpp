// The floor under a follower's cost: a reader that does nothing but follow
// a growing file the way the plugin's reading task gathers it, and throws
// the lines away. It waits for IN_MODIFY on the file, reads to the end,
// and once a read has brought bytes sleeps GATHER microseconds before it
// reads again (SPARSE_GATHER when the reads since the last sleep brought
// fewer than SPARSE_BYTES); after a read that brings nothing it waits for
// the next change notice. What it costs a line at a given rate is
// the platform's price of waking up to read at all, which no work the
// plugin saves on its lines can go below.
//
// It counts from the moment it prints "ready" until it has read a line
// that is exactly MARKER, then prints its CPU (user and system, all of the
// process) and voluntary context switches over that span, and the lines it
// read, and ends.
//
// Usage: twk-floor-follower FILE MARKER GATHER_US SPARSE_GATHER_US SPARSE_BYTES
// Output: "ready", then "cpu_s=C wakes=W lines=N"
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Usage {
  double cpu_s = 0;
  long wakes = 0;
};

Usage Now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.wakes = ru.ru_nvcsw;
  return u;
}

void Sleep(long us) {
  const timespec ts{static_cast<time_t>(us / 1000000), (us % 1000000) * 1000};
  ::ppoll(nullptr, 0, &ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FILE MARKER GATHER_US SPARSE_GATHER_US SPARSE_BYTES\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string marker = std::string(argv[2]) + "\n";
  const long gather_us = std::atol(argv[3]);
  const long sparse_us = std::atol(argv[4]);
  const uint64_t sparse_bytes = std::strtoull(argv[5], nullptr, 10);

  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0 || fd < 0 || ::inotify_add_watch(in, path, IN_MODIFY) < 0) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
    return 1;
  }
  // From the end, as the plugin starts on a file it has no position for.
  ::lseek(fd, 0, SEEK_END);
  std::printf("ready\n");
  std::fflush(stdout);
  const Usage start = Now();

  std::vector<char> buf(1 << 20);
  char events[4096];
  std::string tail;  // the last bytes read, to find the marker across reads
  uint64_t lines = 0, since_sleep = 0;
  for (;;) {
    // Events queued until now are for bytes the read below takes; one that
    // comes after it stays queued and ends the wait at once.
    while (::read(in, events, sizeof events) > 0) {
    }
    ssize_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "read %s: %s\n", path, std::strerror(errno));
        return 1;
      }
      for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
      got += n;
      if (static_cast<size_t>(n) < buf.size()) break;  // a short read found the end
    }
    if (tail == marker) break;
    since_sleep += static_cast<uint64_t>(got);
    if (got > 0 && gather_us > 0) {
      // A writer is at work: let it add more before the next read.
      Sleep(since_sleep < sparse_bytes && sparse_us > gather_us ? sparse_us : gather_us);
      since_sleep = 0;
      continue;
    }
    pollfd p{in, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  const Usage end = Now();
  std::printf("cpu_s=%.6f wakes=%ld lines=%llu\n", end.cpu_s - start.cpu_s, end.wakes - start.wakes,
              static_cast<unsigned long long>(lines - 1));
  return 0;
}
