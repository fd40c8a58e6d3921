// Records written from several tasks at once stay whole lines, and the
// limit on repeated errors loses no count among them.
#include <gtest/gtest.h>

#include <cstdlib>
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

// Four tasks flood one error call site while another floods a second one:
// what is written and what the summaries say was left out add up to every
// record, per call site.
TEST(Concurrency, RepeatLimitCountsEveryRecordOfConcurrentFloods) {
  TempDir dir;
  logger::Config c;
  c.Name = "concurrent-flood";
  c.FileName = dir / "f.log";
  c.ServiceName = "TARNWICK";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  logger::Log& log = **r;
  constexpr int kTasks = 4, kLines = 5000;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Error("tx", "bad", "flooded %d %d", t, i);
      });
    }
    tasks.emplace_back([&log] {
      for (int i = 0; i < kLines; ++i) log.Error("tx", "bad", "other flood %d", i);
    });
  }
  // Records written with `what`, plus what the summaries at their call
  // site (the caller column of the first of them) say was left out.
  auto tally = [&](const std::string& what) {
    int64_t n = 0;
    std::string site;
    std::istringstream in(ReadFile(dir / "f.log"));
    std::string line;
    std::vector<std::string> summaries;
    while (std::getline(in, line)) {
      if (line.find(what) != std::string::npos) {
        ++n;
        if (site.empty()) {
          const auto end = line.find(": ERROR");
          site = line.substr(line.rfind(' ', end) + 1, end - line.rfind(' ', end));
        }
      }
      if (line.find("ERROR  ... ") != std::string::npos) summaries.push_back(line);
    }
    for (const auto& l : summaries) {
      if (!site.empty() && l.find(" " + site + " ERROR  ... ") != std::string::npos) {
        n += std::atoll(l.c_str() + l.find("ERROR  ... ") + 11);
      }
    }
    return n;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return tally("ERROR  bad flooded ") == kTasks * kLines; }))
      << tally("ERROR  bad flooded ");
  EXPECT_TRUE(testing::WaitUntil([&] { return tally("ERROR  bad other flood ") == kLines; }))
      << tally("ERROR  bad other flood ");
}

}  // namespace
}  // namespace twk::logger_test
