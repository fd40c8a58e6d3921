// The configuration write-back replaces the file whole or not at all.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/model/rules.h"
#include "tests/support/files.h"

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
  const std::string path = dir / "cfg.json";
  WriteFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_FALSE(writeToFile(RecordWithRules(1), path));
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"cfg.json"});
}

TEST(WriteToFile, KeepsTheOldFilesBitsUnderAnOpenUmask) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  WriteFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const mode_t old_mask = ::umask(0);
  Error err = writeToFile(RecordWithRules(1), path);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A new file's bits do not depend on the umask the agent started us with.
TEST(WriteToFile, NewFileGets0644WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{027}}) {
    TempDir dir;
    const std::string path = dir / "cfg.json";
    const mode_t old_mask = ::umask(mask);
    Error err = writeToFile(RecordWithRules(1), path);
    ::umask(old_mask);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ModeOf(path), 0644u) << "umask 0" << std::oct << mask;
  }
}

// A link in a folder that only root can change is followed. (The build
// tree is such a folder; /tmp is not.)
TEST(WriteToFile, SymbolicLinkStaysALink) {
  const std::string parent = twk::testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  TempDir dir("twk-cfg-", parent);
  const std::string real = dir / "real.json";
  const std::string link = dir / "cfg.json";
  WriteFile(real, "{}");
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  ASSERT_FALSE(writeToFile(RecordWithRules(1), link));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), EncodeConfigFile(RecordWithRules(1)));
}

// The configuration's folder is open to another user, who swaps the file
// for a link to a file only root may write: neither the write-back nor an
// add-rule follows it, the file it names stays as it was, and the edit is
// not published.
TEST(WriteToFile, LinkPlantedInAnOpenFolderIsRefused) {
  TempDir dir;
  const std::string secret = dir / "root-only";
  WriteFile(secret, "root:x:0:0::/root:/bin/sh\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string folder = dir.Dir("agent");
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string path = folder + "/tarnwick_cfg.json";
  ASSERT_EQ(::symlink("../root-only", path.c_str()), 0);

  Error err = writeToFile(RecordWithRules(1), path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("refusing to follow the symbolic link " + path), std::string::npos) << err.Text();

  ConfigStore store;
  store.Store(RecordWithRules(1));
  Rule r;
  r.RuleID = 77;
  r.Collector = "syslog";
  err = AddRule(store, path, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("writable by group or others"), std::string::npos) << err.Text();
  EXPECT_FALSE(FindRule(*store.Load(), r).first);

  EXPECT_EQ(ReadFile(secret), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_EQ(ModeOf(secret), 0600u);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"tarnwick_cfg.json"});
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"agent", "root-only"}));
}

TEST(WriteToFile, DirectoryInTheWayIsAnErrorAndChangesNothing) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_TRUE(writeToFile(RecordWithRules(1), path));
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"cfg.json"});
}

// A full disk, as the file-size limit shows it to one process: the write
// fails part-way, and the old file must stay whole with no temporary left.
TEST(WriteToFile, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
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
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"cfg.json"});
}

// An edit is published only once it is on disk. The write is made to fail by
// the file-size limit (as a full disk would): the rules in force and the file
// stay as they were, and the agent's retry of the same edit succeeds.
struct FailedEditCase {
  const char* name;
  int rules_before;
  bool add;  // else delete the first rule
};

class FailedEditTest : public ::testing::TestWithParam<FailedEditCase> {};

