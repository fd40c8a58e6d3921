// Writes a steady stream into a followed file, as rsyslog does on a host:
// one write(2) per line at a fixed rate, each line an RFC 5424 line in the
// plugin's template layout (user.notice, source "steady"). Every message
// carries the wall-clock time of its write ("w=" and nanoseconds since the
// epoch, CLOCK_REALTIME) so that whoever reads the agent's side can tell how
// long the line took to get there. One line in 20 repeats the message of
// the line before it byte for byte: the share of repeats a folding stream
// meets.
//
// Lines are written at their due time (start + i / RATE); a writer that
// falls behind writes the late lines at once, without sleeping, and reports
// how late it ran at worst.
//
// Usage: twk-steady-writer RATE SECONDS OUT_FILE
// Output: "lines=N seconds=S late_max_ms=L"
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int64_t Ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The line's RFC 5424 time with microseconds and the local offset; the
// second's part is formatted once per second.
struct Stamp {
  time_t second = -1;
  char head[32] = {};
  char zone[8] = {};
  void Format(int64_t wall_ns, char* out, size_t size) {
    const time_t s = static_cast<time_t>(wall_ns / 1000000000);
    if (s != second) {
      second = s;
      struct tm tm {};
      ::localtime_r(&s, &tm);
      std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
      const long off = tm.tm_gmtoff;
      std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (labs(off) / 3600) % 100,
                    (labs(off) / 60) % 60);
    }
    std::snprintf(out, size, "%s.%06ld%s", head, static_cast<long>((wall_ns / 1000) % 1000000), zone);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RATE SECONDS OUT_FILE\n", argv[0]);
    return 2;
  }
  const double rate = std::strtod(argv[1], nullptr);
  const double seconds = std::strtod(argv[2], nullptr);
  if (!(rate > 0) || !(seconds > 0)) {
    std::fprintf(stderr, "twk-steady-writer: RATE and SECONDS must be above 0\n");
    return 2;
  }
  const int fd = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("twk-steady-writer");
    return 1;
  }
  // The default slack of 50 us would bunch lines at 50,000 a second.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  const int64_t lines = static_cast<int64_t>(rate * seconds);
  const int64_t start = Ns(CLOCK_MONOTONIC);
  int64_t late_max = 0;
  Stamp stamp;
  char line[512], when[48], message[256];
  for (int64_t i = 0; i < lines; ++i) {
    const int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
    int64_t now = Ns(CLOCK_MONOTONIC);
    if (now < due) {
      timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    } else if (now - due > late_max) {
      late_max = now - due;
    }
    const int64_t wall = Ns(CLOCK_REALTIME);
    stamp.Format(wall, when, sizeof when);
    if (i % 20 != 19)
      std::snprintf(message, sizeof message,
                    "steady w=%lld seq=%lld session opened for user service from queue handler after retry "
                    "lorem ipsum dolor sit amet consectetur adipiscing elit",
                    static_cast<long long>(wall), static_cast<long long>(i));
    const int n = std::snprintf(line, sizeof line, "<13>1 %s steady-host steady 4242 - - %s\n", when, message);
    for (int off = 0; off < n;) {
      const ssize_t w = ::write(fd, line + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::perror("twk-steady-writer: write");
        return 1;
      }
      off += static_cast<int>(w);
    }
  }
  const double took = static_cast<double>(Ns(CLOCK_MONOTONIC) - start) / 1e9;
  ::close(fd);
  std::printf("lines=%lld seconds=%.3f late_max_ms=%.3f\n", static_cast<long long>(lines), took,
              static_cast<double>(late_max) / 1e6);
  return 0;
}
