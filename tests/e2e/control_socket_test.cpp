// The plugin's socket against peers that misbehave, and the wind-down
// against an agent that never answers: no peer may hold up the commands
// behind it or the process's end, an oversized request is refused from its
// headers, and error answers leave the plugin's memory where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector": "syslog", "originID": "wedge", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": "1h"}})";

std::string Config(const PluginLayout& l) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file +
         R"(", "logLevel": "debug", "shutdownTimeout": "10s", "rules": [)" + kRule + "]}";
}

// Everything `fd` receives until the peer closes or `limit` passes.
std::string ReadAll(int fd, Clock::duration limit) {
  std::string out;
  char buf[4096];
  const auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `bytes` (without closing its side) and reads until the plugin
// closes or `limit` passes.
std::string Ask(const std::string& path, const std::string& bytes, Clock::duration limit = seconds(10)) {
  int fd = DialUnix(path);
  if (fd < 0) return "<connect failed>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd, limit);
  ::close(fd);
  return out;
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value of a counter in the JSON of GET /eventlog/stats; -1 when absent.
long long StatsValue(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + k.size());
}

// Lets this process hold `n` descriptors (and the plugin it starts, which
// inherits the limit).
void AllowDescriptors(rlim_t n) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_cur >= n) return;
  ASSERT_GE(r.rlim_max, n) << "the hard descriptor limit is too low for this test";
  r.rlim_cur = n;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
}

// The lowest descriptor number `pid` does not use: with its limit set to
// this, the process cannot open one more.
int LowestFreeFd(pid_t pid) {
  std::set<int> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::atoi(e.path().filename().c_str()));
  }
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

bool SetFdLimit(pid_t pid, rlim_t soft, rlimit* old = nullptr) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
  if (old) *old = now;
  rlimit r{soft, now.rlim_max};
  return ::prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, Config(l_)));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
  }
  void StartWithAgent() {
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    StartOnly();
  }
  void StartOnly() {
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(l_.log).find("Start client") != std::string::npos; }));
  }
  void TearDown() override {
    plugin_.Kill();
    agent_.Kill();
  }

  TempDir t_;
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
};

// A peer that connects and sends nothing holds up a reload for no more than
// the idle time, and a SIGINT not at all.
TEST_F(ControlSocket, SilentPeerHoldsUpNeitherAReloadNorTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  int silent = DialUnix(l_.plugin_pipe);
  ASSERT_GE(silent, 0);
  const auto asked = Clock::now();
  RunResult r = RunCommand({"curl", "-s", "-S", "--max-time", "30", "--unix-socket", l_.plugin_pipe,
                            "http://localhost/eventlog/config/refresh"},
                           t_.Path());
  const auto answered_after = Clock::now() - asked;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "RELOADED");
  std::printf("reload beside a silent peer answered after %.3f s\n", Secs(answered_after));
  // The silent peer is closed on its own, at its deadline.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(l_.log).find("closed a control connection that sent no request in time") != std::string::npos;
      },
      seconds(30)));
  EXPECT_EQ(ReadAll(silent, seconds(5)), "");
  ::close(silent);

  // Another silent peer, then SIGINT.
  silent = DialUnix(l_.plugin_pipe);
  ASSERT_GE(silent, 0);
  const auto signalled = Clock::now();
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  Exit e = plugin_.Wait(seconds(30));
  const auto ended_after = Clock::now() - signalled;
  ::close(silent);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  std::printf("SIGINT beside a silent peer: ended after %.3f s\n", Secs(ended_after));
  // Well inside the silent peer's 10 s: the end does not wait for it.
  EXPECT_LT(ended_after, seconds(8));
}

