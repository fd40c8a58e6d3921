// The test support library itself: child processes, waits, temporary
// folders, scoped environment changes and the reader of the agent's lines.
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/support/env.h"

namespace twk::harness {
namespace {

TEST(HarnessProcess, ExitCodesSignalsAndOutputFiles) {
  TempDir t;
  struct Case {
    std::string script;
    int code;
    bool signaled;
  } cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"kill -TERM $$", 128 + SIGTERM, true},
  };
  for (const auto& c : cases) {
    RunResult r = RunCommand({"/bin/sh", "-c", "echo out; echo err >&2; " + c.script}, t.Path());
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.out, "out\n") << c.script;
    EXPECT_EQ(r.err, "err\n") << c.script;
  }
}

TEST(HarnessProcess, EnvCwdSignalAndKillOnDestruction) {
  TempDir t;
  Process p({{"/bin/sh", "-c", "pwd; echo $TWK_HARNESS_X; echo ${HOME-unset}; exec sleep 60"},
             {"TWK_HARNESS_X=42", "HOME"},
             t.Path(),
             t / "out",
             {},
             {}});
  ASSERT_TRUE(p.Running()) << p.Error();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadFile(t / "out")) == 3; }));
  EXPECT_EQ(ReadFile(t / "out"), t.Path() + "\n42\nunset\n");
  EXPECT_FALSE(p.Wait(milliseconds(50)).exited);
  EXPECT_TRUE(p.Signal(SIGINT));
  Exit e = p.Wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 128 + SIGINT);

  pid_t pid = -1;
  {
    Process q({{"sleep", "60"}, {}, {}, {}, {}, {}});
    pid = q.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid));
}

TEST(HarnessTempDir, RemovedWithContents) {
  std::string path;
  {
    TempDir t;
    path = t.Path();
    ASSERT_TRUE(WriteFile(t.Dir("a/b") + "/f", "x"));
    EXPECT_EQ(ReadFile(t / "a/b/f"), "x");
  }
  EXPECT_FALSE(Exists(path));
}

// Every name touched is put back as it was: set again, or unset when it
// had no value, however often and in whatever way it was changed.
TEST(HarnessScopedEnv, PutsEveryNameBackAsItWas) {
  const std::string had = "TWK_HARNESS_ENV_HAD", none = "TWK_HARNESS_ENV_NONE", gone = "TWK_HARNESS_ENV_GONE";
  testing::ScopedEnv outer;  // the test's own starting point, itself undone at the end
  outer.Set(had, "old");
  outer.Set(gone, "kept");
  outer.Unset(none);
  {
    testing::ScopedEnv env{{had, "new"}};
    env.Set(had, "newer");
    env.Set(none, "set");
    env.Unset(gone);
    EXPECT_STREQ(std::getenv(had.c_str()), "newer");
    EXPECT_STREQ(std::getenv(none.c_str()), "set");
    EXPECT_EQ(std::getenv(gone.c_str()), nullptr);
  }
  EXPECT_STREQ(std::getenv(had.c_str()), "old");
  EXPECT_EQ(std::getenv(none.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(gone.c_str()), "kept");
  {
    testing::ScopedEnv env;
    env.UnsetPrefix("TWK_HARNESS_ENV_");
    EXPECT_EQ(std::getenv(had.c_str()), nullptr);
    EXPECT_EQ(std::getenv(gone.c_str()), nullptr);
  }
  EXPECT_STREQ(std::getenv(had.c_str()), "old");
  EXPECT_STREQ(std::getenv(gone.c_str()), "kept");
}

// A socket file is no sign of a listener: it exists from bind() on, and a
// closed socket leaves it behind. A socket renamed into place after
// listen() listens on its new path.
TEST(HarnessListening, OnlyAListeningSocketCounts) {
  TempDir t;
  struct Step {
    const char* what;
    std::function<void(int fd)> act;
    bool listening;
  };
  const std::string path = t / "s.sock", bound = t / "bound.sock";
  auto bind_to = [](int fd, const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  };
  const std::vector<Step> steps = {
      {"bound", [&](int fd) { bind_to(fd, path); }, false},
      {"listening", [](int fd) { ASSERT_EQ(::listen(fd, 4), 0); }, true},
      {"closed", [](int fd) { ::close(fd); }, false},
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  for (const Step& s : steps) {
    ASSERT_NO_FATAL_FAILURE(s.act(fd)) << s.what;
    EXPECT_TRUE(IsSocket(path)) << s.what;
    EXPECT_EQ(Listening(path), s.listening) << s.what;
    EXPECT_EQ(ListedAsListening(path), s.listening) << s.what;
  }

  // Bound and listening under another name, then renamed.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_NO_FATAL_FAILURE(bind_to(fd, bound));
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(std::rename(bound.c_str(), path.c_str()), 0);
  EXPECT_TRUE(Listening(path));
  EXPECT_FALSE(Listening(bound));
  EXPECT_FALSE(Listening(t / "missing.sock"));
  ::close(fd);
  EXPECT_FALSE(Listening(path));
}

TEST(HarnessAgentLines, ParsesCompleteLinesOnly) {
  TempDir t;
  const std::string out = t / "agent.jsonl";
  WriteFile(out, R"({"method":"POST","path":"/eventlog/data","headers":{"Brackwell-Plugin-Event-Id":["a","b"],)"
                 R"("User-Agent":["longRunningPlugin"]},"body":"{\"x\":1}","events":1,"records":3})"
                 "\n"
                 R"({"method":"POST","path":"/p","headers":{},"body":"","events":0,"records":0})"
                 "\n"
                 R"({"method":"POST","path":"/half)");
  auto v = ReadAgentLines(out);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].method, "POST");
  EXPECT_EQ(v[0].path, "/eventlog/data");
  EXPECT_EQ(v[0].Values("Brackwell-Plugin-Event-Id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v[0].Header("User-Agent"), "longRunningPlugin");
  EXPECT_EQ(v[0].body, R"({"x":1})");
  EXPECT_EQ(v[0].records, 3);
  EXPECT_EQ(v[1].path, "/p");
  EXPECT_EQ(SumRecords(v), 3);
}

}  // namespace
}  // namespace twk::harness
