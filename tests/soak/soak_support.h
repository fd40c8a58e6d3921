// What the soak tests add to the whole-process harness: seq-numbered
// rsyslog-form lines with an exact expected message each, the accounting of
// what the reference agent received against what was written, the follower's
// read position and memory read from /proc, an end marker that proves every
// earlier line went through the plugin, raw connections to the plugin's
// pipe, and the one-line "SOAK" figures each test prints.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace twk::soak {

using namespace twk::harness;  // NOLINT: the harness is this suite's vocabulary

constexpr const char* kSource = "soak-app";
constexpr const char* kOrigin = "soak-origin";

// ---------------------------------------------------------------- lines

// The record time of line `seq`: one microsecond apart, so that every record
// is "recent" to the one before it and the stream folds into few requests.
struct LineClock {
  int64_t base_us;
  static LineClock Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000};
  }
  std::string At(int64_t seq) const {
    int64_t us = base_us + seq;
    time_t sec = static_cast<time_t>(us / 1000000);
    tm t{};
    ::gmtime_r(&sec, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06" PRId64 "Z", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, us % 1000000);
    return buf;
  }
};

// The message of line `seq`; its length varies so that entries fill up at
// different line counts. Never contains the "; " the folding joins with.
inline std::string Message(int64_t seq) {
  char head[32];
  std::snprintf(head, sizeof head, "seq=%08" PRId64 " ", seq);
  std::string m = head;
  m += "soak line ";
  m.append(static_cast<size_t>(10 + (seq * 7919) % 61), static_cast<char>('a' + seq % 26));
  return m;
}

// One rsyslog-template line (user.notice from kSource) with its line feed.
inline std::string Line(const LineClock& clock, int64_t seq, const std::string& message) {
  return "<13>1 " + clock.At(seq) + " soakhost " + kSource + " 4242 - - " + message + "\n";
}
inline std::string SeqLine(const LineClock& clock, int64_t seq) { return Line(clock, seq, Message(seq)); }

inline std::string SeqLines(const LineClock& clock, int64_t from, int64_t to) {
  std::string s;
  for (int64_t i = from; i < to; ++i) s += SeqLine(clock, i);
  return s;
}

// Appends through a fresh open/append/close, the way a writer that reopens
// its file per batch (and so follows rotation by name) behaves.
inline void AppendBatches(const std::string& path, const LineClock& clock, int64_t from, int64_t to, int64_t batch) {
  for (int64_t i = from; i < to; i += batch) ASSERT_TRUE(AppendFile(path, SeqLines(clock, i, std::min(to, i + batch))));
}

// The configuration every soak run uses: one rule selecting kSource's
// user.notice records of the last day; `extra` is spliced in as more keys.
inline std::string SoakConfig(const PluginLayout& l, const std::string& extra = "") {
  return "{\n  \"rSyslogFilePath\": \"" + l.syslog_file +
         "\",\n"
         "  \"logLevel\": \"info\",\n"
         "  \"shutdownTimeout\": \"60s\",\n" +
         extra +
         "  \"rules\": [\n"
         "    {\"collector\": \"syslog\", \"originID\": \"" +
         kOrigin + "\", \"eventDetails\": {\"facility\": 1, \"severity\": [5], \"source\": \"" + kSource +
         "\", \"fetchTime\": \"24h\"}}\n"
         "  ]\n}";
}

// ----------------------------------------------------------- accounting

struct Tally {
  std::vector<int> seen;  // per seq: how many times its message arrived
  int64_t pieces = 0;     // messages found after splitting on "; "
  int64_t records = 0;    // sum of duplications + 1 over all events
  int64_t requests = 0;
  int64_t corrupt = 0;                   // pieces of a line whose text is not the line's (cut short)
  int64_t unexpected = 0;                // pieces of no known kind
  std::map<std::string, int64_t> kinds;  // pieces starting "<kind>=" other than seq
  std::vector<std::string> samples;      // a few offending pieces, for the failure text

  int64_t Accounted() const {
    int64_t n = 0;
    for (int c : seen) n += c > 0;
    return n;
  }
  int64_t Repeated() const {
    int64_t n = 0;
    for (int c : seen) n += c > 1 ? c - 1 : 0;
    return n;
  }
  int64_t Lost() const { return static_cast<int64_t>(seen.size()) - Accounted(); }
  // Length of the leading run 0..k-1 of seqs that arrived.
  int64_t Prefix() const {
    int64_t k = 0;
    while (k < static_cast<int64_t>(seen.size()) && seen[k] > 0) ++k;
    return k;
  }
  std::vector<int64_t> Missing(size_t max = 10) const {
    std::vector<int64_t> v;
    for (size_t i = 0; i < seen.size() && v.size() < max; ++i)
      if (seen[i] == 0) v.push_back(static_cast<int64_t>(i));
    return v;
  }
};