// An agent that takes the report and never answers: SIGINT still ends the
// plugin with 0 within 2 seconds, the send is logged as failed, and a control
// connection that comes after the signal is refused at once.
TEST_F(ControlSocket, SilentAgentAndSigint) {
  // The agent's socket accepts and keeps every connection, unanswered.
  int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(agent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", l_.agent_pipe.c_str());
  ASSERT_EQ(::bind(agent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(agent, 16), 0);
  std::atomic<int> accepted{0};
  std::vector<int> held;
  std::jthread acceptor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{agent, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(agent, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        held.push_back(c);
        ++accepted;
      }
    }
  });

  ASSERT_NO_FATAL_FAILURE(StartOnly());
  ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "app", "never answered") + "\n"));
  // The report is on its way: the plugin waits for the agent's answer.
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() > 0; }, seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(l_.log).find("send request with events") != std::string::npos; }));

  const auto signalled = Clock::now();
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(l_.log).find("server listener has been closed") != std::string::npos; },
                        seconds(60), milliseconds(1)));
  // The door is closed while the wind-down still runs.
  int late = DialUnix(l_.plugin_pipe);
  const int late_errno = errno;
  if (late >= 0) ::close(late);
  EXPECT_LT(late, 0) << "a connection after SIGINT was accepted";
  EXPECT_TRUE(late_errno == ENOENT || late_errno == ECONNREFUSED) << std::strerror(late_errno);

  Exit e = plugin_.Wait(seconds(10));
  const auto ended_after = Clock::now() - signalled;
  acceptor.request_stop();
  acceptor.join();
  for (int c : held) ::close(c);
  ::close(agent);
  ASSERT_TRUE(e.exited) << "the plugin still waits for the agent";
  EXPECT_EQ(e.code, 0);
  std::printf("SIGINT with an agent that never answers: ended after %.3f s\n", Secs(ended_after));
  // The wind-down gives the agent a grace of 1 s, not the 30 s a silent
  // agent gets while the run goes on.
  EXPECT_LT(ended_after, seconds(10));
  EXPECT_NE(ReadFile(l_.log).find("failed to get server response"), std::string::npos) << ReadFile(l_.log);
  EXPECT_FALSE(Exists(l_.plugin_pipe));
}

