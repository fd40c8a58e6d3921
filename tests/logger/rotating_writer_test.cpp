#include "lib/runtime/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/runtime/confine/capabilities.h"
#include "tests/support/files.h"

namespace twk::logger_test {
namespace {

namespace fs = std::filesystem;
using logger::RotatingFileWriter;
using testing::ReadFile;
using testing::TempDir;

constexpr int64_t kMB = 1024 * 1024;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::regex kBackup(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log(\.gz)?)");

// What the system's gzip makes of a compressed backup: backups are read by
// operators with gzip -d and zcat, so that is the reader they must satisfy.
// A warning or an error of gzip fails the test.
std::string Gunzip(const fs::path& p) {
  const std::string cmd = "gzip -dc < '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen: " << cmd;
    return {};
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = ::pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << ": status " << status;
  return out;
}

// Bytes that hardly compress, the same on every run.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Lines of the shape a busy plugin logs: a long report body on each.
std::string LogText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "2026/01/02 03:04:05.000006 host TARNWICK tx handler/delivery.cpp:604: INFO   send request with events: "
         "{\"message\":\"seq=" +
         std::to_string(i) + " session opened for user service from queue handler after retry\"}\n";
  }
  s.resize(n);
  return s;
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RotatingFileWriter, FiveMegabytesThroughAOneMegabyteLimit) {
  TempDir dir;
  const fs::path live = dir / "sub/app.log";
  {
    RotatingFileWriter w({live.string(), kMB, 3, 30, true});
    const std::string line(1000, 'x');
    std::string record = line + "\n";
    for (int i = 0; i < 5 * 1024; ++i) ASSERT_FALSE(w.WriteRecord(record)) << i;
    EXPECT_LT(static_cast<int64_t>(fs::file_size(live)), kMB);
    EXPECT_EQ(Mode(live), 0600u);
    EXPECT_EQ(Mode(dir / "sub"), 0755u);
    // Clean-up runs in the background: wait until every backup is compressed.
    ASSERT_TRUE(testing::WaitUntil([&] {
      int gz = 0;
      for (const auto& n : Names(dir / "sub")) {
        if (n == "app.log") continue;
        if (!std::regex_match(n, kBackup) || n.size() < 3 || n.substr(n.size() - 3) != ".gz") return false;
        ++gz;
      }
      return gz == 3;
    })) << ::testing::PrintToString(Names(dir / "sub"));
  }
  // Each kept backup holds whole lines and is just under the limit.
  for (const auto& n : Names(dir / "sub")) {
    if (n == "app.log") continue;
    const std::string text = Gunzip(dir / ("sub/" + n));
    EXPECT_GT(static_cast<int64_t>(text.size()), kMB - 1001) << n;
    EXPECT_LE(static_cast<int64_t>(text.size()), kMB) << n;
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(RotatingFileWriter, ExistingOversizedFileIsRotatedBeforeTheFirstLine) {
  TempDir dir;
  const fs::path live = dir / "app.log";
  {
    std::ofstream out(live);
    out << std::string(kMB + 10, 'o');
  }
  fs::permissions(live, fs::perms(0640));
  RotatingFileWriter w({live.string(), kMB, 5, 30, true});
  ASSERT_FALSE(w.WriteRecord("first new line\n"));
  EXPECT_EQ(ReadFile(live), "first new line\n");
  EXPECT_EQ(Mode(live), 0640u);  // the new file keeps the old one's mode
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto names = Names(dir.Path());
    return names.size() == 2 && std::regex_match(names[0], kBackup) && names[0].ends_with(".gz");
  })) << ::testing::PrintToString(Names(dir.Path()));
  EXPECT_EQ(Gunzip(dir / Names(dir.Path())[0]).size(), static_cast<size_t>(kMB + 10));
  EXPECT_EQ(Mode(dir / Names(dir.Path())[0]), 0640u);
}

// Backups are compressed at the fastest level: a busy log rotates often,
// and the default level cost about twice the CPU for a copy a sixth
// smaller. The gzip header says which: its extra-flags byte (the ninth) is
// 4 for the fastest level, 0 for the default.
TEST(RotatingFileWriter, BackupsAreCompressedAtTheFastestLevel) {
  TempDir dir;
  const fs::path live = dir / "app.log";
  {
    std::ofstream out(live);
    for (int i = 0; i < 20000; ++i)
      out << "2026/01/02 03:04:05.000006 host svc tx file.cpp:1: INFO   line " << i << "\n";
  }
  RotatingFileWriter w({live.string(), kMB, 5, 30, true});
  ASSERT_FALSE(w.WriteRecord("first new line\n"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto names = Names(dir.Path());
    return names.size() == 2 && names[0].ends_with(".gz");
  })) << ::testing::PrintToString(Names(dir.Path()));
  const std::string gz = ReadFile(dir / Names(dir.Path())[0]);
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1fu);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8bu);
  EXPECT_EQ(static_cast<int>(gz[8]), 4) << "extra flags of the gzip header";
}

