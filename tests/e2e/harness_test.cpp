// The test support library itself: child processes, waits, temporary
// folders, scoped environment changes and the reader of the agent's lines.
#include "tests/support/harness.h"

#include <gtest/gtest.h>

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