TEST_P(FailedEditTest, ChangesNothingAndTheRetrySucceeds) {
  const FailedEditCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "tarnwick_cfg.json";
  const EventLogPluginConfig start = RecordWithRules(c.rules_before);
  ASSERT_FALSE(writeToFile(start, path));
  const std::string old_text = ReadFile(path);
  Rule edited;
  if (c.add) {
    edited.RuleID = 500;
    edited.Collector = "syslog";
  } else {
    edited = start.Rules[0];
  }
  const size_t want_after = c.add ? start.Rules.size() + 1 : start.Rules.size() - 1;

  // Exit codes of the child say which expectation failed.
  enum : int { kOk = 0, kWriteDidNotFail = 10, kRulesChanged, kFileChanged, kTemporaryLeft, kRetryFailed, kRetryWrong };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    ConfigStore store;
    store.Store(start);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t unlimited = lim.rlim_cur;
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error err = c.add ? AddRule(store, path, edited) : DeleteRule(store, path, edited);
    if (!err) ::_exit(kWriteDidNotFail);
    if (EncodeConfigFile(*store.Load()) != EncodeConfigFile(start)) ::_exit(kRulesChanged);
    if (ReadFile(path) != old_text) ::_exit(kFileChanged);
    if (Entries(dir.Path()) != std::vector<std::string>{"tarnwick_cfg.json"}) ::_exit(kTemporaryLeft);
    lim.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    err = c.add ? AddRule(store, path, edited) : DeleteRule(store, path, edited);
    if (err) ::_exit(kRetryFailed);
    if (store.Load()->Rules.size() != want_after) ::_exit(kRetryWrong);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "see the exit codes above";
  auto loaded = ReadConfigFromJSON(path, logger::Get());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Rules.size(), want_after);
}

INSTANTIATE_TEST_SUITE_P(WriteToFile, FailedEditTest,
                         ::testing::Values(FailedEditCase{"add", 1, true}, FailedEditCase{"add_to_empty", 0, true},
                                           FailedEditCase{"delete", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration bind-mounted over its path (as one mounted into a container
// is) cannot be renamed over: the edit is written into the file in place. The
// mount lives in a private mount namespace of a child, so nothing leaks.
TEST(WriteToFile, BindMountedConfigurationTakesAnAddRule) {
  TempDir dir;
  const std::string host_file = dir / "host-config.json";
  const std::string path = dir / "tarnwick_cfg.json";
  ASSERT_FALSE(writeToFile(RecordWithRules(1), host_file));
  WriteFile(path, "placeholder");
  ASSERT_EQ(::chmod(host_file.c_str(), 0640), 0);

  enum : int { kOk = 0, kSkip = 77, kEditFailed = 10, kNotPublished, kNotOnDisk };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkip);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    if (::mount(host_file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kSkip);
    auto start = ReadConfigFromJSON(path, logger::Get());
    if (!start) ::_exit(kEditFailed);
    ConfigStore store;
    store.Store(*start);
    Rule r;
    r.RuleID = 42;
    r.Collector = "syslog";
    if (Error e = AddRule(store, path, r)) {
      std::fprintf(stderr, "add rule: %s\n", e.Text().c_str());
      ::_exit(kEditFailed);
    }
    if (!FindRule(*store.Load(), r).first) ::_exit(kNotPublished);
    if (ReadFile(path) != EncodeConfigFile(*store.Load())) ::_exit(kNotOnDisk);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), kOk) << "see the exit codes above";
  // The host's file is the mounted one: it holds the edit and keeps its mode.
  auto loaded = ReadConfigFromJSON(host_file, logger::Get());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->Rules.size(), 2u);
  EXPECT_EQ(loaded->Rules[1].RuleID, 42);
  EXPECT_EQ(ModeOf(host_file), 0640u);
  EXPECT_EQ(ReadFile(path), "placeholder");
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"host-config.json", "tarnwick_cfg.json"}));
}

// A process killed at any moment of an edit leaves a file that loads.
TEST(WriteToFile, KilledWriterAlwaysLeavesALoadableFile) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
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
      auto start = ReadConfigFromJSON(path, logger::Get());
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

    auto loaded = ReadConfigFromJSON(path, logger::Get());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Text();
    EXPECT_EQ(ReadFile(path), EncodeConfigFile(*loaded));
  }
}

}  // namespace
}  // namespace twk::model