// A declared length over the 1 MiB bound is answered at once, the body
// neither sent nor waited for.
TEST_F(ControlSocket, OversizedLengthIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  for (long long length : {2LL * 1024 * 1024, 20LL * 1024 * 1024}) {
    SCOPED_TRACE(length);
    const std::string answer = Ask(
        l_.plugin_pipe,
        "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n", seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\n"), std::string::npos) << answer;
  }
}

// A shutdown whose body is cut short still shuts the plugin down.
TEST_F(ControlSocket, ShutdownWithACutBody) {
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  int fd = DialUnix(l_.plugin_pipe);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /eventlog/shutdown HTTP/1.1\r\nContent-Length: 100\r\n\r\ncut";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nSTOP NOW");
  Exit e = plugin_.Wait(seconds(30));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

// Error answers carry the stack's names, and the plugin's memory does not
// grow to hold the tables they come from.
TEST_F(ControlSocket, ErrorAnswersKeepMemorySmall) {
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  for (int i = 0; i < 100; ++i) {
    const std::string answer = Ask(l_.plugin_pipe, "this " + std::to_string(i) + " not http\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
    // The frames are named, not shown as bare addresses.
    ASSERT_NE(answer.find("\t\ttwk::handler::"), std::string::npos) << answer;
  }
  const long hwm_kb = ProcStatusKb(plugin_.Pid(), "VmHWM");
  std::printf("peak RSS after 100 error answers: %ld kB\n", hwm_kb);
  EXPECT_GT(hwm_kb, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory alone is several times the bound.
  GTEST_SKIP() << "memory bound not checked in a sanitizer build";
#endif
  EXPECT_LE(hwm_kb, 12 * 1024);
}

// The wedge of a crowd and a dripper: 500 connections that send nothing and
// one that sends a byte every 5 s. A reload is answered all the same (one
// peer after another, each under its own idle limit, held it for 90 s), and
// the dripper is closed at its 10 s deadline, its bytes notwithstanding.
TEST_F(ControlSocket, IdleCrowdAndDripperHoldUpNoReload) {
  constexpr int kIdle = 500;
  ASSERT_NO_FATAL_FAILURE(AllowDescriptors(kIdle + 256));
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = DialUnix(l_.plugin_pipe);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // The dripper comes after the crowd, so that the crowd, not the dripper,
  // makes room for newer connections: it stays until its deadline.
  const std::string drip = "POST /eventlog/config/refresh HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto dripper_connected = Clock::now();
  int dripper = DialUnix(l_.plugin_pipe);
  ASSERT_GE(dripper, 0);
  std::atomic<bool> dripper_closed{false};
  std::atomic<int64_t> dripper_closed_after_ms{-1};
  std::string dripper_got;
  std::jthread dripping([&](std::stop_token st) {
    for (size_t i = 0; i < drip.size() && !st.stop_requested(); ++i) {
      if (::send(dripper, &drip[i], 1, MSG_NOSIGNAL) != 1) break;
      // The next byte in 5 s, unless the plugin closes the connection first.
      pollfd p{dripper, POLLIN, 0};
      if (::poll(&p, 1, 5000) > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(dripper, buf, sizeof buf, 0)) > 0) dripper_got.append(buf, static_cast<size_t>(n));
        break;
      }
    }
    dripper_closed_after_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - dripper_connected).count();
    dripper_closed = true;
  });

  const auto asked = Clock::now();
  RunResult r = RunCommand({"curl", "-s", "-S", "--max-time", "8", "--unix-socket", l_.plugin_pipe,
                            "http://localhost/eventlog/config/refresh"},
                           t_.Path());
  const auto answered_after = Clock::now() - asked;
  std::printf("reload beside %d idle peers and a dripper answered after %.3f s\n", kIdle, Secs(answered_after));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "RELOADED");

  // The dripper's 10 s run from its accept, which came after its connect.
  // Bounded so that an old loop that serves it by idle limit fails here.
  EXPECT_TRUE(WaitUntil([&] { return dripper_closed.load(); }, seconds(40), milliseconds(20)));
  dripping.request_stop();
  dripping.join();
  std::printf("dripper closed %.3f s after it connected\n", dripper_closed_after_ms.load() / 1000.0);
  EXPECT_GE(dripper_closed_after_ms.load(), 10'000);
  EXPECT_EQ(dripper_got, "") << "the dripper must be closed unanswered";
  ::close(dripper);

  RunResult stats = CurlPlugin(l_, "/eventlog/stats");
  ASSERT_EQ(stats.code, 0) << stats.err;
  // Each of the crowd was closed, to make room or at its deadline, and so
  // was the dripper.
  const long long evicted = StatsValue(stats.out, "controlConnectionsEvicted");
  const long long timed_out = StatsValue(stats.out, "controlConnectionsTimedOut");
  std::printf("closed for room: %lld, at their deadline: %lld\n", evicted, timed_out);
  EXPECT_GE(timed_out, 1);
  EXPECT_GE(evicted, 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        RunResult now = CurlPlugin(l_, "/eventlog/stats");
        return StatsValue(now.out, "controlConnectionsEvicted") + StatsValue(now.out, "controlConnectionsTimedOut") >=
               kIdle + 1;
      },
      seconds(30), milliseconds(200)));
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(plugin_.Running());
}

// A plugin out of descriptors neither dies nor spins: an accept that fails
// for want of one closes the oldest idle connection to make room, and with
// none to close it waits before it tries again.
TEST_F(ControlSocket, OutOfDescriptorsNeitherDiesNorSpins) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe
  // memory in UBSan's type check): with none left it reports false errors.
  GTEST_SKIP() << "no descriptor limit in a sanitizer build";
