// Whole-process tests of start-up and shutdown: the binary is spawned in a
// temporary folder with its own sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Binary() {
  const char* d = std::getenv("TWK_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/tarnwick";
}

using twk::testing::ReadFile;

struct Proc {
  pid_t pid = -1;
  fs::path out;
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits up to `limit` for the exit; returns the exit status or -1.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "etc"); }

  void Spawn(Proc& p, const std::vector<std::string>& args, const fs::path& cwd,
             const std::vector<std::string>& extra_env = {}) {
    p.out = dir_ / "stdout.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back("TARNWICK_ETC_DIR=" + (dir_ / "etc").string());
    env_store.push_back("PATH=" + (dir_ / "etc").string() + ":" + std::string(std::getenv("PATH")));
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = args;
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  twk::testing::TempDir tmp_{"twk-startup-"};
  fs::path dir_{tmp_.Path()};
};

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
  // Wait until the run is up (the plugin's socket exists once start-up reached the server).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "plugin.sock") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dir_ / "plugin.sock"));
  ::kill(p.pid, SIGINT);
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "plugin.sock") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dir_ / "plugin.sock"));
  EXPECT_FALSE(fs::exists(stale_cfg));
  EXPECT_FALSE(fs::exists(stale_status));
  ::kill(p.pid, SIGINT);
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
    const fs::path sock = dir_ / "plugin.sock";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(sock) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(sock));
    ::kill(p.pid, SIGINT);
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
