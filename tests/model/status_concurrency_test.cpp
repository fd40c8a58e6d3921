// Writers from two tasks at once (delivery and shutdown) while a reader
// watches the file: every read sees one whole document.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/model/status.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

// The configuration path only tells the writer where the status file goes. No configuration file
// is created, so the folder should end up with one entry.
TEST(StatusFileConcurrency, ReadersNeverSeeAPartialFile) {
  testing::TempDir dir;
  const std::string config_path = dir / "tarnwick_cfg.json";
  const std::string status = dir / "tarnwick_status.json";
  // A document must exist before the reader starts: a missing file reads as an empty string, which
  // the check below counts as bad.
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path, utils::Now(), std::nullopt));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::jthread reader([&] {
    while (!done.load()) {
      std::ifstream in(status, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++reads;
      const std::string tail = ",\n   \"lastEvtRecordID\": null\n}\n";
      // The size test comes before compare() because the subtraction would wrap around for a short
      // read, and compare() throws when its start is past the end.
      if (s.rfind("{\n   \"lastSuccessEvent\": \"", 0) != 0 || s.size() < tail.size() ||
          s.compare(s.size() - tail.size(), tail.size(), tail) != 0) {
        ++bad;
      }
    }
  });
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (SetLastSuccessEventInEvtStatusFile(config_path, utils::NowLocal(), std::nullopt)) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them, so the reader is not told to stop before the last of the
  // 800 writes has returned.
  writers.clear();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary file may be left behind";
}

}  // namespace
}  // namespace twk::model