// The writer compresses a backup a piece (256 KiB) at a time; whatever the
// size, gzip -dc gives back the backup byte for byte, and the compressed
// copy keeps the backup's mode.
TEST(RotatingFileWriter, CompressedBackupsReadBackByteForByte) {
  constexpr size_t kPiece = 256 * 1024;
  struct Case {
    const char* stamp;
    std::string content;
  } cases[] = {
      {"2099-01-01T00-00-00.001", ""},
      {"2099-01-01T00-00-00.002", "one line\n"},
      {"2099-01-01T00-00-00.003", LogText(kPiece)},
      {"2099-01-01T00-00-00.004", LogText(kPiece + 1)},
      {"2099-01-01T00-00-00.005", LogText(3 * kPiece - 7)},
      {"2099-01-01T00-00-00.006", Noise(2 * kPiece + 100, 7)},
      {"2099-01-01T00-00-00.007", LogText(kMB) + Noise(kPiece / 2, 9) + LogText(kPiece)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path b = dir / ("app-" + std::string(c.stamp) + ".log");
    testing::WriteFile(b, c.content);
    fs::permissions(b, fs::perms(0640));
  }
  {
    RotatingFileWriter w({dir / "app.log", 4 * kMB, 20, 0, true});
    ASSERT_FALSE(w.WriteRecord("line\n"));  // the first open requests a clean-up pass
    ASSERT_TRUE(testing::WaitUntil([&] {
      for (const auto& c : cases)
        if (fs::exists(dir / ("app-" + std::string(c.stamp) + ".log"))) return false;
      return true;
    })) << ::testing::PrintToString(Names(dir.Path()));
  }
  for (const auto& c : cases) {
    const fs::path gz = dir / ("app-" + std::string(c.stamp) + ".log.gz");
    const std::string back = Gunzip(gz);
    EXPECT_EQ(back.size(), c.content.size()) << gz;
    EXPECT_TRUE(back == c.content) << gz;
    EXPECT_EQ(Mode(gz), 0640u) << gz;
  }
}

// A compressed copy that cannot be written whole (here: the file size limit
// of the process) is removed, and the backup stays as it was.
TEST(RotatingFileWriter, ACompressedCopyThatCannotBeWrittenLeavesTheBackup) {
  TempDir dir;
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  const std::string content = Noise(512 * 1024, 3);
  testing::WriteFile(backup, content);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
  struct rlimit low = old;
  low.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  {
    RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
    EXPECT_FALSE(w.WriteRecord("line\n"));
  }  // the first clean-up pass runs to its end before the writer is gone
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"app-2099-01-01T00-00-00.000.log", "app.log"}));
  EXPECT_TRUE(ReadFile(backup) == content);
}

// A pass that stopped half-way (the plugin was killed) left a part of the
// compressed copy beside the backup: the next pass makes it anew.
TEST(RotatingFileWriter, APartOfACompressedCopyIsRedone) {
  TempDir dir;
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  const std::string content = LogText(300 * 1024);
  testing::WriteFile(backup, content);
  testing::WriteFile(backup.string() + ".gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6));
  RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
  ASSERT_FALSE(w.WriteRecord("line\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !fs::exists(backup); }));
  EXPECT_TRUE(Gunzip(backup.string() + ".gz") == content);
}

// A plugin killed while it compresses leaves no half copy under the name
// operators read: the copy is written under a hidden name and renamed once
// whole. The next pass removes the leftover and compresses the backup.
TEST(RotatingFileWriter, AKillDuringCompressionLeavesNoHalfCopy) {
  TempDir dir;
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  const fs::path gz = backup.string() + ".gz";
  const fs::path part = dir / ".app-2099-01-01T00-00-00.000.log.gz.part";
  const std::string content = Noise(48 * kMB, 5);  // long enough to be caught half-way
  testing::WriteFile(backup, content);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
    [[maybe_unused]] auto e = w.WriteRecord("line\n");
    for (;;) ::pause();
  }
  // Killed once its copy has begun (or is done: then there is nothing to catch).
  auto grown = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && st.st_size > 0;
  };
  auto begun = [&] { return grown(part) || grown(gz) || !fs::exists(backup); };
  EXPECT_TRUE(testing::WaitUntil(begun));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (fs::exists(gz)) {
    EXPECT_TRUE(Gunzip(gz) == content) << "a half copy under the name of the compressed backup";
  }
  {
    RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
    ASSERT_FALSE(w.WriteRecord("line\n"));
  }  // the first clean-up pass runs to its end before the writer is gone
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"app-2099-01-01T00-00-00.000.log.gz", "app.log"}));
  EXPECT_TRUE(Gunzip(gz) == content);
}

