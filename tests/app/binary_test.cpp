// The plugin binary's command line as users see it. The binary is started
// with argument 0 inside a temporary folder, so its default log file
// ("tarnwick.log" beside argument 0) lands there too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace twk::app_test {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TWK_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    binary_ = fs::absolute(fs::path(bin) / "tarnwick");
    if (!fs::exists(binary_)) GTEST_SKIP() << binary_ << " is not built";
    fs::create_directories(dir_ / "run");
  }

  // Runs the binary with `args` after argument 0 (by default a path inside
  // dir_) and the working directory dir_/run; a process still running after
  // the deadline is killed.
  Result RunBinary(const std::vector<std::string>& args, const std::string& argv0 = {}) {
    Result r;
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    const std::string run_dir = (dir_ / "run").string();
    posix_spawn_file_actions_addchdir_np(&fa, run_dir.c_str());
    std::vector<std::string> argv_s = {argv0.empty() ? (dir_ / "tarnwick").string() : argv0};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    EXPECT_EQ(rc, 0);
    if (rc != 0) {
      ::close(pipefd[0]);
      return r;
    }
    ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool done = false;
    char buf[4096];
    while (!done) {
      ssize_t n;
      while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the binary did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(pipefd[0]);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string LogText() { return testing::ReadFile(dir_ / "tarnwick.log"); }

  fs::path binary_;
  testing::TempDir tmp_{"twk-app-"};
  fs::path dir_{tmp_.Path()};
};

TEST_F(BinaryTest, VersionPrintsTheJsonWithoutALineEnd) {
  Result r = RunBinary({"Version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          R"re(\{"name":"tarnwick","file_version":"1\.0\.1133\.0","product_version":"1\.0\.1133",)re"
          R"re("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"([0-9a-f]{40}|unknown)","compiled_on":"2026-04-10T09:18:55Z",)re"
          R"re("running_since":"[^"]+"\})re")))
      << r.out;
}

TEST_F(BinaryTest, LowerCaseVersionRunsTheStartUp) {
  // No configuration beside the working directory: start-up stops with status 1.
  Result r = RunBinary({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error while reading config: ", 0), 0u) << r.out;
}

TEST_F(BinaryTest, UndefinedOptionIsReportedAndLogged) {
  Result r = RunBinary({"--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Incorrect Usage. ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\nNAME:\n"), std::string::npos) << r.out;
  EXPECT_NE(LogText().find("Unable to process Request"), std::string::npos) << LogText();
}

TEST_F(BinaryTest, HelpAndVersionOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* starts;
  } cases[] = {
      {{"--help"}, "NAME:\n   tarnwick"}, {{"h"}, "NAME:\n   tarnwick"}, {{"-v"}, "tarnwick version 1.0.1133\n"}};
  for (const auto& c : cases) {
    Result r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
  }
  // The way the agent starts the plugin is on the help page.
  EXPECT_NE(
      RunBinary({"--help"}).out.find("\nUSAGE:\n   tarnwick CONFIG_FILE LOG_FILE PLUGIN_PIPE AGENT_PIPE LOGGER_PIPE\n"),
      std::string::npos);
}

// Started through PATH (argument 0 without a slash), the default log file is
// still beside the executable, not in the working directory.
TEST_F(BinaryTest, ThroughPathTheLogIsBesideTheExecutable) {
  const fs::path copy = dir_ / "bin" / "tarnwick";
  fs::create_directories(copy.parent_path());
  fs::copy_file(binary_, copy);
  binary_ = copy;
  // A usage error is logged, so the log file is written.
  Result r = RunBinary({"--bogus"}, "tarnwick");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "tarnwick.log"));
  EXPECT_FALSE(fs::exists(dir_ / "run" / "tarnwick.log"));
}

}  // namespace
}  // namespace twk::app_test
