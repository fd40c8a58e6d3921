// The counters object and its two renderings. The whole-process check of
// every counter against known traffic is tests/e2e/stats_test.cpp.
#include "src/model/counters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace twk::model {
namespace {

TEST(Counters, OwnedCountersAddAndGaugesKeepTheirMost) {
  OwnedCounter c;
  c.Add();
  c.Add(41);
  EXPECT_EQ(c.Get(), 42u);
  OwnedGauge g;
  for (uint64_t v : {3, 7, 2, 5}) g.Set(v);
  EXPECT_EQ(g.Now(), 5u);
  EXPECT_EQ(g.Max(), 7u);
}

TEST(Counters, SharedCountersLoseNoAdd) {
  SharedCounter c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) c.Add();
      });
  }
  EXPECT_EQ(c.Get(), 40000u);
}

TEST(Counters, OneSlotPerOriginForTheObjectsLife) {
  Counters c("1.2.3");
  OwnedCounter* a = c.SelectedSlot("a");
  OwnedCounter* b = c.SelectedSlot("b");
  for (int i = 0; i < 100; ++i) c.SelectedSlot("filler-" + std::to_string(i));
  EXPECT_EQ(c.SelectedSlot("a"), a);
  EXPECT_NE(a, b);
  a->Add(3);
  b->Add();
  CountersSnapshot s = c.Take(0, 0, 100);
  EXPECT_EQ(s.SelectedByOrigin.at("a"), 3u);
  EXPECT_EQ(s.SelectedByOrigin.at("b"), 1u);
  EXPECT_EQ(s.RecordsSelected(), 4u);
  EXPECT_NE(Counters().Id(), c.Id());
}

TEST(Counters, UnreadBytesOfTheFileAtThePath) {
  const std::string dir = testing::TempDir() + "/counters-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/followed.log";
  std::ofstream(path) << std::string(100, 'x');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  Counters c;
  c.SetFollowedPath(path);
  c.Reading.Opened(st.st_ino);
  c.Reading.Read(60, 60);
  CountersSnapshot s = c.Take(2, 5, 100);
  EXPECT_EQ(s.FollowedPath, path);
  EXPECT_EQ(s.FollowedInode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(s.FollowedSize, 100u);
  EXPECT_EQ(s.ReadOffset, 60u);
  EXPECT_EQ(s.UnreadBytes, 40u);
  EXPECT_EQ(s.BytesRead, 60u);
  EXPECT_EQ(s.EventQueueDepth, 2u);
  EXPECT_EQ(s.EventQueueDepthMax, 5u);

  // Another file took the path: all of it is still to be read.
  c.Reading.Opened(st.st_ino + 1);
  EXPECT_EQ(c.Take(0, 0, 0).UnreadBytes, 100u);
  c.Reading.ReadFromStart();
  EXPECT_EQ(c.Take(0, 0, 0).Truncations, 1u);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(c.Take(0, 0, 0).FollowedSize, 0u);
}

CountersSnapshot Sample() {
  CountersSnapshot s;
  s.Version = "1.0.7";
  s.StartTime = utils::Time{1'700'000'000, 250'000'000, 0};
  s.UptimeSeconds = 12.5;
  s.ConfigGeneration = 3;
  s.LinesRead = 20;
  s.BytesRead = 2048;
  s.HeaderFailures = 2;
  s.StructuredDataFailures = 1;
  s.OutsideFetchWindow = 4;
  s.SelectedByOrigin = {{"alpha", 6}, {"we\"ird\\id\n", 1}};
  s.RecordsFolded = 5;
  s.FoldingEntries = 2;
  s.FoldingEntriesMax = 3;
  s.EventQueueDepth = 1;
  s.EventQueueDepthMax = 9;
  s.EventQueueCapacity = 100;
  s.RequestsSent = 4;
  s.Answers200 = 2;
  s.AnswersOther = 1;
  s.ExchangeFailures = 1;
  s.DialFailures = 1;
  s.StatusFileWrites = 2;
  s.FollowedPath = "/var/log/a\"b.log";
  s.FollowedInode = 77;
  s.FollowedSize = 300;
  s.ReadOffset = 280;
  s.UnreadBytes = 20;
  s.Truncations = 1;
  s.Replacements = 1;
  s.LinesCut = 6;
  s.ReloadsAccepted = 1;
  s.ReloadsRefused = 1;
  s.RuleEditsAccepted = 1;
  s.RuleEditsRefused = 1;
  s.LandlockABI = 7;
  s.NoNewPrivs = true;
  s.CapabilitiesKept = "cap_chown,cap_fowner";
  return s;
}

// Nothing is in force until start-up says so; then what it set is shown.
TEST(Counters, ConfinementAsStartUpSetIt) {
  Counters c;
  CountersSnapshot before = c.Take(0, 0, 100);
  EXPECT_EQ(before.LandlockABI, 0u);
  EXPECT_FALSE(before.NoNewPrivs);
  EXPECT_EQ(before.CapabilitiesKept, "");
  c.SetConfinement(6, true, "cap_dac_read_search");
  CountersSnapshot after = c.Take(0, 0, 100);
  EXPECT_EQ(after.LandlockABI, 6u);
  EXPECT_TRUE(after.NoNewPrivs);
  EXPECT_EQ(after.CapabilitiesKept, "cap_dac_read_search");
}

TEST(Counters, StatsJSONHasEveryCounterInLowerCamel) {
  EXPECT_EQ(StatsJSON(Sample()),
            R"({"version":"1.0.7","startTime":"2023-11-14T22:13:20.25Z","uptimeSeconds":12.500,"configGeneration":3,)"
            R"("linesRead":20,"bytesRead":2048,"headerFailures":2,"structuredDataFailures":1,"outsideFetchWindow":4,)"
            R"("recordsSelected":7,"recordsSelectedByOrigin":{"alpha":6,"we\"ird\\id\n":1},"recordsFolded":5,)"
            R"("foldingEntries":2,"foldingEntriesMax":3,"eventQueueDepth":1,"eventQueueDepthMax":9,)"
            R"("eventQueueCapacity":100,"requestsSent":4,"answers200":2,"answersOther":1,"exchangeFailures":1,)"
            R"("dialFailures":1,"statusFileWrites":2,"followedPath":"/var/log/a\"b.log","followedInode":77,)"
            R"("followedSize":300,"readOffset":280,"unreadBytes":20,"truncations":1,"replacements":1,)"
            R"("linesCut":6,"reloadsAccepted":1,"reloadsRefused":1,"ruleEditsAccepted":1,"ruleEditsRefused":1,)"
            R"("landlockAbi":7,"noNewPrivs":true,"capabilitiesKept":"cap_chown,cap_fowner"})"
            "\n");
}