// Hidden copies left by a killed plugin are removed whether or not their
// backup is still there; hidden files of other shapes are not the writer's.
TEST(RotatingFileWriter, LeftoverPartsAreRemoved) {
  TempDir dir;
  testing::WriteFile(dir / "app-2099-01-01T00-00-00.000.log", "an older record\n");
  for (const char* n : {".app-2099-01-01T00-00-00.000.log.gz.part", ".app-2098-01-01T00-00-00.000.log.gz.part"})
    testing::WriteFile(dir / n, "\x1f\x8b");
  for (const char* n : {".app-2099-01-01T00-00-00.000.log.part", ".app.log.gz.part", ".other.gz.part"})
    testing::WriteFile(dir / n, "someone else's");
  {
    RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
    ASSERT_FALSE(w.WriteRecord("line\n"));
  }
  EXPECT_EQ(Names(dir.Path()),
            (std::vector<std::string>{".app-2099-01-01T00-00-00.000.log.part", ".app.log.gz.part", ".other.gz.part",
                                      "app-2099-01-01T00-00-00.000.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip(dir / "app-2099-01-01T00-00-00.000.log.gz"), "an older record\n");
}

TEST(RotatingFileWriter, RefusesAWriteLongerThanTheLimit) {
  TempDir dir;
  RotatingFileWriter w({dir / "app.log", kMB, 1, 1, true});
  Error e = w.WriteRecord(std::string(kMB + 1, 'x'));
  EXPECT_EQ(e.Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(dir / "app.log"));
  EXPECT_FALSE(w.Write(std::string(kMB + 1, 'x')));
}

TEST(RotatingFileWriter, BackupNameUsesUtcMilliseconds) {
  const utils::Time t{utils::DaysFromCivil(2024, 3, 5) * 86400 + 9 * 3600 + 7 * 60 + 2, 4512378, 3600};
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/tarnwick.log", t),
            "/var/log/tarnwick-2024-03-05T09-07-02.004.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("noext", t), "noext-2024-03-05T09-07-02.004");
}

// Clean-up rules on a prepared folder: count (twins count once), age, and
// files that only look like backups.
TEST(RotatingFileWriter, CleanupCountsTwinsOnceAndDropsOldBackups) {
  struct Case {
    const char* name;
    int max_backups;
    std::vector<std::string> present;
    std::set<std::string> want;  // besides app.log
  } cases[] = {
      {"twins",
       2,
       {"app-2099-01-02T00-00-00.000.log", "app-2099-01-02T00-00-00.000.log.gz", "app-2099-01-01T00-00-00.000.log.gz",
        "app-2099-01-01T00-00-00.000.log"},
       {"app-2099-01-02T00-00-00.000.log.gz", "app-2099-01-01T00-00-00.000.log.gz"}},
      {"count",
       1,
       {"app-2099-01-02T00-00-00.000.log.gz", "app-2099-01-01T00-00-00.000.log.gz", "app-2098-01-01T00-00-00.000.log"},
       {"app-2099-01-02T00-00-00.000.log.gz"}},
      {"age",
       5,
       {"app-2099-01-02T00-00-00.000.log.gz", "app-2001-01-01T00-00-00.000.log.gz", "app-2001-01-01T00-00-00.log",
        "other.txt"},
       {"app-2099-01-02T00-00-00.000.log.gz", "app-2001-01-01T00-00-00.log", "other.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& n : c.present) std::ofstream(dir / n) << "content of " << n;
    RotatingFileWriter w({dir / "app.log", kMB, c.max_backups, 30, true});
    ASSERT_FALSE(w.WriteRecord("line\n"));  // the first open requests a clean-up pass
    auto rest = [&] {
      std::set<std::string> s;
      for (const auto& n : Names(dir.Path()))
        if (n != "app.log") s.insert(n);
      return s;
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return rest() == c.want; }))
        << c.name << ": " << ::testing::PrintToString(rest());
  }
}

// A root-only file outside the log's directory, as an attacker who can write
// that directory would aim a planted link at.
struct Target {
  explicit Target(const fs::path& p) : path(p) {
    testing::WriteFile(path, content);
    fs::permissions(path, fs::perms(0644));
    ::lstat(path.c_str(), &before);
  }
  // Content, mode and owner as they were.
  void ExpectUntouched() const {
    struct stat now;
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << path;
    EXPECT_EQ(ReadFile(path), content) << path;
    EXPECT_EQ(now.st_mode, before.st_mode) << path;
    EXPECT_EQ(now.st_uid, before.st_uid) << path;
    EXPECT_EQ(now.st_gid, before.st_gid) << path;
  }
  fs::path path;
  std::string content = "root:x:0:0:root:/root:/bin/bash\n";
  struct stat before {};
};

// What a writer refused, as its notices tell it.
class NoticeLog {
 public:
  std::function<void(const RotatingFileWriter::Options::Notice&)> Receiver() {
    return [this](const RotatingFileWriter::Options::Notice& n) {
      std::lock_guard lk(mu_);
      texts_.push_back((n.live ? "live: " : "") + n.text);
    };
  }
  bool Has(const std::string& part) const {
    std::lock_guard lk(mu_);
    for (const auto& t : texts_)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& t : texts_) s += t + "\n";
    return s;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return texts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

uid_t Owner(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

constexpr uid_t kNobody = 65534;

// Rotations happen at this instant: backup names are known in advance.
utils::Time PinnedClock() { return utils::Time{utils::DaysFromCivil(2099, 3, 5) * 86400 + 9 * 3600, 4000000, 0}; }

// The attack on compression at start-up: a backup left uncompressed and, in
// the place of its compressed copy, a link to a root-only file. The link's
// target keeps its bytes, mode and owner; the backup stays as it is.
TEST(RotatingFileWriterLinks, CompressedBackupNameTakenByALinkIsLeftAlone) {
  TempDir dir;
  TempDir outside;
  Target target(outside / "passwd");
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  testing::WriteFile(backup, "an older record\n");
  fs::permissions(backup, fs::perms(0666));
  fs::create_symlink(target.path, backup.string() + ".gz");
  NoticeLog notices;
  RotatingFileWriter::Options o{dir / "app.log", kMB, 5, 0, true};
  o.OnNotice = notices.Receiver();
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.WriteRecord("line\n"));  // the first open requests a clean-up pass
  ASSERT_TRUE(testing::WaitUntil([&] { return notices.Has("app-2099-01-01T00-00-00.000.log.gz: a symbolic link"); }))
      << notices.All();
  target.ExpectUntouched();
  EXPECT_TRUE(fs::is_symlink(backup.string() + ".gz"));
  EXPECT_EQ(ReadFile(backup), "an older record\n");
  EXPECT_NE(notices.All().find("app-2099-01-01T00-00-00.000.log stays uncompressed"), std::string::npos)
      << notices.All();
}

// The attack on rotation: links named like every compressed backup the next
// rotation may choose (the writer steps a millisecond forward past names in
// use), all aimed at a root-only file, while the log belongs to another user.
// The same with the link under the hidden name the copy is written under:
// the link and its target stay, the backup stays uncompressed, and the
// writer says why.
TEST(RotatingFileWriterLinks, HiddenCopyNameTakenByALinkIsLeftAlone) {
  TempDir dir;
  TempDir outside;
  Target target(outside / "passwd");
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  testing::WriteFile(backup, "an older record\n");
  const fs::path part = dir / ".app-2099-01-01T00-00-00.000.log.gz.part";
  fs::create_symlink(target.path, part);
  NoticeLog notices;
  {
    RotatingFileWriter::Options o{dir / "app.log", kMB, 5, 0, true};
    o.OnNotice = notices.Receiver();
    RotatingFileWriter w(o);
    ASSERT_FALSE(w.WriteRecord("line\n"));
  }
  EXPECT_TRUE(notices.Has(".app-2099-01-01T00-00-00.000.log.gz.part: a symbolic link")) << notices.All();
  EXPECT_TRUE(notices.Has("app-2099-01-01T00-00-00.000.log stays uncompressed")) << notices.All();
  EXPECT_TRUE(fs::is_symlink(part));
  EXPECT_EQ(ReadFile(backup), "an older record\n");
  EXPECT_FALSE(fs::exists(backup.string() + ".gz"));
  target.ExpectUntouched();
}

TEST(RotatingFileWriterLinks, RotationPastPlantedCompressedBackupLinksLeavesTheirTargetAlone) {
  TempDir dir;
  TempDir outside;
  Target target(outside / "shadow");
  NoticeLog notices;
  RotatingFileWriter::Options o{dir / "app.log", 100, 5, 0, true};
  o.Clock = &PinnedClock;
  o.OnNotice = notices.Receiver();
  RotatingFileWriter w(o);
  const std::string first(60, 'a'), second(60, 'b');
  ASSERT_FALSE(w.WriteRecord(first));
  fs::permissions(dir / "app.log", fs::perms(0666));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "app.log").c_str(), kNobody, kNobody), 0);
  }
  for (int ms = 0; ms <= 1000; ++ms) {
    const std::string name =
        RotatingFileWriter::BackupName(dir / "app.log", PinnedClock().AddNanos(int64_t{ms} * 1000000));
    fs::create_symlink(target.path, name + ".gz");
  }
  ASSERT_FALSE(w.WriteRecord(second));  // rotates
  EXPECT_EQ(ReadFile(dir / "app.log"), second);
  EXPECT_EQ(Mode(dir / "app.log"), 0666u);  // the new log keeps the old one's mode and owner
  if (root) {
    EXPECT_EQ(Owner(dir / "app.log"), kNobody);
  }
  const std::string last =
      RotatingFileWriter::BackupName(dir / "app.log", PinnedClock().AddNanos(int64_t{1000} * 1000000));
  ASSERT_TRUE(testing::WaitUntil([&] { return notices.Has(last + ".gz: a symbolic link"); })) << notices.Count();
  target.ExpectUntouched();
  EXPECT_EQ(ReadFile(last), first);  // the backup, left uncompressed
  int links = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) links += fs::is_symlink(e.symlink_status()) ? 1 : 0;
  EXPECT_EQ(links, 1001);
}

