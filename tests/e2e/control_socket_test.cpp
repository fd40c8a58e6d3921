// The plugin's socket against peers that misbehave, and the wind-down
// against an agent that never answers: no peer may hold up the commands
// behind it or the process's end, an oversized request is refused from its
// headers, and error answers leave the plugin's memory where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector": "syslog", "originID": "wedge", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": "1h"}})";

std::string Config(const PluginLayout& l) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file +
         R"(", "logLevel": "debug", "shutdownTimeout": "10s", "rules": [)" + kRule + "]}";
}

// A connected socket to `path`, or -1 with errno set.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sends `bytes` (without closing its side) and reads until the plugin
// closes or `limit` passes.
std::string Ask(const std::string& path, const std::string& bytes, Clock::duration limit = seconds(10)) {
  int fd = Connect(path);
  if (fd < 0) return "<connect failed>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
  ::close(fd);
  return out;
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
  int silent = Connect(l_.plugin_pipe);
  ASSERT_GE(silent, 0);
  const auto asked = Clock::now();
  RunResult r = RunCommand({"curl", "-s", "-S", "--max-time", "30", "--unix-socket", l_.plugin_pipe,
                            "http://localhost/eventlog/config/refresh"},
                           t_.Path());
  const auto answered_after = Clock::now() - asked;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "RELOADED");
  EXPECT_LE(answered_after, seconds(11));
  EXPECT_NE(ReadFile(l_.log).find("closed a control connection that sent no request in time"), std::string::npos);
  ::close(silent);

  // Another silent peer, then SIGINT.
  silent = Connect(l_.plugin_pipe);
  ASSERT_GE(silent, 0);
  const auto signalled = Clock::now();
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  Exit e = plugin_.Wait(seconds(30));
  const auto ended_after = Clock::now() - signalled;
  ::close(silent);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_LE(ended_after, seconds(1));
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
                        seconds(5), milliseconds(1)));
  // The door is closed while the wind-down still runs.
  int late = Connect(l_.plugin_pipe);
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
  EXPECT_LE(ended_after, seconds(2));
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
  int fd = Connect(l_.plugin_pipe);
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

}  // namespace
}  // namespace twk::harness
