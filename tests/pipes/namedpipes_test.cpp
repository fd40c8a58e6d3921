#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lib/namedpipes/pipes.h"
#include "lib/runtime/sync/cancel.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace twk::namedpipes {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

enum class Leftover { kNone, kRegularFile, kStaleSocket };

class CreatePipeTest : public ::testing::TestWithParam<Leftover> {};

TEST_P(CreatePipeTest, ReplacesWhateverIsAtThePath) {
  TempDir dir;
  const std::string path = dir / "plugin.sock";
  if (GetParam() == Leftover::kRegularFile) std::ofstream(path) << "old";
  if (GetParam() == Leftover::kStaleSocket) {
    // A socket bound and closed without unlinking: what a crashed plugin leaves.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(s);  // the file stays, nobody listens
  }
  auto l = CreatePipe(path, {});
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));

  auto c = DialPipe(path, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = l->Accept(-1);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE(c->Write("ping"));
  char buf[8];
  auto n = s->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());  // closing twice is harmless

  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Leftovers, CreatePipeTest,
                         ::testing::Values(Leftover::kNone, Leftover::kRegularFile, Leftover::kStaleSocket));

TEST(CreatePipe, SocketPathLimit) {
  TempDir dir;
  const std::string base = dir.Path() + "/";
  ASSERT_LT(base.size(), kMaxSocketPath);
  const std::string fits = base + std::string(kMaxSocketPath - base.size(), 'p');
  const std::string too_long = fits + "q";
  auto ok = CreatePipe(fits, {});
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
  auto bad = CreatePipe(too_long, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("too long"), std::string::npos) << bad.error().Text();
  auto dial = DialPipe(too_long, std::chrono::seconds(1));
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(dial.error().Text().find("too long"), std::string::npos);
}

TEST(CreatePipe, FailsInAMissingDirectory) {
  TempDir dir;
  auto l = CreatePipe(dir / "missing/plugin.sock", {});
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().Text().find("No such file or directory"), std::string::npos) << l.error().Text();
}

// The socket is 0600 whatever the umask and the descriptor: with the
// descriptor off only root can connect, with it on the uid check narrows that
// further. It is listening from the moment its file exists, and no file is
// left beside it.
struct ModeCase {
  const char* name;
  mode_t umask;
  bool restricted;
};

class CreatePipeMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CreatePipeMode, SocketIsPrivateWhateverTheUmask) {
  const ModeCase& c = GetParam();
  TempDir dir;
  PipeOptions opts;
  if (c.restricted) opts.SecurityDescriptor = std::string(kSecurityDescriptorSystemOnly);
  const mode_t old = ::umask(c.umask);
  auto l = CreatePipe(dir / "p.sock", opts);
  ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(modeOf(dir / "p.sock") & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"p.sock"});
  auto c1 = DialPipe(dir / "p.sock", std::chrono::seconds(5));
  EXPECT_TRUE(c1.ok()) << c1.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatePipeMode,
                         ::testing::Values(ModeCase{"Umask000", 0, false}, ModeCase{"Umask022", 022, false},
                                           ModeCase{"Umask077", 077, false}, ModeCase{"Umask000Restricted", 0, true},
                                           ModeCase{"Umask022Restricted", 022, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(DialPipe, NothingListening) {
  TempDir dir;
  for (const std::string& path : {dir / "absent.sock", dir.Path()}) {
    auto c = DialPipe(path, std::chrono::seconds(1));
    ASSERT_FALSE(c.ok()) << path;
    EXPECT_EQ(c.error().Text().rfind("dial unix " + path + ": connect: ", 0), 0u) << c.error().Text();
  }
}

TEST(Listener, AcceptWakesOnCancellation) {
  TempDir dir;
  auto l = CreatePipe(dir / "p.sock", {});
  ASSERT_TRUE(l.ok());
  sync::Canceller cancel;
  std::jthread canceller([&] { cancel.Cancel(); });
  auto c = l->Accept(cancel.Fd());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsCancelled(c.error()));
  EXPECT_FALSE(IsCancelled(MakeError("accept cancelled")));
}

TEST(Conn, PeerGoneIsAnErrorNotASignal) {
  TempDir dir;
  auto l = CreatePipe(dir / "p.sock", {});
  ASSERT_TRUE(l.ok());
  auto c = DialPipe(dir / "p.sock", std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  {
    auto s = l->Accept(-1);
    ASSERT_TRUE(s.ok());
  }
  // Large enough to outgrow the socket buffer: the write must fail with EPIPE, not kill us.
  Error e = c->Write(std::string(4 << 20, 'x'));
  EXPECT_TRUE(e);
  char b;
  auto n = c->Read(&b, 1);
  EXPECT_TRUE(!n.ok() || *n == 0);
  Conn closed;
  EXPECT_TRUE(closed.Write("x"));
  EXPECT_FALSE(closed.Read(&b, 1).ok());
}

// The deadline ends a write however the bytes move: a peer that reads a
// little now and then does not keep the write going past it.
TEST(Conn, WriteEndsAtItsDeadline) {
  TempDir dir;
  auto l = CreatePipe(dir / "p.sock", {});
  ASSERT_TRUE(l.ok());
  auto c = DialPipe(dir / "p.sock", std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  auto s = l->Accept(-1);
  ASSERT_TRUE(s.ok());
  std::atomic<bool> stop{false};
  std::jthread slow_reader([&] {
    std::vector<char> b(256 * 1024);
    while (!stop) {
      (void)c->Read(b.data(), b.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  constexpr auto kDeadline = std::chrono::milliseconds(500);
  s->SetLimits(IoLimits{-1, std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr, start + kDeadline});
  Error e = s->Write(std::string(64 << 20, 'x'));
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  (void)s->Close();
  slow_reader.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsTimedOut(e)) << e.Text();
  EXPECT_EQ(e.Text(), "i/o timeout: deadline passed");
  EXPECT_GE(took, kDeadline);
}

// Connects as another user with plain system calls (the child of a threaded
// process must not allocate) and reports whether the connection was closed
// on it without an answer.
pid_t connectAsNobody(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(4);
  char b;
  ssize_t n = ::read(s, &b, 1);
  ::_exit(n <= 0 ? 0 : 1);
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Listener, RestrictedPipeRefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string path = dir / "p.sock";
  testing::LogCapture log{logger::Get()};
  PipeOptions restricted;
  restricted.SecurityDescriptor = std::string(kSecurityDescriptorSystemOnly);
  auto l = CreatePipe(path, restricted);
  ASSERT_TRUE(l.ok());
  // Open the mode up, as if the mode had let the other user reach it: the
  // uid check alone must keep the connection out.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  pid_t child = connectAsNobody(path);
  ASSERT_GT(child, 0);
  std::optional<Result<Conn>> accepted;
  std::jthread acceptor([&] { accepted.emplace(l->Accept(-1)); });
  EXPECT_EQ(waitExit(child), 0) << "the other user's connection must be closed unanswered";
  auto own = DialPipe(path, std::chrono::seconds(5));
  ASSERT_TRUE(own.ok());
  acceptor.join();
  ASSERT_TRUE(accepted->ok());
  auto peer = (*accepted)->Peer();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->Uid, 0u);
  EXPECT_EQ(log.Count("ERROR", "from uid 65534 (pid " + std::to_string(child) + ")"), 1u) << log.Text();

  // An ordinary pipe lets the same user in (once the mode lets it connect at all).
  const std::string open_path = dir / "open.sock";
  auto open = CreatePipe(open_path, {});
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(::chmod(open_path.c_str(), 0777), 0);
  std::optional<Result<Conn>> other_conn;
  uid_t other_uid = 0;
  std::jthread other_acceptor([&] {
    other_conn.emplace(open->Accept(-1));
    if (other_conn->ok()) {
      auto p = (*other_conn)->Peer();
      other_uid = p.ok() ? p->Uid : 0;
      (void)(*other_conn)->Close();
    }
  });
  pid_t other = connectAsNobody(open_path);
  int other_exit = waitExit(other);
  if (other_exit != 0) (void)DialPipe(open_path, std::chrono::seconds(5));  // unblock the acceptor
  other_acceptor.join();
  EXPECT_EQ(other_exit, 0);
  ASSERT_TRUE(other_conn->ok());
  EXPECT_EQ(other_uid, 65534u);
}

}  // namespace
}  // namespace twk::namedpipes