// The log file's own name taken by something that is not a regular file of
// ours: no record is written into it, nothing of it changes, and the
// refusal is told once, not once per record.
TEST(RotatingFileWriterLinks, LogFileNameTakenByWhatIsNotOursIsRefused) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& live, const Target& t)> plant;
    const char* why;
  } cases[] = {
      {"link", false, [](const fs::path& live, const Target& t) { fs::create_symlink(t.path, live); },
       "a symbolic link"},
      {"link-to-oversized",  // the old writer rotated it: rename, then a new file with the target's owner
       false,
       [](const fs::path& live, const Target& t) {
         testing::WriteFile(t.path, std::string(2 * kMB, 'x'));
         fs::create_symlink(t.path, live);
       },
       "a symbolic link"},
      {"dangling-link", false,
       [](const fs::path& live, const Target& t) { fs::create_symlink(t.path.string() + "-new", live); },
       "a symbolic link"},
      {"fifo", false, [](const fs::path& live, const Target&) { ASSERT_EQ(::mkfifo(live.c_str(), 0666), 0); },
       "a fifo"},
      {"directory", false, [](const fs::path& live, const Target&) { fs::create_directory(live); }, "a directory"},
      {"hard-link", false, [](const fs::path& live, const Target& t) { fs::create_hard_link(t.path, live); },
       "a file with 2 links"},
      {"other-users-file", true,
       [](const fs::path& live, const Target&) {
         testing::WriteFile(live, "planted\n");
         ASSERT_EQ(::chown(live.c_str(), kNobody, kNobody), 0);
       },
       "a file owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    TempDir outside;
    Target target(outside / "passwd");
    const fs::path live = dir / "app.log";
    c.plant(live, target);
    const std::string planted_content = fs::is_regular_file(live) ? ReadFile(live) : "";
    target.content = ReadFile(target.path);
    struct stat before;
    ASSERT_EQ(::lstat(live.c_str(), &before), 0);
    NoticeLog notices;
    RotatingFileWriter::Options o{live.string(), kMB, 5, 0, true};
    o.OnNotice = notices.Receiver();
    RotatingFileWriter w(o);
    for (int i = 0; i < 3; ++i) {
      Error e = w.WriteRecord("a record\n");
      EXPECT_NE(e.Text().find("can't open new logfile: " + live.string() + ": " + c.why), std::string::npos)
          << e.Text();
    }
    target.ExpectUntouched();
    struct stat after;
    ASSERT_EQ(::lstat(live.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(live), planted_content);
    }
    EXPECT_EQ(notices.Count(), 1u) << notices.All();
    EXPECT_TRUE(notices.Has(std::string("live: ") + live.string() + ": " + c.why)) << notices.All();
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"app.log"});  // no backup, no new file
  }
}

