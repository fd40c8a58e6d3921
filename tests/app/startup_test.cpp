// Whole-process tests of start-up and shutdown: the binary is spawned in a
// temporary folder with its own sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
namespace harness = twk::harness;

using harness::ReadFile;

// The plugin, its standard output in the test's folder.
struct Proc {
  harness::Process process;
  fs::path out;
  pid_t pid() const { return process.Pid(); }
  // The exit status (128 + the signal for a killed child), or -1 while it
  // still runs after a long wait.
  int Wait() {
    const harness::Exit e = process.Wait();
    return e.exited ? e.code : -1;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "etc"); }

  void Spawn(Proc& p, const std::vector<std::string>& args, const fs::path& cwd,
             const std::vector<std::string>& extra_env = {}) {
    p.out = dir_ / "stdout.txt";
    harness::SpawnOptions o;
    o.argv = args;
    o.cwd = cwd.string();
    o.stdout_path = p.out.string();
    o.env = {"TARNWICK_ETC_DIR=" + (dir_ / "etc").string(),
             "PATH=" + (dir_ / "etc").string() + ":" + std::string(std::getenv("PATH"))};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    ASSERT_TRUE(p.process.Start(o)) << p.process.Error();
  }

  // Waits until the plugin accepts on its control socket (start-up has
  // reached the request server), or has ended.
  static bool WaitListening(Proc& p, const fs::path& sock) {
    harness::WaitUntil([&] { return harness::Listening(sock.string()) || !p.process.Running(); },
                       std::chrono::seconds(60));
    return harness::Listening(sock.string());
  }

  twk::testing::TempDir tmp_{"twk-startup-"};
  fs::path dir_{tmp_.Path()};
};

std::string Binary() { return harness::PluginBin(); }

TEST_F(StartupTest, MissingConfigurationExitsOneWithMessage) {
  Proc p;
  Spawn(p, {Binary(), (dir_ / "missing.json").string(), (dir_ / "log.txt").string(), "p", "a", "l"}, dir_);
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = ReadFile(p.out);
  EXPECT_EQ(out.rfind("error while reading config: ", 0), 0u) << out;
  EXPECT_NE(out.find("missing.json"), std::string::npos);
  EXPECT_NE(out.back(), '\n');
}

// /dev/zero as the configuration once ended in std::bad_alloc and SIGABRT:
// it is a configuration that cannot be read, like a missing one.
TEST_F(StartupTest, EndlessConfigurationExitsOneWithMessage) {
  Proc p;
  Spawn(p, {Binary(), "/dev/zero", (dir_ / "log.txt").string(), "p", "a", "l"}, dir_);
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = ReadFile(p.out);
  EXPECT_EQ(out.rfind("error while reading config: ", 0), 0u) << out;
  EXPECT_NE(out.find("larger than 16 MiB"), std::string::npos) << out;
}

// With fewer than five arguments the configuration path keeps its default,
// relative to the working directory.
TEST_F(StartupTest, FewArgumentsUseTheDefaultConfigurationPath) {
  fs::create_directories(dir_ / "work");
  Proc p;
  Spawn(p, {Binary(), "ignored.json", (dir_ / "log.txt").string()}, dir_ / "work");
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(ReadFile(p.out).find("../tarnwick_cfg.json"), std::string::npos) << ReadFile(p.out);
  EXPECT_TRUE(fs::exists(dir_ / "log.txt"));
}

TEST_F(StartupTest, InterruptEndsTheRunWithStatusZeroAndOneTransactionId) {
  const fs::path cfg = dir_ / "tarnwick_cfg.json";
  std::ofstream(cfg) << R"({"logLevel": "debug", "rSyslogFilePath": ")" + (dir_ / "rsyslog.log").string() + R"("})";
  // A `service` shim, so no test ever restarts the host's rsyslog.
  std::ofstream(dir_ / "etc" / "service") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir_ / "etc" / "service", fs::perms::owner_all);
  const fs::path log = dir_ / "log.txt";
  Proc p;
  Spawn(p,
        {Binary(), cfg.string(), log.string(), (dir_ / "plugin.sock").string(), (dir_ / "agent.sock").string(),
         (dir_ / "logger.sock").string()},
        dir_);
  // Wait until the run is up: start-up has reached the request server.
  ASSERT_TRUE(WaitListening(p, dir_ / "plugin.sock")) << ReadFile(p.out);
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "plugin.sock"));

  // Every record of the run carries the run's one 36-character id.
  std::istringstream lines(ReadFile(log));
  std::string line, id;
  int with_id = 0;
  const std::regex re(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+ TARNWICK (\S*) )");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, re) || m[1].str().empty()) continue;
    if (id.empty()) id = m[1];
    EXPECT_EQ(m[1].str(), id) << line;
    ++with_id;
  }
  EXPECT_EQ(id.size(), 36u);
  EXPECT_GT(with_id, 0);
}

