#include "lib/runtime/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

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

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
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

}  // namespace
}  // namespace twk::logger_test