// Splits every event message the agent received on "; " and files each
// piece: "seq=NNNNNNNN ..." against Message(), "<kind>=..." for `kinds`.
inline Tally Account(const std::string& agent_out, int64_t written, const std::vector<std::string>& kinds = {}) {
  Tally t;
  t.seen.assign(static_cast<size_t>(written), 0);
  simdjson::dom::parser parser;
  auto note = [&](const std::string& why, std::string_view piece) {
    if (t.samples.size() < 5) t.samples.push_back(why + ": " + std::string(piece.substr(0, 120)));
  };
  auto piece = [&](std::string_view p) {
    ++t.pieces;
    // A line cut short is corrupt wherever the cut fell: in its number, or
    // before even "seq=" was whole (the follower delivers the part of a line
    // it holds when the file is truncated under it).
    if (p.rfind("seq=", 0) == 0 || std::string_view("seq=").starts_with(p)) {
      int64_t seq = 0;
      bool digits = p.size() >= 12;
      for (size_t i = 4; digits && i < 12; ++i) {
        digits = p[i] >= '0' && p[i] <= '9';
        seq = seq * 10 + (p[i] - '0');
      }
      if (digits && seq < written && p == Message(seq)) {
        ++t.seen[static_cast<size_t>(seq)];
        return;
      }
      ++t.corrupt;
      note("corrupt", p);
      return;
    }
    for (const auto& k : kinds) {
      if (p.rfind(k + "=", 0) == 0) {
        ++t.kinds[k];
        return;
      }
    }
    ++t.unexpected;
    note("unexpected", p);
  };
  for (const AgentRequest& r : ReadAgentLines(agent_out)) {
    ++t.requests;
    simdjson::dom::element body;
    if (parser.parse(r.body).get(body) != simdjson::SUCCESS) {
      ++t.unexpected;
      note("unparsable body", r.body);
      continue;
    }
    std::vector<simdjson::dom::element> events;
    simdjson::dom::array arr;
    if (body.get_array().get(arr) == simdjson::SUCCESS) {
      for (auto e : arr) events.push_back(e);
    } else {
      events.push_back(body);
    }
    for (auto e : events) {
      int64_t dup = 0;
      if (e["duplications"].get_int64().get(dup) != simdjson::SUCCESS) dup = 0;
      t.records += dup + 1;
      std::string_view msg;
      if (e["message"].get_string().get(msg) != simdjson::SUCCESS) msg = {};
      size_t start = 0;
      for (;;) {
        size_t sep = msg.find("; ", start);
        piece(msg.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 2;
      }
    }
  }
  return t;
}

inline std::string Describe(const Tally& t) {
  std::string s = "requests=" + std::to_string(t.requests) + " pieces=" + std::to_string(t.pieces) +
                  " records=" + std::to_string(t.records) + " accounted=" + std::to_string(t.Accounted()) +
                  " repeated=" + std::to_string(t.Repeated()) + " corrupt=" + std::to_string(t.corrupt) +
                  " unexpected=" + std::to_string(t.unexpected) + " missing:";
  for (int64_t m : t.Missing()) s += " " + std::to_string(m);
  for (const auto& x : t.samples) s += "\n  " + x;
  return s;
}

// Every written line arrived exactly once, and nothing else arrived.
inline void ExpectExactlyOnce(const Tally& t) {
  EXPECT_EQ(t.Lost(), 0) << Describe(t);
  EXPECT_EQ(t.Repeated(), 0) << Describe(t);
  EXPECT_EQ(t.corrupt, 0) << Describe(t);
  EXPECT_EQ(t.unexpected, 0) << Describe(t);
  // Every message was new to its entry, so each record is one piece.
  EXPECT_EQ(t.records, t.pieces) << Describe(t);
}

// ------------------------------------------------------------ /proc reads

// The read position of the plugin's descriptor on the file now at `path`
// (same device and inode), or nothing when the plugin does not hold it open.
inline std::optional<int64_t> FollowerPos(pid_t pid, const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return std::nullopt;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<int64_t> pos;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((fd_dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("pos:", 0) == 0) pos = std::strtoll(line.c_str() + 4, nullptr, 10);
    }
    if (pos) break;
  }
  ::closedir(d);
  return pos;
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The follower has read the file at `path` to its current end.
inline bool FollowerCaughtUp(pid_t pid, const std::string& path) {
  auto pos = FollowerPos(pid, path);
  return pos && *pos == FileSize(path);
}

// Peak and latest resident set of a process, sampled while it runs.
struct MemoryWatch {
  long first_rss_kb = -1;
  long max_rss_kb = -1;
  long hwm_kb = -1;
  int samples = 0;
  void Sample(pid_t pid) {
    long rss = ProcStatusKb(pid, "VmRSS");
    long hwm = ProcStatusKb(pid, "VmHWM");
    if (rss < 0) return;
    if (first_rss_kb < 0) first_rss_kb = rss;
    max_rss_kb = std::max(max_rss_kb, rss);
    hwm_kb = std::max(hwm_kb, hwm);
    ++samples;
  }
};

// ------------------------------------------------------- read position

// The part of the plugin's "tarnwick_position.json" a test checks against:
// which file (device and inode) and how many of its bytes count as done.
struct SavedPosition {
  std::string path;
  std::optional<uint64_t> device;
  uint64_t inode = 0;
  int64_t offset = -1;
};

// "tarnwick_position.json" lies beside the configuration file.
inline std::string PositionFile(const PluginLayout& l) {
  return std::filesystem::path(l.config).parent_path().string() + "/tarnwick_position.json";
}

// The saved position, or nothing when there is no such file or it lacks
// the inode and offset.
inline std::optional<SavedPosition> ReadSavedPosition(const std::string& file) {
  if (!Exists(file)) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(ReadFile(file)).get(doc) != simdjson::SUCCESS) return std::nullopt;
  SavedPosition p;
  std::string_view path;
  if (doc["path"].get_string().get(path) == simdjson::SUCCESS) p.path = path;
  uint64_t dev = 0;
  if (doc["device"].get_uint64().get(dev) == simdjson::SUCCESS) p.device = dev;
  if (doc["inode"].get_uint64().get(p.inode) != simdjson::SUCCESS) return std::nullopt;
  if (doc["offset"].get_int64().get(p.offset) != simdjson::SUCCESS) return std::nullopt;
  return p;
}

