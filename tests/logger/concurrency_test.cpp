// Records written from several tasks at once stay whole lines.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "tests/support/files.h"

namespace twk::logger_test {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(Concurrency, LinesFromManyTasksNeverInterleave) {
  TempDir dir;
  logger::Config c;
  c.Name = "concurrent";
  c.FileName = dir / "c.log";
  c.ServiceName = "TARNWICK";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  logger::Log& log = **r;
  constexpr int kTasks = 4, kLines = 2000;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Info("tx", "task %d line %d %s", t, i, std::string(i % 300, 'a' + t));
      });
    }
  }
  std::istringstream in(ReadFile(dir / "c.log"));
  const std::regex line_re(
      R"(^\S+ \S+ \S+ TARNWICK tx logger/concurrency_test\.cpp:\d+: INFO   task (\d) line (\d+) ([a-d]*)$)");
  std::string line;
  int n = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    EXPECT_EQ(m[3].length(), std::stoi(m[2]) % 300);
    ++n;
  }
  EXPECT_EQ(n, kTasks * kLines);
}

}  // namespace
}  // namespace twk::logger_test