TEST(Counters, PrometheusTextFamiliesAndEscapes) {
  const std::string text = PrometheusText(Sample());
  struct Case {
    const char* line;
  };
  const Case cases[] = {
      {"# TYPE tarnwick_build_info gauge\ntarnwick_build_info{version=\"1.0.7\"} 1\n"},
      {"tarnwick_start_time_seconds 1700000000.250\n"},
      {"tarnwick_uptime_seconds 12.500\n"},
      {"# TYPE tarnwick_lines_read_total counter\ntarnwick_lines_read_total 20\n"},
      {"tarnwick_records_selected_total{origin_id=\"alpha\"} 6\n"},
      {"tarnwick_records_selected_total{origin_id=\"we\\\"ird\\\\id\\n\"} 1\n"},
      {"tarnwick_agent_answers_total{status=\"200\"} 2\ntarnwick_agent_answers_total{status=\"other\"} 1\n"},
      {"tarnwick_followed_file_info{path=\"/var/log/a\\\"b.log\"} 1\n"},
      {"# TYPE tarnwick_event_queue_depth_max gauge\ntarnwick_event_queue_depth_max 9\n"},
      {"tarnwick_rule_edits_total{result=\"accepted\"} 1\ntarnwick_rule_edits_total{result=\"refused\"} 1\n"},
      {"# TYPE tarnwick_lines_cut_total counter\ntarnwick_lines_cut_total 6\n"},
      {"# TYPE tarnwick_landlock_abi gauge\ntarnwick_landlock_abi 7\n"},
      {"# TYPE tarnwick_no_new_privs gauge\ntarnwick_no_new_privs 1\n"},
      {"tarnwick_capabilities_info{kept=\"cap_chown,cap_fowner\"} 1\n"},
  };
  for (const Case& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  // Every family has its HELP and TYPE; counters, and only counters, end in _total.
  std::istringstream in(text);
  size_t help = 0, type = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) ++help;
    if (line.rfind("# TYPE ", 0) != 0) continue;
    ++type;
    const bool total = line.find("_total ") != std::string::npos;
    const bool counter = line.size() > 8 && line.substr(line.size() - 8) == " counter";
    EXPECT_EQ(total, counter) << line;
  }
  EXPECT_EQ(help, type);
  EXPECT_EQ(type, 34u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace twk::model