// True when `path` is the file the position names.
inline bool IsPositionFile(const std::string& path, const SavedPosition& p) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_ino == p.inode && (!p.device || st.st_dev == *p.device);
}

// The sequence numbers of the whole soak lines in `bytes` (wherever the
// message starts in the line: rsyslog's and the test's layouts differ).
inline std::vector<int64_t> SeqsIn(std::string_view bytes, int64_t written) {
  std::vector<int64_t> v;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    const size_t p = line.find("seq=");
    if (p == std::string_view::npos || line.size() < p + 12) continue;
    int64_t seq = 0;
    bool digits = true;
    for (size_t i = p + 4; digits && i < p + 12; ++i) {
      digits = line[i] >= '0' && line[i] <= '9';
      seq = seq * 10 + (line[i] - '0');
    }
    if (digits && seq < written && line.substr(p) == Message(seq)) v.push_back(seq);
  }
  return v;
}

// -------------------------------------------------------------- figures

// Prints one "SOAK" line and appends it to $TWK_SOAK_REPORT when set, so
// that `make test` can show every soak run's figures together at the end.
inline void Report(const std::string& name, int64_t written, int64_t accounted, int64_t lost, long peak_rss_kb,
                   const std::string& extra = "") {
  std::string line = "SOAK " + name + " written=" + std::to_string(written) +
                     " accounted=" + std::to_string(accounted) + " lost=" + std::to_string(lost) +
                     " peak_rss_kb=" + std::to_string(peak_rss_kb);
  if (!extra.empty()) line += " " + extra;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (const char* f = std::getenv("TWK_SOAK_REPORT"); f != nullptr && *f != '\0') AppendFile(f, line + "\n");
}

inline std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : n)
    if (c == '/') c = '.';
  return n;
}

// ------------------------------------------------------------ one run

// A temporary folder with the plugin's layout, a recording `service` shim,
// the reference agent and the plugin on the soak configuration.
class SoakRun {
 public:
  explicit SoakRun(const std::string& extra_config = "", int agent_status = 200, int agent_delay_ms = 0,
                   bool start_agent = true)
      : layout(tmp) {
    WriteServiceShim(layout.shim_bin, layout.service_calls);
    WriteConfig(layout.config, SoakConfig(layout, extra_config));
    if (start_agent) agent = StartAgent(layout.agent_pipe, agent_status, agent_delay_ms, layout.agent_out);
  }
  ~SoakRun() {
    plugin.Kill();
    agent.Kill();
  }