// Files that belong to the directory's owner are ours to use: an
// installation may leave the log's directory to the agent's user.
TEST(RotatingFileWriterLinks, TheDirectoryOwnersFilesAreUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  TempDir dir;
  ASSERT_EQ(::chown(dir.Path().c_str(), kNobody, kNobody), 0);
  const fs::path live = dir / "app.log";
  testing::WriteFile(live, std::string(2000, 'o') + "\n");
  ASSERT_EQ(::chown(live.c_str(), kNobody, kNobody), 0);
  fs::permissions(live, fs::perms(0640));
  RotatingFileWriter w({live.string(), 1024, 5, 0, true});
  ASSERT_FALSE(w.WriteRecord("first new line\n"));  // the old file is too big: rotated first
  EXPECT_EQ(ReadFile(live), "first new line\n");
  EXPECT_EQ(Owner(live), kNobody);
  EXPECT_EQ(Mode(live), 0640u);
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto names = Names(dir.Path());
    return names.size() == 2 && names[0].ends_with(".log.gz");
  })) << ::testing::PrintToString(Names(dir.Path()));
  const fs::path gz = dir / Names(dir.Path())[0];
  EXPECT_EQ(Owner(gz), kNobody);
  EXPECT_EQ(Mode(gz), 0640u);
  EXPECT_EQ(Gunzip(gz), std::string(2000, 'o') + "\n");
}

