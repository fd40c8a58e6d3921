// The confinement's parts on their own: Landlock rules as the kernel
// enforces them, the capability drop, the step run on every thread, and the
// plugin's choice of capabilities from the owners and modes of its files.
// What confines a process is for good, so each case that confines runs in a
// child process forked for it.
#include "lib/runtime/confine/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/runtime/confine/capabilities.h"
#include "lib/runtime/confine/every_thread.h"
#include "lib/runtime/confine/landlock.h"
#include "src/confine/confinement.h"
#include "tests/support/files.h"

namespace twk::confine {
namespace {

using twk::testing::TempDir;

// Runs `body` in a forked child and returns what it wrote to the pipe it is
// given; the child's exit status must be 0.
std::string InChild(const std::function<void(int out)>& body) {
  int p[2];
  // The pipe is made before the fork so that both sides hold it. Each side closes the end it does
  // not use.
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The child ends with _exit right after the body, so it neither goes on to other tests nor
    // runs exit handlers copied from the parent. An EXPECT failing in here would be lost to the
    // parent, so bodies report as text through the pipe.
    body(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The read ends at end of file, which comes only when no write end is open any more: that is why
  // the parent closed its own above. Reading before waitpid matters too, since a child that fills
  // the pipe would block while the parent waits for it.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

void Say(int out, const std::string& line) {
  // The line and its newline go out in a single write, so the parent can compare the whole output
  // with one expected string.
  const std::string l = line + "\n";
  (void)!::write(out, l.data(), l.size());
}

// 0 when `op` succeeded, else its errno.
int Errno(bool ok) { return ok ? 0 : errno; }

// ------------------------------------------------------------- Landlock

TEST(Landlock, RightsFollowTheABI) {
  // A file rule carries file rights only; a directory rule the rest too.
  EXPECT_EQ(FsRights(kWrite, 1, false), (1ULL << 1));                 // write
  // Truncation became a right of its own (bit 14) with ABI 3. For ABI 1 the same request must
  // leave it out, because a kernel refuses rights it does not know.
  EXPECT_EQ(FsRights(kWrite, 3, false), (1ULL << 1) | (1ULL << 14));  // write, truncate
  EXPECT_EQ(FsRights(kRead, 7, true), (1ULL << 2) | (1ULL << 3));     // read file, read dir
  // A writable directory also gets remove file (bit 5) and make regular file (bit 8). Directories
  // and symlinks have make rights of their own, which kWrite does not include.
  EXPECT_EQ(FsRights(kWrite, 1, true), (1ULL << 1) | (1ULL << 5) | (1ULL << 8));
  // Bit 13 is the right to link or rename a file into another directory, which exists from ABI 2
  // on.
  EXPECT_EQ(FsRights(kWrite, 2, true), (1ULL << 1) | (1ULL << 5) | (1ULL << 8) | (1ULL << 13));
  EXPECT_EQ(FsRights(kExecute | kRead, 7, false), (1ULL << 0) | (1ULL << 2));
  EXPECT_EQ(FsRights(kRemove, 7, true), (1ULL << 5));
  // ABI 1 knows 13 file rights, bits 0 to 12, hence 2^13 - 1.
  EXPECT_EQ(HandledFsRights(1), (1ULL << 13) - 1);
  // ABI 4 itself added network rights only. The file rights end at bit 14, truncate, so the mask
  // is 2^15 - 1.
  EXPECT_EQ(HandledFsRights(4), (1ULL << 15) - 1);
  // Bit 15, ioctl on devices, came with ABI 5 and is still the highest one for ABI 7.
  EXPECT_EQ(HandledFsRights(7), (1ULL << 16) - 1);
  EXPECT_EQ(HandledFsRights(0), 0u);
}

// What a thread confined to one writable and one readable directory can do,
// as the kernel answers it.
TEST(Landlock, TheKernelRefusesWhatNoRuleAllows) {
  const int abi = LandlockABI();
  if (abi == 0) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir t;
  const std::string rw = t.Dir("rw"), ro = t.Dir("ro"), other = t.Dir("other");
  twk::testing::WriteFile(ro + "/r.txt", "r");
  twk::testing::WriteFile(other + "/o.txt", "o");

  // A listener outside the child: an abstract socket and a TCP port.
  const std::string abstract_name = "twk-confine-test-" + std::to_string(::getpid());
  int abs_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, so the text is copied to sun_path + 1 and the zeroed
  // struct supplies the first byte.
  std::memcpy(ua.sun_path + 1, abstract_name.data(), abstract_name.size());
  // The length must end exactly at the name: in an abstract address, zero bytes after it would
  // count as part of the name, and this would be a different socket.
  const socklen_t ua_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  ASSERT_EQ(::bind(abs_fd, reinterpret_cast<sockaddr*>(&ua), ua_len), 0);
  // Nothing ever accepts on these listeners. A stream connect succeeds as soon as it is queued in
  // the backlog, so what the child reports is the kernel's permission answer and needs no server
  // thread.
  ASSERT_EQ(::listen(abs_fd, 1), 0);
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one. getsockname then writes it into
  // `ta`, which the child later uses as the address to connect to.
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
  socklen_t tl = sizeof ta;
  ASSERT_EQ(::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&ta), &tl), 0);
  ASSERT_EQ(::listen(tcp_fd, 1), 0);
  // A pathname socket outside every rule: connecting stays possible.
  const std::string path_sock = other + "/s.sock";
  int path_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un pa{};
  pa.sun_family = AF_UNIX;
  std::snprintf(pa.sun_path, sizeof pa.sun_path, "%s", path_sock.c_str());
  ASSERT_EQ(::bind(path_fd, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  ASSERT_EQ(::listen(path_fd, 1), 0);
  // Taken before the fork, so that the child has the id of a process outside its own confinement
  // to signal.
  const pid_t parent = ::getpid();

  const std::string got = InChild([&](int out) {
    auto ruleset = LandlockRuleset::Create(abi);
    // A failed setup step writes its text and leaves the body early. That text then shows up in
    // the comparison with `want`, and the test fails with the reason in view.
    if (!ruleset) return Say(out, "create " + ruleset.error().Text());
    if (Error e = ruleset->Allow(rw, kRead | kWrite)) return Say(out, e.Text());
    if (Error e = ruleset->Allow(ro, kRead)) return Say(out, e.Text());
    // The rules have to be complete before this point, since they are what the thread is held to
    // from here on. Without no_new_privs, the kernel lets only a thread with CAP_SYS_ADMIN
    // restrict itself.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || RestrictThisThread(ruleset->Fd()) != 0)
      return Say(out, "restrict failed");
    auto create = [](const std::string& p) {
      // O_EXCL makes success mean that a new file was made; opening one that already exists would
      // not test the right to create.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      // Closing only a valid descriptor leaves errno as the failed open set it, and Errno reads it
      // right after this returns.
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    auto readable = [](const std::string& p) {
      int fd = ::open(p.c_str(), O_RDONLY);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    // The four steps that should succeed build on each other: the file created as "new" is renamed
    // to "moved", then truncated, then removed. They cannot be reordered.
    Say(out, "create-rw " + std::to_string(Errno(create(rw + "/new"))));
    Say(out, "rename-rw " + std::to_string(Errno(::rename((rw + "/new").c_str(), (rw + "/moved").c_str()) == 0)));
    Say(out, "truncate-rw " + std::to_string(Errno(::truncate((rw + "/moved").c_str(), 0) == 0)));
    Say(out, "remove-rw " + std::to_string(Errno(::unlink((rw + "/moved").c_str()) == 0)));
    // The rule for `rw` lets regular files be made, not symlinks or directories, so this and the
    // mkdir below expect EACCES even in the writable directory.
    Say(out, "symlink-rw " + std::to_string(Errno(::symlink("/etc/passwd", (rw + "/l").c_str()) == 0)));
    Say(out, "mkdir-rw " + std::to_string(Errno(::mkdir((rw + "/d").c_str(), 0755) == 0)));
    Say(out, "read-ro " + std::to_string(Errno(readable(ro + "/r.txt"))));
    Say(out, "create-ro " + std::to_string(Errno(create(ro + "/new"))));
    Say(out, "read-other " + std::to_string(Errno(readable(other + "/o.txt"))));
    Say(out, "create-other " + std::to_string(Errno(create(other + "/new"))));
    // Moving the file takes it out of `ro`, whose rule carries kRead alone. Being allowed to write
    // in the target directory does not make up for that.
    Say(out, "move-out " + std::to_string(Errno(::rename((ro + "/r.txt").c_str(), (rw + "/r.txt").c_str()) == 0)));
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    Say(out, "connect-pathname " +
                 std::to_string(Errno(::connect(s, reinterpret_cast<const sockaddr*>(&pa), sizeof pa) == 0)));
    ::close(s);
    // Landlock can restrict TCP connects from ABI 4 on. `want` is extended under the same
    // condition below, so the two must change together.
    if (abi >= 4) {
      s = ::socket(AF_INET, SOCK_STREAM, 0);
      Say(out,
          "connect-tcp " + std::to_string(Errno(::connect(s, reinterpret_cast<const sockaddr*>(&ta), sizeof ta) == 0)));
      ::close(s);
    }
    if (abi >= 6) {
      s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      Say(out, "connect-abstract " +
                   std::to_string(Errno(::connect(s, reinterpret_cast<const sockaddr*>(&ua), ua_len) == 0)));
      ::close(s);
      // Signal 0 is never delivered; kill only checks whether it would be permitted. Scopes, which
      // exist from ABI 6 on, answer with EPERM where the file and TCP rules answer with EACCES.
      Say(out, "signal-parent " + std::to_string(Errno(::kill(parent, 0) == 0)));
    }
  });
  ::close(abs_fd);
  ::close(tcp_fd);
  ::close(path_fd);

  std::string want = "create-rw 0\nrename-rw 0\ntruncate-rw 0\nremove-rw 0\nsymlink-rw " + std::to_string(EACCES) +
                     "\nmkdir-rw " + std::to_string(EACCES) + "\nread-ro 0\ncreate-ro " + std::to_string(EACCES) +
                     "\nread-other " + std::to_string(EACCES) + "\ncreate-other " + std::to_string(EACCES) +
                     "\nmove-out " + std::to_string(EACCES) + "\nconnect-pathname 0\n";
  if (abi >= 4) want += "connect-tcp " + std::to_string(EACCES) + "\n";
  if (abi >= 6) want += "connect-abstract " + std::to_string(EPERM) + "\nsignal-parent " + std::to_string(EPERM) + "\n";
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------- capabilities

TEST(Capabilities, Text) {
  EXPECT_EQ(CapabilityText(0), "");
  // The names come in order of capability number: CAP_CHOWN is 0 and CAP_FOWNER is 3.
  EXPECT_EQ(CapabilityText(Capability(CAP_CHOWN) | Capability(CAP_FOWNER)), "cap_chown,cap_fowner");
  EXPECT_EQ(CapabilityText(Capability(CAP_DAC_READ_SEARCH)), "cap_dac_read_search");
  EXPECT_EQ(CapabilityText(Capability(40)), "cap_checkpoint_restore");
  // A number without a known name is still shown, as "cap_" and the number, rather than dropped
  // from the text.
  EXPECT_EQ(CapabilityText(Capability(50)), "cap_50");
}

// Every thread, those started before the step included, ends with the same
// sets: no_new_privs and only the capability kept, bounding set included.
TEST(EveryThread, ConfinesThreadsStartedBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's capabilities to drop them";
  const std::string got = InChild([](int out) {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each thread counts itself while holding the mutex and then sleeps on the condition
      // variable, so all four exist and stay alive until the listing is done. The predicate keeps
      // a wakeup before `stop` is set from ending the wait.
      threads.emplace_back([&] {
        std::unique_lock lk(mu);
        ++ready;
        cv.wait(lk, [&] { return stop; });
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    static Confinement c;
    // CAP_CHOWN is bit 0, so a set holding it alone reads as 0000000000000001 in the status files.
    c.Keep = Capability(CAP_CHOWN);
    c.LastCapability = LastCapability();
    if (Error e = ConfineEveryThread(c)) Say(out, e.Text());
    // Listed while the threads still wait: each one's own view of itself.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string status = e.path().string() + "/status";
      Say(out,
          twk::testing::ProcStatusField(status, "NoNewPrivs") + " " + twk::testing::ProcStatusField(status, "CapEff") +
              " " + twk::testing::ProcStatusField(status, "CapPrm") + " " +
              twk::testing::ProcStatusField(status, "CapBnd") + " " + twk::testing::ProcStatusField(status, "CapInh"));
    }
    {
      // `stop` changes under the mutex; otherwise a thread between its check of the predicate and
      // its sleep could miss the notify, and the join would hang.
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  });
  // The fields are no_new_privs, then the effective, permitted, bounding and inheritable sets. The
  // inheritable set is expected to be empty, even of the capability kept.
  const std::string one = "1 0000000000000001 0000000000000001 0000000000000001 0000000000000000\n";
  std::string want;
  // Five lines: the four waiting threads and the child's main thread. They are all alike, so the
  // order in which the directory lists them does not matter.
  for (int i = 0; i < 5; ++i) want += one;
  EXPECT_EQ(got, want);
}

// A thread that blocks the signal cannot be confined: the step says so
// instead of leaving it silently as it was.
TEST(EveryThread, ABlockedThreadIsReported) {
  const std::string got = InChild([](int out) {
    std::atomic<bool> stop{false}, blocked{false};
    std::thread t([&] {
      sigset_t set;
      sigemptyset(&set);
      // This must be the signal that RunOnEveryThread sends. If the two differed, the thread would
      // take the step and the child would say "no error".
      sigaddset(&set, SIGRTMIN + 3);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Set only after the mask is in place, so the main thread cannot start the step while this
      // thread could still take the signal.
      blocked = true;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!blocked) std::this_thread::yield();
    static int calls = 0;
    // The step returns 0 for success, so the error can come only from the thread that never ran
    // it. `calls` is static because a lambda without captures cannot use an ordinary local. The
    // limit of 100 ms bounds the wait for the blocked thread.
    Error e = RunOnEveryThread([](const void*) { return ++calls, 0; }, nullptr, std::chrono::milliseconds(100));
    Say(out, e ? e.Text().substr(e.Text().find("did not")) : std::string("no error"));
    stop = true;
    t.join();
  });
  EXPECT_EQ(got, "did not take the confinement signal\n");
}

// ------------------------------------------------------- the plugin's choice

// One run's files: cfg/ (configuration and status), log/, follow/.
struct Files {
  explicit Files(const TempDir& t) : cfg(t.Dir("cfg")), log(t.Dir("log")), follow(t.Dir("follow")) {
    twk::testing::WriteFile(cfg + "/tarnwick_cfg.json", "{}");
    twk::testing::WriteFile(log + "/tarnwick.log", "");
    twk::testing::WriteFile(follow + "/syslog.log", "");
    // The modes are set outright so that the umask has no say: a group-writable directory alone
    // changes the decision, as the case with mode 0775 shows.
    for (const std::string& d : {cfg, log, follow}) ::chmod(d.c_str(), 0755);
  }
  // The status file and the socket are only named here, not created. A case that needs a status
  // file writes it itself.
  PluginPaths Paths() const {
    return {.ConfigPath = cfg + "/tarnwick_cfg.json",
            .StatusPath = cfg + "/tarnwick_status.json",
            .LogFilePath = log + "/tarnwick.log",
            .FollowedPath = follow + "/syslog.log",
            .PluginPipe = cfg + "/p.sock"};
  }
  std::string cfg, log, follow;
};

constexpr uid_t kAgent = 65534;  // another user than the plugin's

struct CapCase {
  const char* name;
  std::function<void(const Files&)> setup;
  CapabilitySet want;
};

class DecideCapabilitiesTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(DecideCapabilitiesTest, FromTheOwnersAndModesAtStart) {
  TempDir t;
  Files f(t);
  GetParam().setup(f);
  const CapabilityNeeds got = DecideCapabilities(f.Paths(), Identity{.Uid = 0, .Gid = 0, .Groups = {}});
  // Compared as text, so a failure names the capabilities instead of showing two bit masks.
  EXPECT_EQ(CapabilityText(got.Keep), CapabilityText(GetParam().want));
  // One reason is expected for each capability kept: kChownFowner has two bits set, so two
  // reasons.
  EXPECT_EQ(got.Reasons.size(), static_cast<size_t>(__builtin_popcountll(got.Keep)));
}

// CAP_CHOWN allows giving a file to another owner, and CAP_FOWNER allows changing the mode of a
// file one does not own. Both are expected wherever the configuration or status file may belong to
// someone else.
const CapabilitySet kChownFowner = Capability(CAP_CHOWN) | Capability(CAP_FOWNER);

// Root without CAP_DAC_OVERRIDE is bound by the mode bits like any user. A directory of mode 0755
// owned by the agent is thus closed to its writes, and so is its own directory at 0555, while 0775
// stays open to it as owner. That is why the 0775 case wants only the pair for ownership, the 0555
// case only the override, and the agent's directory all three.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideCapabilitiesTest,
    ::testing::Values(
        CapCase{"AllRootsAndClosed", [](const Files&) {}, 0},
        CapCase{"ConfigOfTheAgent",
                [](const Files& f) { (void)!::chown((f.cfg + "/tarnwick_cfg.json").c_str(), kAgent, kAgent); },
                kChownFowner},
        CapCase{"ConfigOfAnotherGroup",
                [](const Files& f) { (void)!::chown((f.cfg + "/tarnwick_cfg.json").c_str(), 0, kAgent); },
                kChownFowner},
        CapCase{"StatusOfTheAgent",
                [](const Files& f) {
                  twk::testing::WriteFile(f.cfg + "/tarnwick_status.json", "{}");
                  (void)!::chown((f.cfg + "/tarnwick_status.json").c_str(), kAgent, kAgent);
                },
                kChownFowner},
        CapCase{"ConfigDirectoryOfTheAgent", [](const Files& f) { (void)!::chown(f.cfg.c_str(), kAgent, kAgent); },
                kChownFowner | Capability(CAP_DAC_OVERRIDE)},
        CapCase{"ConfigDirectoryWritableByGroup", [](const Files& f) { ::chmod(f.cfg.c_str(), 0775); }, kChownFowner},
        CapCase{"ConfigDirectoryClosedToRoot", [](const Files& f) { ::chmod(f.cfg.c_str(), 0555); },
                Capability(CAP_DAC_OVERRIDE)},
        CapCase{"ConfigReachedThroughALinkToTheAgent",
                [](const Files& f) {
                  // The path leads to a directory beside `follow`. Only that directory goes to the
                  // agent: cfg/ and real.json stay as created. The full set is expected all the
                  // same, so the decision has to look at the directory the link leads to.
                  const std::string target = f.follow + "/../agent";
                  std::filesystem::create_directories(target);
                  twk::testing::WriteFile(target + "/real.json", "{}");
                  (void)!::chown(target.c_str(), kAgent, kAgent);
                  // The plain file from the constructor has to go first, as create_symlink fails
                  // on a name that exists.
                  std::filesystem::remove(f.cfg + "/tarnwick_cfg.json");
                  std::filesystem::create_symlink(target + "/real.json", f.cfg + "/tarnwick_cfg.json");
                },
                kChownFowner | Capability(CAP_DAC_OVERRIDE)},
        CapCase{"LogOfTheAgent",
                [](const Files& f) { (void)!::chown((f.log + "/tarnwick.log").c_str(), kAgent, kAgent); },
                Capability(CAP_CHOWN) | Capability(CAP_DAC_OVERRIDE)},
        CapCase{"LogDirectoryOfTheAgent", [](const Files& f) { (void)!::chown(f.log.c_str(), kAgent, kAgent); },
                Capability(CAP_CHOWN) | Capability(CAP_DAC_OVERRIDE)},
        CapCase{"FollowedFileNotThereYet", [](const Files& f) { std::filesystem::remove(f.follow + "/syslog.log"); },
                Capability(CAP_DAC_READ_SEARCH)},
        CapCase{"FollowedFileOfSyslogOnly",
                [](const Files& f) {
                  (void)!::chown((f.follow + "/syslog.log").c_str(), kAgent, kAgent);
                  ::chmod((f.follow + "/syslog.log").c_str(), 0600);
                },
                Capability(CAP_DAC_READ_SEARCH)},
        CapCase{"FollowedDirectoryOfSyslogOnly",
                [](const Files& f) {
                  (void)!::chown(f.follow.c_str(), kAgent, kAgent);
                  ::chmod(f.follow.c_str(), 0700);
                },
                Capability(CAP_DAC_READ_SEARCH)},
        // Overriding the modes covers reading: the weaker one is not kept too.
        CapCase{"OverrideCoversReading",
                [](const Files& f) {
                  ::chmod(f.cfg.c_str(), 0555);
                  // A missing followed file alone asks for CAP_DAC_READ_SEARCH, as in
                  // FollowedFileNotThereYet. Here the closed cfg/ already brings the stronger
                  // capability.
                  std::filesystem::remove(f.follow + "/syslog.log");
                },
                Capability(CAP_DAC_OVERRIDE)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LandlockSetting, OnUnlessOff) {
  struct Case {
    const char* value;
    bool on;
    bool unknown;
  };
  // Only "off", in whatever case, turns Landlock off. Other text leaves it on and is flagged as
  // unknown, so a typo such as "of" or a stray space as in " off" cannot disable it. An empty
  // value counts as on and is not flagged.
  const Case cases[] = {{"", true, false},     {"on", true, false}, {"ON", true, false},   {"off", false, false},
                        {"Off", false, false}, {"of", true, true},  {"false", true, true}, {" off", true, true}};
  for (const Case& c : cases) {
    // Declared inside the loop, so a true left by one case cannot carry over into the next.
    bool unknown = false;
    EXPECT_EQ(LandlockWanted(c.value, &unknown), c.on) << c.value;
    EXPECT_EQ(unknown, c.unknown) << c.value;
  }
}

}  // namespace
}  // namespace twk::confine
