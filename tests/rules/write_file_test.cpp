// The configuration write-back replaces the file whole or not at all.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/rules.h"
#include "tests/rules/temp_dir.h"

namespace twk::model {
namespace {

using twk::testing::ReadFile;
using twk::testing::TempDir;
using twk::testing::WriteFile;

EventLogPluginConfig RecordWithRules(int n) {
  EventLogPluginConfig c;
  c.GlobalFetchTime = "15m";
  for (int i = 0; i < n; ++i) {
    Rule r;
    r.RuleID = i + 1;
    r.Collector = "syslog";
    r.Description = std::string(200, 'd');
    c.Rules.push_back(r);
  }
  return c;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteToFile, KeepsTheOldFilesPermissionBits) {
  TempDir dir;
  const std::string path = dir.File("cfg.json");
  WriteFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_FALSE(writeToFile(RecordWithRules(1), path));
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

TEST(WriteToFile, NewFileGets0644LessTheUmask) {
  TempDir dir;
  const std::string path = dir.File("cfg.json");
  const mode_t old_mask = ::umask(027);
  Error err = writeToFile(RecordWithRules(1), path);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(WriteToFile, SymbolicLinkStaysALink) {
  TempDir dir;
  const std::string real = dir.File("real.json");
  const std::string link = dir.File("cfg.json");
  WriteFile(real, "{}");
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  ASSERT_FALSE(writeToFile(RecordWithRules(1), link));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), EncodeConfigFile(RecordWithRules(1)));
}

TEST(WriteToFile, DirectoryInTheWayIsAnErrorAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("cfg.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_TRUE(writeToFile(RecordWithRules(1), path));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

// A full disk, as the file-size limit shows it to one process: the write
// fails part-way, and the old file must stay whole with no temporary left.
TEST(WriteToFile, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("cfg.json");
  const std::string old_text = EncodeConfigFile(RecordWithRules(1));
  WriteFile(path, old_text);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error err = writeToFile(RecordWithRules(100), path);
    ::_exit(err && err.Text().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the file-size error";
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

// A process killed at any moment of an edit leaves a file that loads.
TEST(WriteToFile, KilledWriterAlwaysLeavesALoadableFile) {
  TempDir dir;
  const std::string path = dir.File("cfg.json");
  ASSERT_FALSE(writeToFile(RecordWithRules(0), path));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);

  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ConfigStore store;
      auto start = ReadConfigFromJSON(path);
      if (!start) ::_exit(2);
      store.Store(*start);
      for (int i = 0;; ++i) {
        Rule r;
        r.RuleID = 1000 + i % 40;
        r.Collector = "syslog";
        r.Description = std::string(300, 'x');
        Error e = FindRule(*store.Load(), r).first ? DeleteRule(store, path, r) : AddRule(store, path, r);
        if (e) ::_exit(3);
        if (i == 0) {
          char one = 1;
          if (::write(ready[1], &one, 1) != 1) ::_exit(4);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Returns once the child has made its first edit (or has died).
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "child ended early with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto loaded = ReadConfigFromJSON(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Text();
    EXPECT_EQ(ReadFile(path), EncodeConfigFile(*loaded));
  }
}

}  // namespace
}  // namespace twk::model