// A confined plugin keeps the right to give a file away (CAP_CHOWN) but not
// to change the mode of a file it does not own (CAP_FOWNER): the new log
// and the compressed backup still get the old file's mode, because the mode
// is set while the file is still root's. Confinement is for good, so the
// writer runs in a child process.
TEST(RotatingFileWriterLinks, WithoutTheRightToChangeOthersModesTheOldModeIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and drop capabilities";
  TempDir dir;
  ASSERT_EQ(::chown(dir.Path().c_str(), kNobody, kNobody), 0);
  const fs::path live = dir / "app.log";
  testing::WriteFile(live, std::string(2000, 'o') + "\n");
  ASSERT_EQ(::chown(live.c_str(), kNobody, kNobody), 0);
  fs::permissions(live, fs::perms(0640));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto say = [&](const std::string& s) { (void)!::write(p[1], s.data(), s.size()); };
    // Appending to another user's 0640 file and writing in its directory
    // need CAP_DAC_OVERRIDE, which the confinement keeps for that case too.
    using confine::Capability;
    if (int err = confine::DropCapabilitiesOfThisThread(Capability(CAP_CHOWN) | Capability(CAP_DAC_OVERRIDE),
                                                        confine::LastCapability())) {
      say("drop failed: " + std::string(std::strerror(err)));
      ::_exit(0);
    }
    {
      RotatingFileWriter w({live.string(), 1024, 5, 0, true});
      if (Error e = w.WriteRecord("first new line\n")) say("write failed: " + e.Text() + "\n");
      const bool compressed = testing::WaitUntil([&] {
        auto names = Names(dir.Path());
        return names.size() == 2 && names[0].ends_with(".log.gz");
      });
      if (!compressed) say("not compressed\n");
    }
    for (const std::string& name : Names(dir.Path())) {
      char line[256];
      std::snprintf(line, sizeof line, "%s %o %u\n", name.ends_with(".gz") ? "backup" : name.c_str(),
                    static_cast<unsigned>(Mode(dir / name)), static_cast<unsigned>(Owner(dir / name)));
      say(line);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "backup 640 65534\napp.log 640 65534\n");
  EXPECT_EQ(ReadFile(live), "first new line\n");
}

// Modes are the writer's, whatever the umask: a new log is 0600.
TEST(RotatingFileWriterLinks, NewLogModeIgnoresTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  {
    RotatingFileWriter w({dir / "app.log", kMB, 5, 0, true});
    EXPECT_FALSE(w.WriteRecord("line\n"));
  }
  ::umask(old);
  EXPECT_EQ(Mode(dir / "app.log"), 0600u);
}

}  // namespace
}  // namespace twk::logger_test
