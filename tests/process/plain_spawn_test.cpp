// A child started plain: whatever signals this process blocks or ignores
// and whatever its standard input is, the child has an empty signal mask,
// SIGINT and SIGPIPE at their default dispositions, and reads /dev/null.
#include "lib/process/plain_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace twk::process {
namespace {

struct ChildRun {
  int spawn_rc = -1;
  int status = -1;
  std::string out;
};

// Runs `args` (found on PATH) with the plain set-up and its standard output
// on a pipe; returns what it wrote.
ChildRun RunPlain(const std::vector<std::string>& args) {
  ChildRun r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  PlainSpawn spawn;
  posix_spawn_file_actions_adddup2(spawn.Actions(), p[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  r.spawn_rc = ::posix_spawnp(&pid, argv[0], spawn.Actions(), spawn.Attr(), argv.data(), environ);
  ::close(p[1]);
  if (r.spawn_rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(p[0]);
  return r;
}

// The mask of one "Sig...:" line of a /proc status text, as a bit set with
// signal n at bit n-1; nullopt when the line is missing.
std::optional<uint64_t> Mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool Holds(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1u; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// This thread as the plugin's threads are: SIGINT blocked, SIGPIPE ignored.
class PlainSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t block;
    sigemptyset(&block);
    // As the plugin blocks them: a child that inherited SIGTERM or SIGHUP
    // blocked (an rsyslogd started by "service rsyslog restart") could
    // neither be stopped nor told to reopen its files.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  sigset_t old_mask_{};
  struct sigaction old_pipe_ {};
};

TEST_F(PlainSpawnTest, ChildHasAnEmptyMaskAndDefaultDispositions) {
  // The premise: this thread blocks SIGINT, SIGTERM and SIGHUP and ignores
  // SIGPIPE.
  const std::string self = ReadAll("/proc/thread-self/status");
  ASSERT_TRUE(Mask(self, "SigBlk").has_value()) << self;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ASSERT_TRUE(Holds(*Mask(self, "SigBlk"), sig)) << sig;
  ASSERT_TRUE(Holds(*Mask(self, "SigIgn"), SIGPIPE));

  ChildRun r = RunPlain({"cat", "/proc/self/status"});
  ASSERT_EQ(r.spawn_rc, 0);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  const auto blocked = Mask(r.out, "SigBlk");
  const auto ignored = Mask(r.out, "SigIgn");
  ASSERT_TRUE(blocked.has_value() && ignored.has_value()) << r.out;
  EXPECT_EQ(*blocked, 0u) << r.out;
  EXPECT_FALSE(Holds(*ignored, SIGINT)) << r.out;
  EXPECT_FALSE(Holds(*ignored, SIGPIPE)) << r.out;
}

TEST_F(PlainSpawnTest, ChildReadsDevNullWhateverThisProcessReads) {
  // Standard input here is a pipe for the duration of the test.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[0], STDIN_FILENO), STDIN_FILENO);
  ChildRun r = RunPlain({"readlink", "/proc/self/fd/0"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_EQ(r.spawn_rc, 0);
  EXPECT_EQ(r.out, "/dev/null\n");
}

}  // namespace
}  // namespace twk::process
