// `tarnwick-agent send` against a peer that is not a well-behaved plugin:
// whatever the peer does, only a complete 200 answer may give exit status 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

struct PeerCase {
  const char* name;
  std::string answer;  // written after the request has been read; then closed
  int want_exit;
};

class AgentSend : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AgentSend, ExitStatusFollowsTheAnswer) {
  const PeerCase& c = GetParam();
  TempDir tmp("twk-agent-");
  const std::string pipe = tmp / "p.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", pipe.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!c.answer.empty()) (void)!::write(fd, c.answer.data(), c.answer.size());
    ::close(fd);
  });
  RunResult r = RunCommand({AgentBin(), "send", "reload", "--pipe", pipe, "--timeout-ms", "2000"}, tmp.Path());
  peer.join();
  ::close(lfd);
  EXPECT_EQ(r.code, c.want_exit) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AgentSend,
    ::testing::Values(PeerCase{"ClosesWithoutAnswer", "", 2},
                      PeerCase{"AnswersReloaded", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nRELOADED", 0},
                      PeerCase{"AnswersError", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nx", 1},
                      PeerCase{"CutInStatusLine", "HTTP/1.1 20", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The version option answers like the plugin's own: one line, exit status 0,
// the product version of the plugin it was built with.
TEST(AgentCommandLine, VersionOptionPrintsTheVersion) {
  TempDir tmp("twk-agent-");
  // Its log file named, the plugin writes none beside its binary.
  RunResult plugin = RunCommand({PluginBin(), "--version", tmp / "plugin.log"}, tmp.Path());
  ASSERT_EQ(plugin.out.rfind("tarnwick version ", 0), 0u) << plugin.out;
  for (const char* opt : {"--version", "-v"}) {
    RunResult r = RunCommand({AgentBin(), opt}, tmp.Path());
    EXPECT_EQ(r.code, 0) << opt << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "tarnwick-agent" + plugin.out.substr(std::string("tarnwick").size())) << opt;
  }
  // No option and no command is still a usage error.
  EXPECT_NE(RunCommand({AgentBin()}, tmp.Path()).code, 0);
}

}  // namespace
}  // namespace twk::harness
