// `tarnwick-agent serve` as the failing agent the plugin's tests need: it
// hangs up on the first requests, answers the next ones with another
// status, then with the normal one, and its JSON lines say what each
// request got.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// Sends one report and reads until the agent closes: the bytes of its
// answer, "" for none.
std::string Report(const std::string& pipe, const std::string& body) {
  const int fd = DialUnix(pipe);
  if (fd < 0) return "(no connection)";
  const std::string req =
      "POST /eventlog/data HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "(not sent)";
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(AgentServe, HangsUpThenAnswersTheFirstStatusThenTheNormalOne) {
  TempDir t("twk-agent-");
  const std::string pipe = t / "a.sock";
  const std::string out = t / "agent.jsonl";
  Process agent = StartAgentWith(pipe, out, {"--hangup", "1", "--status-first", "2:503", "--status", "202"});
  ASSERT_TRUE(Listening(pipe)) << ReadFile(out + ".stderr");

  EXPECT_EQ(Report(pipe, R"({"message":"a"})"), "");
  EXPECT_EQ(StatusLine(Report(pipe, R"({"message":"b"})")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(StatusLine(Report(pipe, R"({"message":"c"})")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(StatusLine(Report(pipe, R"({"message":"d","duplications":2})")), "HTTP/1.1 202 Accepted");

  const std::vector<AgentRequest> reqs = ReadAgentLines(out);
  ASSERT_EQ(reqs.size(), 4u) << ReadFile(out);
  const int want[] = {0, 503, 503, 202};
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].status, want[i]) << i;
  EXPECT_EQ(reqs[0].body, R"({"message":"a"})");
  EXPECT_EQ(reqs[3].records, 3);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  const Exit e = agent.Wait(seconds(10));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  // Every request read counts, answered or not.
  EXPECT_EQ(ReadFile(out + ".summary"), "summary requests=4 events=4 records=6\n");
}

// A peer that dials and goes away before its request is whole (a plugin
// killed between its connect and its POST) is no request: the agent goes
// on serving, and counts only the requests it read.
TEST(AgentServe, APeerGoneBeforeItsRequestIsNoRequest) {
  TempDir t("twk-agent-");
  const std::string pipe = t / "a.sock";
  const std::string out = t / "agent.jsonl";
  Process agent = StartAgentWith(pipe, out, {});
  ASSERT_TRUE(Listening(pipe)) << ReadFile(out + ".stderr");
  for (const std::string_view part : {std::string_view(), std::string_view("POST /eventlog/da")}) {
    const int fd = DialUnix(pipe);
    ASSERT_GE(fd, 0);
    if (!part.empty()) {
      ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    ::close(fd);
  }
  EXPECT_EQ(StatusLine(Report(pipe, R"({"message":"a"})")), "HTTP/1.1 200 OK") << ReadFile(out + ".stderr");
  ASSERT_TRUE(agent.Signal(SIGTERM));
  const Exit e = agent.Wait(seconds(10));
  ASSERT_TRUE(e.exited) << ReadFile(out + ".stderr");
  EXPECT_EQ(e.code, 0) << ReadFile(out + ".stderr");
  EXPECT_EQ(ReadFile(out + ".summary"), "summary requests=1 events=1 records=1\n");
}

TEST(AgentServe, RefusesAMalformedStatusFirst) {
  TempDir t("twk-agent-");
  for (const char* bad : {"5", "1:", ":503", "x:503", "1:99", "1:1000", "-1:503", "1:50x"}) {
    const RunResult r =
        RunCommand({AgentBin(), "serve", "--pipe", t / "a.sock", "--status-first", bad}, t.Path(), {}, seconds(10));
    EXPECT_NE(r.code, 0) << bad;
    EXPECT_NE(r.err.find("--status-first"), std::string::npos) << bad << ": " << r.err;
    EXPECT_FALSE(IsSocket(t / "a.sock")) << bad;
  }
}

}  // namespace
}  // namespace twk::harness
