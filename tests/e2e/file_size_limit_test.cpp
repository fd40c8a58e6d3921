// A plugin started under a file-size limit (RLIMIT_FSIZE): a log write past
// the limit fails like any failed write, instead of the kernel's SIGXFSZ
// ending the process.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr int64_t kLimit = 16384;

TEST(FileSizeLimit, LogWritesPastTheLimitFailAndThePluginLivesOn) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, R"({"rSyslogFilePath": ")" + l.syslog_file +
                                        R"(", "logLevel": "debug", "shutdownTimeout": "10s", "rules": []})"));
  ASSERT_TRUE(WriteFile(l.syslog_file, ""));
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  SpawnOptions o;
  o.argv = l.Args();
  o.argv.insert(o.argv.begin(), {"prlimit", "--fsize=" + std::to_string(kLimit)});
  o.env = l.Env();
  o.cwd = l.root;
  o.stdout_path = l.plugin_stdout;
  o.stderr_path = l.plugin_stderr;
  Process plugin(o);
  ASSERT_TRUE(WaitUntil([&] { return IsSocket(l.plugin_pipe) || !plugin.Running(); }));
  ASSERT_TRUE(plugin.Running()) << ReadFile(l.plugin_stderr);

  // Each line fails the header parse and is logged whole: 3 KB a record,
  // so the log passes the limit within a few of them.
  constexpr int kLines = 20;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += std::string(3000, 'x') + "\n";
  ASSERT_TRUE(AppendFile(l.syslog_file, text));
  // Every line was logged (or its write refused) before it was counted.
  ASSERT_TRUE(WaitUntil([&] { return StatsCounter(l, "headerFailures") == kLines || !plugin.Running(); }, seconds(30)));
  ASSERT_TRUE(plugin.Running()) << "the plugin ended: " << plugin.Wait(seconds(1)).code;
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(l.log)), kLimit);

  RunResult r = CurlPlugin(l, "/eventlog/shutdown");
  EXPECT_EQ(r.out, "STOP NOW") << r.err;
  Exit e = plugin.Wait(seconds(30));
  EXPECT_TRUE(e.exited);
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.code, 0);
}

}  // namespace
}  // namespace twk::harness