// A write killed part-way leaves its temporary beside the configuration or
// the status file; the next start removes it.
TEST_F(StartupTest, TemporariesOfAKilledWriteAreRemovedAtStart) {
  const fs::path cfg = dir_ / "tarnwick_cfg.json";
  std::ofstream(cfg) << R"({"rSyslogFilePath": ")" + (dir_ / "rsyslog.log").string() + R"("})";
  std::ofstream(dir_ / "etc" / "service") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir_ / "etc" / "service", fs::perms::owner_all);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string suffix = ".tmp-" + std::to_string(gone) + "-0";
  const fs::path stale_cfg = dir_ / (".tarnwick_cfg.json" + suffix);
  const fs::path stale_status = dir_ / (".tarnwick_status.json" + suffix);
  std::ofstream(stale_cfg) << "{\"half";
  std::ofstream(stale_status) << "{";
  Proc p;
  Spawn(p, {Binary(), cfg.string(), (dir_ / "log.txt").string(), "plugin.sock", "agent.sock", "logger.sock"}, dir_);
  ASSERT_TRUE(WaitListening(p, dir_ / "plugin.sock")) << ReadFile(p.out);
  EXPECT_FALSE(fs::exists(stale_cfg));
  EXPECT_FALSE(fs::exists(stale_status));
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

// Rotated logs belong to the configured logger: the built-in one that runs
// before the configuration is read must not delete any, so a start that
// fails (or ends early) leaves every backup in place.
struct BackupCase {
  const char* name;
  bool valid_config;
  std::vector<std::string> args;  // after argument 0; "CFG" and "LOG" stand for the two paths
  std::vector<std::string> env;
  int exit_status;
  friend void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }
};

class BackupTest : public StartupTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupTest, FiveBackupsSurvive) {
  const BackupCase& c = GetParam();
  const fs::path log = dir_ / "log.txt";
  std::ofstream(log) << "an older line\n";
  // Recent names, so no age limit applies: one to five minutes old.
  std::vector<fs::path> backups;
  const auto now = std::chrono::system_clock::now();
  for (int i = 1; i <= 5; ++i) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(i));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    backups.push_back(dir_ / ("log-" + std::string(stamp) + ".00" + std::to_string(i) + ".txt.gz"));
    std::ofstream(backups.back()) << "rotated " << i;
  }
  const fs::path cfg = dir_ / "tarnwick_cfg.json";
  if (c.valid_config) {
    std::ofstream(cfg) << R"({"rSyslogFilePath": ")" + (dir_ / "rsyslog.log").string() + R"("})";
    std::ofstream(dir_ / "etc" / "service") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "etc" / "service", fs::perms::owner_all);
  }
  std::vector<std::string> args = {Binary()};
  for (const std::string& a : c.args) args.push_back(a == "CFG" ? cfg.string() : a == "LOG" ? log.string() : a);
  Proc p;
  Spawn(p, args, dir_, c.env);
  if (c.valid_config) {
    ASSERT_TRUE(WaitListening(p, dir_ / "plugin.sock")) << ReadFile(p.out);
    ::kill(p.pid(), SIGINT);
  }
  EXPECT_EQ(p.Wait(), c.exit_status) << ReadFile(p.out);
  for (const fs::path& b : backups) EXPECT_TRUE(fs::exists(b)) << b << " was deleted\n" << ReadFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, BackupTest,
    ::testing::Values(BackupCase{"missing_configuration", false, {"CFG", "LOG", "p.sock", "a.sock", "l.sock"}, {}, 1},
                      BackupCase{"bad_environment_value",
                                 true,
                                 {"CFG", "LOG", "plugin.sock", "agent.sock", "logger.sock"},
                                 {"TWK_MAXTIME=ten"},
                                 0},
                      // The command line refuses the option (logged), and the run ends with 0.
                      BackupCase{"unknown_option", false, {"--no-such-option", "LOG"}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
