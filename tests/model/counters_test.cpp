// The counters object and its two renderings. The whole-process check of
// every counter against known traffic is tests/e2e/stats_test.cpp.
#include "src/model/counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  s.ReportsSentAgain = 4;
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
  s.ControlConnectionsTimedOut = 3;
  s.ControlConnectionsEvicted = 5;
  s.LandlockABI = 7;
  s.NoNewPrivs = true;
  s.CapabilitiesKept = "cap_chown,cap_fowner";
  s.RecordsDelivered = 8;
  s.RecordsDroppedRefused = 3;
  s.RecordsDroppedUnencodable = 1;
  s.RecordsDroppedNoAnswer = 2;
  s.RecordsDroppedNoRule = 9;
  s.LastDelivery = utils::Time{1'700'000'100, 125'000'000, 0};
  s.DropInDirectoriesMissing = 1;
  s.PositionOffset = 4096;
  s.PositionSavedTime = utils::Time{1'700'000'050, 500'000'000, 0};
  s.PositionResumed = true;
  s.PositionStart = "caught up from rotated copy";
  s.PositionCaughtUpBytes = 512;
  s.PositionBytesNotFound = 0;
  s.ProcessCPUSeconds = 0.25;
  s.ProcessResidentBytes = 4096000;
  s.ProcessOpenFDs = 11;
  s.ProcessMaxFDs = 1024;
  s.ProcessStartTimeSeconds = 1699999999.5;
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
            R"("dialFailures":1,"reportsSentAgain":4,"statusFileWrites":2,"followedPath":"/var/log/a\"b.log",)"
            R"("followedInode":77,)"
            R"("followedSize":300,"readOffset":280,"unreadBytes":20,"truncations":1,"replacements":1,)"
            R"("linesCut":6,"reloadsAccepted":1,"reloadsRefused":1,"ruleEditsAccepted":1,"ruleEditsRefused":1,)"
            R"("controlConnectionsTimedOut":3,"controlConnectionsEvicted":5,)"
            R"("landlockAbi":7,"noNewPrivs":true,"capabilitiesKept":"cap_chown,cap_fowner",)"
            R"("recordsDelivered":8,"recordsDroppedRefused":3,"recordsDroppedUnencodable":1,)"
            R"("recordsDroppedNoAnswer":2,"recordsDroppedNoRule":9,"lastDeliveryTime":"2023-11-14T22:15:00.125Z",)"
            R"("dropInDirectoriesMissing":1,"positionOffset":4096,"positionSavedTime":"2023-11-14T22:14:10.5Z",)"
            R"("positionResumed":1,"positionStart":"caught up from rotated copy","positionCaughtUpBytes":512,)"
            R"("positionBytesNotFound":0,"processCpuSeconds":0.250,"processResidentMemoryBytes":4096000,)"
            R"("processOpenFds":11,"processMaxFds":1024,"processStartTimeSeconds":1699999999.500})"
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
      {"# TYPE tarnwick_agent_reports_sent_again_total counter\ntarnwick_agent_reports_sent_again_total 4\n"},
      {"tarnwick_followed_file_info{path=\"/var/log/a\\\"b.log\",inode=\"77\"} 1\n"},
      {"# TYPE tarnwick_records_delivered_total counter\ntarnwick_records_delivered_total 8\n"},
      {"tarnwick_records_dropped_total{reason=\"refused_answer\"} 3\n"
       "tarnwick_records_dropped_total{reason=\"unencodable\"} 1\n"
       "tarnwick_records_dropped_total{reason=\"no_answer\"} 2\n"
       "tarnwick_records_dropped_total{reason=\"outside_fetch_window\"} 4\n"
       "tarnwick_records_dropped_total{reason=\"no_rule\"} 9\n"},
      {"# TYPE tarnwick_last_delivery_timestamp_seconds gauge\ntarnwick_last_delivery_timestamp_seconds "
       "1700000100.125\n"},
      {"tarnwick_drop_in_directories_missing 1\n"},
      {"# TYPE tarnwick_position_offset_bytes gauge\ntarnwick_position_offset_bytes 4096\n"},
      {"tarnwick_position_saved_timestamp_seconds 1700000050.500\n"},
      {"tarnwick_position_resumed{start=\"caught up from rotated copy\"} 1\n"},
      {"tarnwick_position_caught_up_bytes 512\n"},
      {"# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 0.250\n"},
      {"# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096000\n"},
      {"# TYPE process_open_fds gauge\nprocess_open_fds 11\n"},
      {"# TYPE process_max_fds gauge\nprocess_max_fds 1024\n"},
      {"# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1699999999.500\n"},
      {"# TYPE tarnwick_event_queue_depth_max gauge\ntarnwick_event_queue_depth_max 9\n"},
      {"tarnwick_rule_edits_total{result=\"accepted\"} 1\ntarnwick_rule_edits_total{result=\"refused\"} 1\n"},
      {"# TYPE tarnwick_lines_cut_total counter\ntarnwick_lines_cut_total 6\n"},
      {"# TYPE tarnwick_landlock_abi gauge\ntarnwick_landlock_abi 7\n"},
      {"# TYPE tarnwick_no_new_privs gauge\ntarnwick_no_new_privs 1\n"},
      {"tarnwick_capabilities_info{kept=\"cap_chown,cap_fowner\"} 1\n"},
      {"tarnwick_control_connections_closed_total{reason=\"deadline\"} 3\n"
       "tarnwick_control_connections_closed_total{reason=\"room\"} 5\n"},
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
  EXPECT_EQ(type, 48u);
  EXPECT_EQ(text.back(), '\n');
  // An inode is a label of the info metric, never a value of its own; the
  // fetch window's drops are a reason of the dropped records.
  EXPECT_EQ(text.find("tarnwick_followed_file_inode"), std::string::npos);
  EXPECT_EQ(text.find("tarnwick_outside_fetch_window_total"), std::string::npos);
}