  // Starts the plugin and waits until its own pipe listens.
  void StartPlugin() {
    plugin = harness::StartPlugin(layout, plugin_env);
    ASSERT_TRUE(plugin.Running()) << "plugin did not start: " << ReadFile(layout.plugin_stdout)
                                  << ReadFile(layout.plugin_stderr);
    ASSERT_TRUE(IsSocket(layout.plugin_pipe));
    pid = plugin.Pid();
    markers_this_run_ = 0;
  }

  // Proves that every line written so far has gone through the plugin's
  // parse-and-match step: lines are processed in file order, and the marker
  // is a record of the rule's source two days old, which the rule turns down
  // for its fetch window, the one line of a soak run that does so. Once the
  // plugin counts as many such lines as there are markers, the last one is
  // through. (How many lines the plugin read is no measure here: a
  // copytruncate loses some of them.)
  void WaitForEndMarker(Clock::duration limit = seconds(180)) {
    const int64_t n = markers_++;
    const LineClock two_days_ago{clock.base_us - 2LL * 24 * 3600 * 1000000};
    ASSERT_TRUE(AppendFile(layout.syslog_file, Line(two_days_ago, n, "twk-soak-end-marker-" + std::to_string(n))));
    ++markers_this_run_;
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (pid > 0) mem.Sample(pid);
          return StatsCounter(layout, "outsideFetchWindow") >= markers_this_run_;
        },
        limit, milliseconds(50)))
        << "the plugin did not reach end marker " << n << "; lines read: " << StatsCounter(layout, "linesRead");
  }

  // SIGINT to the plugin (its final flush sends what is folded), then to the
  // agent; expects the plugin's exit status 0.
  void Stop(Clock::duration limit = seconds(120)) {
    if (pid > 0) mem.Sample(pid);
    ASSERT_TRUE(plugin.Signal(SIGINT));
    Exit e = plugin.Wait(limit);
    EXPECT_TRUE(e.exited) << "plugin still running after SIGINT";
    EXPECT_EQ(e.code, 0) << ReadFile(layout.plugin_stderr);
    StopAgent();
  }
  void StopAgent() {
    agent.Signal(SIGINT);
    agent.Wait(seconds(20));
  }

  TempDir tmp{"twk-soak-"};
  PluginLayout layout;
  Process agent;
  Process plugin;
  std::vector<std::string> plugin_env;  // more of the plugin's environment, "NAME=value"
  pid_t pid = -1;
  MemoryWatch mem;
  LineClock clock = LineClock::Now();

 private:
  int64_t markers_ = 0;
  int64_t markers_this_run_ = 0;  // since the plugin started: its counters start at 0
};

// ------------------------------------------------------ raw connections

struct RawOutcome {
  bool connected = false;
  int connect_errno = 0;      // why the connection failed, when it did
  bool timed_out = false;     // neither an answer nor a close within the limit
  bool write_failed = false;  // the plugin stopped reading (closed early)
  std::string response;       // whatever came back before the close
};

// Sends `bytes` on a fresh connection to `path` while reading what comes
// back, then half-closes (unless `close_early`: then the connection is
// closed right after sending, without reading) and reads until the plugin
// closes. Never blocks past `limit`; write errors count as a close.
inline RawOutcome RawExchange(const std::string& path, const std::string& bytes, bool close_early = false,
                              Clock::duration limit = seconds(30)) {
  RawOutcome out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // A busy server (one connection at a time) may leave the backlog full.
  const auto end = Clock::now() + limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EAGAIN && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    out.connect_errno = errno;
    ::close(fd);
    return out;
  }
  out.connected = true;
  size_t sent = 0;
  bool wr_done = false;
  auto finish_writing = [&] {
    wr_done = true;
    if (!close_early) ::shutdown(fd, SHUT_WR);
  };
  if (bytes.empty()) finish_writing();
  char buf[65536];
  for (;;) {
    if (wr_done && close_early) break;
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (wr_done ? 0 : POLLOUT)), 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        out.response.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed or reset
    }
    if (!wr_done && (p.revents & POLLOUT)) {
      ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (sent == bytes.size()) finish_writing();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        out.write_failed = true;
        wr_done = true;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace twk::soak
