// How many flushes to disk each kind of file write makes. This executable
// puts its own fsync and fdatasync in front of the C library's (a definition
// in the program wins over the shared library's), counts them, and passes
// them on to the kernel; so it is a test binary of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/json/file.h"
#include "lib/utils/fileio.h"
#include "src/model/status.h"
#include "tests/support/files.h"

namespace {
std::atomic<int> g_flushes{0};
}  // namespace

extern "C" int fsync(int fd) {
  g_flushes.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  g_flushes.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace twk {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each way of writing, onto a new file and over an old one: the bytes land
// whole either way, and only a synced write flushes (the file before its
// rename, the directory after it).
TEST(FileFlushes, ReplaceFileFlushesOnlyWhenAskedToLast) {
  struct Case {
    const char* name;
    utils::Durability durability;
    int flushes;
  };
  const Case cases[] = {
      {"synced", utils::Durability::kSynced, 2},
      {"rename only", utils::Durability::kRenameOnly, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "file";
    for (const std::string bytes : {"first\n", "second, longer\n"}) {
      g_flushes = 0;
      ASSERT_FALSE(utils::ReplaceFile(path, bytes, utils::FileMode::Always(0644), nullptr, c.durability)) << c.name;
      EXPECT_EQ(g_flushes.load(), c.flushes) << c.name;
      EXPECT_EQ(slurp(path), bytes) << c.name;
    }
  }
}

// The default stays the durable write: the rule files and the read position
// rely on it.
TEST(FileFlushes, DefaultIsSynced) {
  TempDir dir;
  g_flushes = 0;
  ASSERT_FALSE(utils::ReplaceFile(dir / "file", "x", utils::FileMode::Always(0644)));
  EXPECT_EQ(g_flushes.load(), 2);
}

// The status file is rewritten after deliveries, up to four times a second,
// and read by no one after a crash: it is renamed into place unflushed.
TEST(FileFlushes, StatusFileIsNotFlushed) {
  TempDir dir;
  const std::string config = dir / "tarnwick_cfg.json";
  const utils::Time at{utils::DaysFromCivil(2024, 3, 5) * 86400, 0, 0};
  for (int i = 0; i < 2; ++i) {
    g_flushes = 0;
    ASSERT_FALSE(model::SetLastSuccessEventInEvtStatusFile(config, at, std::nullopt));
    EXPECT_EQ(g_flushes.load(), 0);
    EXPECT_EQ(slurp(dir / "tarnwick_status.json").substr(0, 2), "{\n");
  }
}

}  // namespace
}  // namespace twk