// No file open yet, no delivery yet: the two values that have none.
TEST(Counters, PrometheusTextBeforeAnyFileOrDelivery) {
  CountersSnapshot s = Sample();
  s.FollowedInode = 0;
  s.LastDelivery = utils::Time{};
  const std::string text = PrometheusText(s);
  EXPECT_NE(text.find("tarnwick_followed_file_info{path=\"/var/log/a\\\"b.log\",inode=\"\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntarnwick_last_delivery_timestamp_seconds 0\n"), std::string::npos) << text;
  EXPECT_NE(StatsJSON(s).find(R"("lastDeliveryTime":"",)"), std::string::npos);
}

// The process's own figures, read from /proc/self the way Prometheus's
// client libraries read them.
TEST(Counters, ProcessFiguresOfThisProcess) {
  std::vector<char> touched(8 << 20, 1);  // resident: written pages
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t before = Counters().Take(0, 0, 0).ProcessOpenFDs;
  ::close(fd);
  const CountersSnapshot s = Counters().Take(0, 0, 0);
  EXPECT_EQ(before, s.ProcessOpenFDs + 1);
  EXPECT_GT(s.ProcessOpenFDs, 2u);  // at least the three standard ones
  EXPECT_GE(s.ProcessMaxFDs, s.ProcessOpenFDs);
  EXPECT_GE(s.ProcessResidentBytes, touched.size());
  EXPECT_GE(s.ProcessCPUSeconds, 0.0);
  // This process started before now and after the machine did.
  const double now = static_cast<double>(utils::Now().sec) + 1;
  EXPECT_LE(s.ProcessStartTimeSeconds, now);
  EXPECT_GT(s.ProcessStartTimeSeconds, now - 24 * 3600.0 * 365);
  EXPECT_GT(s.ProcessStartTimeSeconds, 0);
}

TEST(Counters, LastExchangeAndDeliveryTime) {
  Counters c;
  EXPECT_EQ(c.Take(0, 0, 0).LastExchangeOutcome, LastExchange::kNone);
  EXPECT_TRUE(c.Take(0, 0, 0).LastDelivery.IsZero());
  const utils::Time before = utils::Now();
  c.NoteExchange(LastExchange::kOK);
  const CountersSnapshot ok = c.Take(0, 0, 0);
  EXPECT_EQ(ok.LastExchangeOutcome, LastExchange::kOK);
  EXPECT_FALSE(ok.LastDelivery < before);
  c.NoteExchange(LastExchange::kRefused, "status 503");
  const CountersSnapshot refused = c.Take(0, 0, 0);
  EXPECT_EQ(refused.LastExchangeOutcome, LastExchange::kRefused);
  EXPECT_EQ(refused.LastExchangeDetail, "status 503");
  EXPECT_EQ(refused.LastDelivery, ok.LastDelivery);  // a refusal keeps the last success
}

TEST(Counters, HealthOfEachState) {
  struct Case {
    const char* name;
    uint64_t inode;
    LastExchange last;
    const char* detail;
    bool healthy;
    const char* reason;
  };
  const Case cases[] = {
      {"nothing sent yet", 5, LastExchange::kNone, "", true, "ok: following /f.log; nothing sent to the agent yet\n"},
      {"accepted", 5, LastExchange::kOK, "", true,
       "ok: following /f.log; the agent accepted the last report at 2023-11-14T22:15:00.125Z\n"},
      {"no file", 0, LastExchange::kOK, "", false, "unhealthy: waiting for /f.log to appear\n"},
      {"refused", 5, LastExchange::kRefused, "status 503", false,
       "unhealthy: the agent refused the last report (status 503)\n"},
      {"no answer", 5, LastExchange::kNoAnswer, "connection reset", false,
       "unhealthy: the last report got no answer from the agent (connection reset)\n"},
      {"both, one line", 0, LastExchange::kNoDial, "dial\nunix /a.sock: refused", false,
       "unhealthy: waiting for /f.log to appear; the agent's socket cannot be reached (dial unix /a.sock: "
       "refused)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountersSnapshot s;
    s.FollowedPath = "/f.log";
    s.FollowedInode = c.inode;
    s.LastExchangeOutcome = c.last;
    s.LastExchangeDetail = c.detail;
    s.LastDelivery = utils::Time{1'700'000'100, 125'000'000, 0};
    const Health h = HealthOf(s);
    EXPECT_EQ(h.Healthy, c.healthy);
    EXPECT_EQ(h.Reason, c.reason);
  }
  CountersSnapshot no_rsyslog;
  no_rsyslog.FollowedPath = "/f.log";
  no_rsyslog.DropInDirectoriesMissing = 1;
  EXPECT_EQ(HealthOf(no_rsyslog).Reason,
            "unhealthy: waiting for /f.log to appear (a drop-in directory is missing: is rsyslog installed?)\n");
}

}  // namespace
}  // namespace twk::model