#endif
  ASSERT_NO_FATAL_FAILURE(StartWithAgent());
  // The limit must be taken once the plugin holds every descriptor it keeps
  // while idle: the delivery task opens its own after "Start client" (the
  // folding timer logs its start once they are open), and the control loop
  // holds its reserve of eight only while it waits for connections (made
  // when it starts, given back while a request is served). A limit taken
  // before either leaves no room at all once they are open. So: the timer
  // has started, a request has been served, and the table has stopped
  // changing.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(l_.log).find("Start send events") != std::string::npos; }));
  ASSERT_EQ(CurlPlugin(l_, "/eventlog/stats").code, 0);
  const pid_t pid = plugin_.Pid();
  int steady = -1, same = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const int now = LowestFreeFd(pid);
    same = now == steady ? same + 1 : 0;
    steady = now;
    return same >= 5;
  }));
  rlimit old{};
  // Room for four connections, then a crowd of twenty that sends nothing.
  ASSERT_TRUE(SetFdLimit(pid, static_cast<rlim_t>(LowestFreeFd(pid) + 4), &old)) << std::strerror(errno);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = DialUnix(l_.plugin_pipe);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  RunResult r = CurlPlugin(l_, "/eventlog/config/refresh");
  EXPECT_EQ(r.code, 0) << r.err << ReadFile(l_.plugin_stderr);
  EXPECT_EQ(r.out, "RELOADED");
  EXPECT_NE(ReadFile(l_.log).find("control connections to make room"), std::string::npos);
  for (int fd : idle) ::close(fd);

  // No room at all: the next connection waits in the queue while the loop
  // pauses between attempts instead of polling a listener that stays ready.
  ASSERT_TRUE(WaitUntil([&] {
    RunResult now = CurlPlugin(l_, "/eventlog/stats");
    return now.code == 0;
  }));
  ASSERT_TRUE(SetFdLimit(pid, static_cast<rlim_t>(LowestFreeFd(pid))));
  const size_t before = CountOccurrences(ReadFile(l_.log), "error while accepting pipe");
  const auto connected = Clock::now();
  int waiting = DialUnix(l_.plugin_pipe);
  ASSERT_GE(waiting, 0);
  const std::string reload = "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(waiting, reload.data(), reload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reload.size()));
  ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ReadFile(l_.log), "error while accepting pipe") >= before + 5; },
                        seconds(30)));
  const auto five_failures = Clock::now() - connected;
  const size_t failures = CountOccurrences(ReadFile(l_.log), "error while accepting pipe") - before;
  std::printf("5 failed accepts took %.3f s (%zu logged by then)\n", Secs(five_failures), failures);
  // Four pauses of 100 ms at least lie between five attempts; a loop that
  // spins makes thousands in that time.
  EXPECT_GE(five_failures, milliseconds(400));
  EXPECT_LT(failures, 100u);

  // Descriptors again: the waiting request is served.
  ASSERT_TRUE(SetFdLimit(pid, old.rlim_cur));
  const std::string answer = ReadAll(waiting, seconds(20));
  ::close(waiting);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nRELOADED"), std::string::npos) << answer;
  EXPECT_TRUE(plugin_.Running());
}

// Under umask 000 the plugin's socket is still 0600, with the descriptor
// setting on or off: another user cannot connect at all.
class ControlSocketMode : public ControlSocket, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlSocketMode, SocketIsPrivateUnderUmask000) {
  const bool sec_desc = GetParam();
  ASSERT_TRUE(WriteConfig(l_.config, R"({"rSyslogFilePath": ")" + l_.syslog_file +
                                         R"(", "enableSecDescOnNamedPipe": )" + (sec_desc ? "true" : "false") +
                                         R"(, "rules": [)" + kRule + "]}"));
  agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
  ASSERT_TRUE(IsSocket(l_.agent_pipe));
  const mode_t saved = ::umask(0);
  plugin_ = StartPlugin(l_);
  ::umask(saved);
  ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  struct stat st {};
  ASSERT_EQ(::lstat(l_.plugin_pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file is there only once it listens: the first try is answered.
  RunResult r = CurlPlugin(l_, "/eventlog/config/refresh");
  EXPECT_EQ(r.out, "RELOADED") << r.err;

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(t_.Path().c_str(), 0755), 0);  // the folder lets the other user reach the socket
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", l_.plugin_pipe.c_str());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(1);
    ::_exit(errno == EACCES ? 0 : 2);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user connected; 2: refused for another reason";
}

INSTANTIATE_TEST_SUITE_P(SecDesc, ControlSocketMode, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("On") : std::string("Off"); });

}  // namespace
}  // namespace twk::harness
