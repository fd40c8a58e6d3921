// The counters object and its two renderings. The whole-process check of
// every counter against known traffic is tests/e2e/stats_test.cpp.
#include "src/model/counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace twk::model {
namespace {

// OwnedCounter sums what it is given, while OwnedGauge keeps two figures: the last value set and
// the largest one seen. Add with no argument counts one, so 1 + 41 gives 42.
TEST(Counters, OwnedCountersAddAndGaugesKeepTheirMost) {
  OwnedCounter c;
  c.Add();
  c.Add(41);
  EXPECT_EQ(c.Get(), 42u);
  OwnedGauge g;
  // The largest value comes second and a smaller one comes last, so a gauge that reported its last
  // value as its most, or its most as its level, would fail: after 3, 7, 2, 5 the level is 5 and
  // the most is 7.
  for (uint64_t v : {3, 7, 2, 5}) g.Set(v);
  EXPECT_EQ(g.Now(), 5u);
  EXPECT_EQ(g.Max(), 7u);
}

// Four threads add to one counter at the same time, 10000 times each, so an add that was a
// separate load and store would come out below 40000.
TEST(Counters, SharedCountersLoseNoAdd) {
  SharedCounter c;
  {
    // The threads live in an inner block because std::jthread joins in its destructor. When the
    // block ends all four have finished, so the Get below it reads a settled total and needs no
    // other synchronisation.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) c.Add();
      });
  }
  EXPECT_EQ(c.Get(), 40000u);
}

// SelectedSlot hands out a pointer that callers may keep and add through without looking the
// origin up again. That works only while a slot neither moves nor is replaced, so the same name
// must give the same address however many origins come later.
TEST(Counters, OneSlotPerOriginForTheObjectsLife) {
  Counters c("1.2.3");
  OwnedCounter* a = c.SelectedSlot("a");
  OwnedCounter* b = c.SelectedSlot("b");
  // A hundred more origins make the container behind the slots grow. If growth moved the entries,
  // pointer a would no longer be what SelectedSlot("a") returns, and adds through it would go
  // astray.
  for (int i = 0; i < 100; ++i) c.SelectedSlot("filler-" + std::to_string(i));
  EXPECT_EQ(c.SelectedSlot("a"), a);
  EXPECT_NE(a, b);
  // The adds go through the pointers taken before the fillers, and the snapshot must show them
  // under their origins' names.
  a->Add(3);
  b->Add();
  // Take is given what the counters object does not hold itself: the event queue's depth, the most
  // it has held, and its capacity, in that order.
  CountersSnapshot s = c.Take(0, 0, 100);
  EXPECT_EQ(s.SelectedByOrigin.at("a"), 3u);
  EXPECT_EQ(s.SelectedByOrigin.at("b"), 1u);
  // RecordsSelected is the sum over the origins: 3 for a, 1 for b, and nothing from the hundred
  // fillers, which were given slots but never added to.
  EXPECT_EQ(s.RecordsSelected(), 4u);
  // The temporary and c are alive at the same moment, so their ids must differ although both are
  // objects of one class in one process.
  EXPECT_NE(Counters().Id(), c.Id());
}

// UnreadBytes is worked out when the snapshot is taken, from the size of the file now at the path
// and from what the reader has noted about the file it holds open. The test moves one of these at
// a time: the offset, then the inode, then the file itself.
TEST(Counters, UnreadBytesOfTheFileAtThePath) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // directory, which matters because the test deletes it at the end.
  const std::string dir = testing::TempDir() + "/counters-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/followed.log";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The stat
  // below and the size that Take finds therefore see all 100 bytes.
  std::ofstream(path) << std::string(100, 'x');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  Counters c;
  c.SetFollowedPath(path);
  // The inode noted here is the one stat found at the path, so the offset that follows counts as a
  // position in that very file.
  c.Reading.Opened(st.st_ino);
  // The first argument is added to the bytes read and the second is the offset reached in the open
  // file. With 60 of 100 bytes behind the reader, 40 are unread.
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
  // The path still holds the file with inode st_ino, but the reader now claims to have st_ino + 1
  // open. How far it got in its own file says nothing about the one at the path, so the whole size
  // of 100 counts as unread.
  EXPECT_EQ(c.Take(0, 0, 0).UnreadBytes, 100u);
  // Starting the same file over is what the truncation count records, so one call raises it from 0
  // to 1.
  c.Reading.ReadFromStart();
  EXPECT_EQ(c.Take(0, 0, 0).Truncations, 1u);
  std::filesystem::remove_all(dir);
  // The path is still set but nothing is there any more. Take must report a size of 0 instead of
  // failing or repeating the 100 it found earlier.
  EXPECT_EQ(c.Take(0, 0, 0).FollowedSize, 0u);
}

// Each counter the tasks write lands in its own field of the reading: every
// one is given a different count, so a counter read into another's field
// shows.
TEST(Counters, TakeReadsEachCounterIntoItsOwnField) {
  // One row ties a way of writing a counter to the snapshot field where the value must turn up.
  // The lambdas capture nothing, so they convert to plain function pointers, and the pointer to
  // member lets one loop check fields of one type by position in the table.
  struct Case {
    const char* name;
    void (*add)(Counters&, uint64_t);
    uint64_t CountersSnapshot::*field;
  };
  // The row order carries meaning: the loops number the rows from 100, so the 31 rows get 100 to
  // 130. The offset row has to stay after the bytes read row, because Reading.Read moves the
  // offset too and the later store must be the last word. A new plain counter needs one row here
  // and no change to the loops.
  const Case cases[] = {
      {"lines read", [](Counters& c, uint64_t n) { c.Reading.LinesRead.Add(n); }, &CountersSnapshot::LinesRead},
      {"bytes read", [](Counters& c, uint64_t n) { c.Reading.Read(n, 0); }, &CountersSnapshot::BytesRead},
      {"header failures", [](Counters& c, uint64_t n) { c.Reading.HeaderFailures.Add(n); },
       &CountersSnapshot::HeaderFailures},
      {"structured data failures", [](Counters& c, uint64_t n) { c.Reading.StructuredDataFailures.Add(n); },
       &CountersSnapshot::StructuredDataFailures},
      {"outside fetch window", [](Counters& c, uint64_t n) { c.Reading.OutsideFetchWindow.Add(n); },
       &CountersSnapshot::OutsideFetchWindow},
      {"truncations", [](Counters& c, uint64_t n) { c.Reading.Truncations.Add(n); }, &CountersSnapshot::Truncations},
      {"replacements", [](Counters& c, uint64_t n) { c.Reading.Replacements.Add(n); }, &CountersSnapshot::Replacements},
      {"lines cut", [](Counters& c, uint64_t n) { c.Reading.LinesCut.Add(n); }, &CountersSnapshot::LinesCut},
      {"no rule", [](Counters& c, uint64_t n) { c.Reading.NoRule.Add(n); }, &CountersSnapshot::RecordsDroppedNoRule},
      {"inode", [](Counters& c, uint64_t n) { c.Reading.Inode.store(n); }, &CountersSnapshot::FollowedInode},
      {"offset", [](Counters& c, uint64_t n) { c.Reading.Offset.store(n); }, &CountersSnapshot::ReadOffset},
      {"folded", [](Counters& c, uint64_t n) { c.Delivery.RecordsFolded.Add(n); }, &CountersSnapshot::RecordsFolded},
      {"folding entries", [](Counters& c, uint64_t n) { c.Delivery.FoldingEntries.Set(n); },
       &CountersSnapshot::FoldingEntries},
      {"requests", [](Counters& c, uint64_t n) { c.Delivery.RequestsSent.Add(n); }, &CountersSnapshot::RequestsSent},
      {"answers 200", [](Counters& c, uint64_t n) { c.Delivery.Answers200.Add(n); }, &CountersSnapshot::Answers200},
      {"answers other", [](Counters& c, uint64_t n) { c.Delivery.AnswersOther.Add(n); },
       &CountersSnapshot::AnswersOther},
      {"exchange failures", [](Counters& c, uint64_t n) { c.Delivery.ExchangeFailures.Add(n); },
       &CountersSnapshot::ExchangeFailures},
      {"dial failures", [](Counters& c, uint64_t n) { c.Delivery.DialFailures.Add(n); },
       &CountersSnapshot::DialFailures},
      {"sent again", [](Counters& c, uint64_t n) { c.Delivery.ReportsSentAgain.Add(n); },
       &CountersSnapshot::ReportsSentAgain},
      {"status file writes", [](Counters& c, uint64_t n) { c.Delivery.StatusFileWrites.Add(n); },
       &CountersSnapshot::StatusFileWrites},
      {"delivered", [](Counters& c, uint64_t n) { c.Delivery.RecordsDelivered.Add(n); },
       &CountersSnapshot::RecordsDelivered},
      {"dropped refused", [](Counters& c, uint64_t n) { c.Delivery.RecordsDroppedRefused.Add(n); },
       &CountersSnapshot::RecordsDroppedRefused},
      {"dropped unencodable", [](Counters& c, uint64_t n) { c.Delivery.RecordsDroppedUnencodable.Add(n); },
       &CountersSnapshot::RecordsDroppedUnencodable},
      {"dropped no answer", [](Counters& c, uint64_t n) { c.Delivery.RecordsDroppedNoAnswer.Add(n); },
       &CountersSnapshot::RecordsDroppedNoAnswer},
      {"reloads accepted", [](Counters& c, uint64_t n) { c.Control.ReloadsAccepted.Add(n); },
       &CountersSnapshot::ReloadsAccepted},
      {"reloads refused", [](Counters& c, uint64_t n) { c.Control.ReloadsRefused.Add(n); },
       &CountersSnapshot::ReloadsRefused},
      {"rule edits accepted", [](Counters& c, uint64_t n) { c.Control.RuleEditsAccepted.Add(n); },
       &CountersSnapshot::RuleEditsAccepted},
      {"rule edits refused", [](Counters& c, uint64_t n) { c.Control.RuleEditsRefused.Add(n); },
       &CountersSnapshot::RuleEditsRefused},
      {"timed out", [](Counters& c, uint64_t n) { c.Control.ConnectionsTimedOut.Add(n); },
       &CountersSnapshot::ControlConnectionsTimedOut},
      {"evicted", [](Counters& c, uint64_t n) { c.Control.ConnectionsEvicted.Add(n); },
       &CountersSnapshot::ControlConnectionsEvicted},
      {"generation", [](Counters& c, uint64_t n) { c.Control.ConfigGeneration.Add(n); },
       &CountersSnapshot::ConfigGeneration},
  };
  // The object starts with all its counts at 0, the configuration generation included: the last
  // row adds 130 to it and expects to read exactly 130.
  Counters c;
  uint64_t n = 100;
  // After this loop n is 131, and the setters below go on from there, so the values that are no
  // rows of the table are distinct from the rows' values as well.
  for (const Case& k : cases) k.add(c, n++);
  // The folding row set the gauge to 112. Setting it to 1 afterwards separates the two fields fed
  // by that one gauge: the level must read 1 and its most 112.
  c.Delivery.FoldingEntries.Set(1);  // the level falls; its most stays
  c.SetDropInDirectoriesMissing(n++);
  // Both byte counts come from n without changing it, 132 for the bytes caught up and 133 for
  // those not found; the line below then moves n past both. A swap of the two neighbouring
  // arguments would show in the checks.
  c.SetPositionStart(true, "resumed", n, n + 1);
  n += 2;
  c.NotePositionSaved(n++, utils::Time{1'700'000'000, 0, 0});

  // The three queue figures are 135, 136 and 137. n is left as it is here, so that value can be
  // compared with the depth only if the checks below arrive at 135 again.
  const CountersSnapshot s = c.Take(n, n + 1, n + 2);
  // The checks replay the numbering from the start, so they must take a number for each value in
  // the same order as the writes did. A setter added above needs its check at the same place
  // below.
  n = 100;
  for (const Case& k : cases) {
    const uint64_t want = n++;
    // The folding gauge is the one row whose field does not hold the row's number any more, since
    // its level was lowered after the loop. Its number is looked for in the most instead, and n
    // has already been advanced, so the rows after it stay in step.
    if (k.field == &CountersSnapshot::FoldingEntries) {
      EXPECT_EQ(s.FoldingEntries, 1u);
      EXPECT_EQ(s.FoldingEntriesMax, want);
      continue;
    }
    // The member access k.field binds tighter than the .* operator, so this reads the field that
    // k.field points to out of s.
    EXPECT_EQ(s.*k.field, want) << k.name;
  }
  // The loop leaves n at 131, the value the drop-in count was given. EXPECT_EQ evaluates its
  // arguments once, so the n++ in these checks steps exactly one number at a time.
  EXPECT_EQ(s.DropInDirectoriesMissing, n++);
  EXPECT_TRUE(s.PositionResumed);
  EXPECT_EQ(s.PositionStart, "resumed");
  EXPECT_EQ(s.PositionCaughtUpBytes, n++);
  EXPECT_EQ(s.PositionBytesNotFound, n++);
  EXPECT_EQ(s.PositionOffset, n++);
  // The parentheses around the braced time are needed: the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(s.PositionSavedTime, (utils::Time{1'700'000'000, 0, 0}));
  // By now n is back at 135, the depth that was passed to Take, and the most and the capacity
  // follow as 136 and 137.
  EXPECT_EQ(s.EventQueueDepth, n);
  EXPECT_EQ(s.EventQueueDepthMax, n + 1);
  EXPECT_EQ(s.EventQueueCapacity, n + 2);
}

// A filled-in snapshot shared by the tests of the two renderings. It is built by hand instead of
// by Take, so the expected texts depend on neither the clock nor the file system nor the running
// process. A change to a value here has to be carried into the expected texts below.
CountersSnapshot Sample() {
  CountersSnapshot s;
  s.Version = "1.0.7";
  // The second member is nanoseconds: 250'000'000 of them show as .25 in the JSON time, which
  // drops trailing zeros, and as .250 in the Prometheus value, which has three decimals.
  s.StartTime = utils::Time{1'700'000'000, 250'000'000, 0};
  s.UptimeSeconds = 12.5;
  s.ConfigGeneration = 3;
  s.LinesRead = 20;
  s.BytesRead = 2048;
  s.HeaderFailures = 2;
  s.StructuredDataFailures = 1;
  s.OutsideFetchWindow = 4;
  // The second origin id holds a quote, a backslash and a newline, the three characters that have
  // to be escaped both in a JSON string and in a Prometheus label value. The two counts add up to
  // the 7 that the JSON answer gives as recordsSelected.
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
  // The quote in the path puts the escaping of this text to the test too, apart from that of the
  // origin ids.
  s.FollowedPath = "/var/log/a\"b.log";
  s.FollowedInode = 77;
  s.FollowedSize = 300;
  s.ReadOffset = 280;
  // Nothing works this out in a snapshot built by hand, so it is set to agree with the two fields
  // above: 300 - 280 = 20.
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
  // The two renderings show this flag as the number 1. NoNewPrivs above is written as true in the
  // JSON answer and becomes 1 only in the Prometheus text.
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
  // A new object must not claim any confinement, so a process that never gets as far as
  // SetConfinement reports ABI 0, no flag and an empty list.
  Counters c;
  CountersSnapshot before = c.Take(0, 0, 100);
  EXPECT_EQ(before.LandlockABI, 0u);
  EXPECT_FALSE(before.NoNewPrivs);
  EXPECT_EQ(before.CapabilitiesKept, "");
  // The values differ from the defaults in all three places, so an argument that was not kept
  // would show in the second snapshot.
  c.SetConfinement(6, true, "cap_dac_read_search");
  CountersSnapshot after = c.Take(0, 0, 100);
  EXPECT_EQ(after.LandlockABI, 6u);
  EXPECT_TRUE(after.NoNewPrivs);
  EXPECT_EQ(after.CapabilitiesKept, "cap_dac_read_search");
}

// The answer is compared as one whole string, which pins the order of the keys, the number format
// and the escaping along with the values. The total recordsSelected is not a field of the sample
// but the sum of its origins, 6 + 1 = 7.
TEST(Counters, StatsJSONHasEveryCounterInLowerCamel) {
  // Fractional numbers carry three decimals (12.5 becomes 12.500), while times are quoted RFC 3339
  // texts in UTC with only the decimals they need. The closing newline is part of the answer; it
  // is written in an ordinary literal because a raw one would hold a backslash and an n.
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

// Looks for chosen pieces of the exposition and then checks rules that hold for the text as a
// whole. The byte-for-byte comparison is in the next test; a failure here names the piece that is
// missing.
TEST(Counters, PrometheusTextFamiliesAndEscapes) {
  const std::string text = PrometheusText(Sample());
  struct Case {
    const char* line;
  };
  // A piece that spans several lines also pins that those lines stand next to each other and in
  // that order, for example a TYPE line directly before its sample, or the reasons of the dropped
  // records one after another.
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
  // HELP and TYPE lines are counted apart, so that a family that lost one of the two makes the
  // counts differ.
  size_t help = 0, type = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) ++help;
    if (line.rfind("# TYPE ", 0) != 0) continue;
    ++type;
    // In a TYPE line the metric name is followed by a space and the type, so the space after
    // _total makes this match the end of the name and not a _total in its middle.
    const bool total = line.find("_total ") != std::string::npos;
    // The size is tested first because it is unsigned: for a line shorter than 8 characters,
    // size() - 8 would wrap round to a huge position and substr would throw.
    const bool counter = line.size() > 8 && line.substr(line.size() - 8) == " counter";
    EXPECT_EQ(total, counter) << line;
  }
  EXPECT_EQ(help, type);
  // The number of families in the whole text. It has to be changed together with the table of
  // counters whenever a family is added or removed.
  EXPECT_EQ(type, 48u);
  // The Prometheus text format wants the last line ended by a newline as well.
  EXPECT_EQ(text.back(), '\n');
  // An inode is a label of the info metric, never a value of its own; the
  // fetch window's drops are a reason of the dropped records.
  EXPECT_EQ(text.find("tarnwick_followed_file_inode"), std::string::npos);
  // The 4 records outside the window must be found once only, under reason="outside_fetch_window"
  // of the dropped records; a family of their own would count them a second time.
  EXPECT_EQ(text.find("tarnwick_outside_fetch_window_total"), std::string::npos);
}

// The whole exposition of a known snapshot, byte for byte: families in
// order, each with its HELP and TYPE, samples with their labels.
TEST(Counters, PrometheusTextWholeForAKnownSnapshot) {
  // The raw literal has the delimiter txt, so quotes, backslashes and brackets in the text stand
  // as they are: the \n in the second origin id is a backslash and an n, as the escaped label has
  // it. Rewording a HELP text means changing it here too. The labels of the dropped records gather
  // five separate fields of the sample, which gives 3, 1, 2, 4 and 9.
  EXPECT_EQ(PrometheusText(Sample()), R"txt(# HELP tarnwick_build_info The plugin's version, as a label; always 1.
# TYPE tarnwick_build_info gauge
tarnwick_build_info{version="1.0.7"} 1
# HELP tarnwick_start_time_seconds When the run started, in seconds since the Unix epoch.
# TYPE tarnwick_start_time_seconds gauge
tarnwick_start_time_seconds 1700000000.250
# HELP tarnwick_uptime_seconds Seconds since the run started.
# TYPE tarnwick_uptime_seconds gauge
tarnwick_uptime_seconds 12.500
# HELP tarnwick_config_generation Configurations in force so far: 1 at start, one more for every reload or rule edit that took effect.
# TYPE tarnwick_config_generation gauge
tarnwick_config_generation 3
# HELP tarnwick_lines_read_total Lines read from the followed file.
# TYPE tarnwick_lines_read_total counter
tarnwick_lines_read_total 20
# HELP tarnwick_read_bytes_total Bytes read from the followed file.
# TYPE tarnwick_read_bytes_total counter
tarnwick_read_bytes_total 2048
# HELP tarnwick_header_failures_total Lines whose RFC 5424 header could not be read.
# TYPE tarnwick_header_failures_total counter
tarnwick_header_failures_total 2
# HELP tarnwick_structured_data_failures_total Records whose structured data could not be read (matched with an empty message).
# TYPE tarnwick_structured_data_failures_total counter
tarnwick_structured_data_failures_total 1
# HELP tarnwick_records_selected_total Records a rule selected, by the rule's origin id.
# TYPE tarnwick_records_selected_total counter
tarnwick_records_selected_total{origin_id="alpha"} 6
tarnwick_records_selected_total{origin_id="we\"ird\\id\n"} 1
# HELP tarnwick_records_folded_total Records counted into another as duplications.
# TYPE tarnwick_records_folded_total counter
tarnwick_records_folded_total 5
# HELP tarnwick_folding_entries Entries waiting in the folding table.
# TYPE tarnwick_folding_entries gauge
tarnwick_folding_entries 2
# HELP tarnwick_folding_entries_max The most entries the folding table has held.
# TYPE tarnwick_folding_entries_max gauge
tarnwick_folding_entries_max 3
# HELP tarnwick_event_queue_depth Records waiting on the event queue.
# TYPE tarnwick_event_queue_depth gauge
tarnwick_event_queue_depth 1
# HELP tarnwick_event_queue_depth_max The most records the event queue has held.
# TYPE tarnwick_event_queue_depth_max gauge
tarnwick_event_queue_depth_max 9
# HELP tarnwick_event_queue_capacity Records the event queue holds before reading waits.
# TYPE tarnwick_event_queue_capacity gauge
tarnwick_event_queue_capacity 100
# HELP tarnwick_agent_requests_total Requests sent to the agent.
# TYPE tarnwick_agent_requests_total counter
tarnwick_agent_requests_total 4
# HELP tarnwick_agent_answers_total Answers of the agent, by status: 200 or other.
# TYPE tarnwick_agent_answers_total counter
tarnwick_agent_answers_total{status="200"} 2
tarnwick_agent_answers_total{status="other"} 1
# HELP tarnwick_agent_exchange_failures_total Requests that got no answer: the exchange with the agent failed.
# TYPE tarnwick_agent_exchange_failures_total counter
tarnwick_agent_exchange_failures_total 1
# HELP tarnwick_agent_dial_failures_total Failed attempts to connect to the agent's socket.
# TYPE tarnwick_agent_dial_failures_total counter
tarnwick_agent_dial_failures_total 1
# HELP tarnwick_agent_reports_sent_again_total Reports sent to the agent again: the exchange got no answer, or the agent answered 503 or 429.
# TYPE tarnwick_agent_reports_sent_again_total counter
tarnwick_agent_reports_sent_again_total 4
# HELP tarnwick_status_file_writes_total Writes of the status file after accepted deliveries.
# TYPE tarnwick_status_file_writes_total counter
tarnwick_status_file_writes_total 2
# HELP tarnwick_followed_file_info The followed path and the inode of the file being read (empty while none is open), as labels; always 1.
# TYPE tarnwick_followed_file_info gauge
tarnwick_followed_file_info{path="/var/log/a\"b.log",inode="77"} 1
# HELP tarnwick_followed_file_size_bytes Size of the file now at the followed path.
# TYPE tarnwick_followed_file_size_bytes gauge
tarnwick_followed_file_size_bytes 300
# HELP tarnwick_followed_file_read_offset_bytes Bytes read from the open file.
# TYPE tarnwick_followed_file_read_offset_bytes gauge
tarnwick_followed_file_read_offset_bytes 280
# HELP tarnwick_followed_file_unread_bytes Bytes at the followed path not read yet.
# TYPE tarnwick_followed_file_unread_bytes gauge
tarnwick_followed_file_unread_bytes 20
# HELP tarnwick_file_truncations_total Times the followed file was read again from its start.
# TYPE tarnwick_file_truncations_total counter
tarnwick_file_truncations_total 1
# HELP tarnwick_file_replacements_total Times another file took the followed path.
# TYPE tarnwick_file_replacements_total counter
tarnwick_file_replacements_total 1
# HELP tarnwick_lines_cut_total Lines longer than the bytes the parser reads, delivered cut to them; the rest was skipped.
# TYPE tarnwick_lines_cut_total counter
tarnwick_lines_cut_total 6
# HELP tarnwick_reloads_total Reload requests, by result.
# TYPE tarnwick_reloads_total counter
tarnwick_reloads_total{result="accepted"} 1
tarnwick_reloads_total{result="refused"} 1
# HELP tarnwick_rule_edits_total Add-rule and delete-rule requests, by result.
# TYPE tarnwick_rule_edits_total counter
tarnwick_rule_edits_total{result="accepted"} 1
tarnwick_rule_edits_total{result="refused"} 1
# HELP tarnwick_control_connections_closed_total Control connections closed unanswered, by reason: no whole request by the deadline, or room for a newer one.
# TYPE tarnwick_control_connections_closed_total counter
tarnwick_control_connections_closed_total{reason="deadline"} 3
tarnwick_control_connections_closed_total{reason="room"} 5
# HELP tarnwick_landlock_abi The Landlock ABI of the ruleset in force; 0 when none is.
# TYPE tarnwick_landlock_abi gauge
tarnwick_landlock_abi 7
# HELP tarnwick_no_new_privs 1 when no_new_privs is set: nothing executed can gain privileges.
# TYPE tarnwick_no_new_privs gauge
tarnwick_no_new_privs 1
# HELP tarnwick_capabilities_info The capabilities the plugin kept after start-up, as a label (empty for none); always 1.
# TYPE tarnwick_capabilities_info gauge
tarnwick_capabilities_info{kept="cap_chown,cap_fowner"} 1
# HELP tarnwick_records_delivered_total Records in reports the agent accepted (answered 200); a folded report counts 1 + its duplications.
# TYPE tarnwick_records_delivered_total counter
tarnwick_records_delivered_total 8
# HELP tarnwick_records_dropped_total Records this run will not get to the agent, by reason: the agent refused the report (answered other than 200, 503 and 429), no JSON form, the report was given up without an answer (after its last attempt, or once the run was cancelled), too old for the fetch window of a rule that would have selected it, or no rule selects it.
# TYPE tarnwick_records_dropped_total counter
tarnwick_records_dropped_total{reason="refused_answer"} 3
tarnwick_records_dropped_total{reason="unencodable"} 1
tarnwick_records_dropped_total{reason="no_answer"} 2
tarnwick_records_dropped_total{reason="outside_fetch_window"} 4
tarnwick_records_dropped_total{reason="no_rule"} 9
# HELP tarnwick_last_delivery_timestamp_seconds When the agent last accepted a report, in seconds since the Unix epoch; 0 before the first.
# TYPE tarnwick_last_delivery_timestamp_seconds gauge
tarnwick_last_delivery_timestamp_seconds 1700000100.125
# HELP tarnwick_drop_in_directories_missing Drop-in directories (rsyslog.d, logrotate.d) the set-up found missing at start: nothing was installed.
# TYPE tarnwick_drop_in_directories_missing gauge
tarnwick_drop_in_directories_missing 1
# HELP tarnwick_position_offset_bytes The read position last saved: bytes of its file whose lines are done.
# TYPE tarnwick_position_offset_bytes gauge
tarnwick_position_offset_bytes 4096
# HELP tarnwick_position_saved_timestamp_seconds When the read position was last saved, in seconds since the Unix epoch; 0 before the first.
# TYPE tarnwick_position_saved_timestamp_seconds gauge
tarnwick_position_saved_timestamp_seconds 1700000050.500
# HELP tarnwick_position_resumed 1 when this start went on from the saved read position, else 0; the label says how it started.
# TYPE tarnwick_position_resumed gauge
tarnwick_position_resumed{start="caught up from rotated copy"} 1
# HELP tarnwick_position_caught_up_bytes Bytes this start read from the rotated copy of the followed file before the file itself.
# TYPE tarnwick_position_caught_up_bytes gauge
tarnwick_position_caught_up_bytes 512
# HELP tarnwick_position_bytes_not_found Bytes past the saved read position that this start found neither in the file nor in its rotated copy.
# TYPE tarnwick_position_bytes_not_found gauge
tarnwick_position_bytes_not_found 0
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 0.250
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 4096000
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 11
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
process_max_fds 1024
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1699999999.500
)txt");
}

// A snapshot of nothing at all: zero counts, zero times, empty texts and no
// origin. The comment lines are those of any snapshot; the samples are
// compared whole.
TEST(Counters, BothAnswersOfAnEmptySnapshot) {
  // No field is set, so what is compared below are the snapshot's own defaults and how each
  // rendering writes a value that is not there.
  const CountersSnapshot s;
  // Zero times are written in two ways. The start time is printed as the date it stands for, in
  // year 1, while the last delivery and the saved position become empty strings, since those
  // events may not have happened yet. With no origins the breakdown is an empty object and its sum
  // is 0.
  EXPECT_EQ(StatsJSON(s),
            R"({"version":"","startTime":"0001-01-01T00:00:00Z","uptimeSeconds":0.000,"configGeneration":0,)"
            R"("linesRead":0,"bytesRead":0,"headerFailures":0,"structuredDataFailures":0,"outsideFetchWindow":0,)"
            R"("recordsSelected":0,"recordsSelectedByOrigin":{},"recordsFolded":0,"foldingEntries":0,)"
            R"("foldingEntriesMax":0,"eventQueueDepth":0,"eventQueueDepthMax":0,"eventQueueCapacity":0,)"
            R"("requestsSent":0,"answers200":0,"answersOther":0,"exchangeFailures":0,"dialFailures":0,)"
            R"("reportsSentAgain":0,"statusFileWrites":0,"followedPath":"","followedInode":0,"followedSize":0,)"
            R"("readOffset":0,"unreadBytes":0,"truncations":0,"replacements":0,"linesCut":0,"reloadsAccepted":0,)"
            R"("reloadsRefused":0,"ruleEditsAccepted":0,"ruleEditsRefused":0,"controlConnectionsTimedOut":0,)"
            R"("controlConnectionsEvicted":0,"landlockAbi":0,"noNewPrivs":false,"capabilitiesKept":"",)"
            R"("recordsDelivered":0,"recordsDroppedRefused":0,"recordsDroppedUnencodable":0,)"
            R"("recordsDroppedNoAnswer":0,"recordsDroppedNoRule":0,"lastDeliveryTime":"",)"
            R"("dropInDirectoriesMissing":0,"positionOffset":0,"positionSavedTime":"","positionResumed":0,)"
            R"("positionStart":"","positionCaughtUpBytes":0,"positionBytesNotFound":0,"processCpuSeconds":0.000,)"
            R"("processResidentMemoryBytes":0,"processOpenFds":0,"processMaxFds":0,)"
            R"("processStartTimeSeconds":0.000})"
            "\n");
  std::string samples;
  std::istringstream in(PrometheusText(s));
  // Lines that start with # are left out. getline takes the newline off, so it is put back to make
  // the collected samples comparable with the literal.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#", 0) != 0) samples += line + "\n";
  }
  // The zero time is the start of year 1, 719162 days before the Unix epoch, and 719162 * 86400
  // gives the 62135596800 seconds below zero; the delivery and position times are shown as 0
  // instead. The selected records have no sample, since there is one per origin and there are
  // none. The info metrics stay at 1 with empty labels, and the inode label is empty rather than
  // 0.
  EXPECT_EQ(samples, R"txt(tarnwick_build_info{version=""} 1
tarnwick_start_time_seconds -62135596800.000
tarnwick_uptime_seconds 0.000
tarnwick_config_generation 0
tarnwick_lines_read_total 0
tarnwick_read_bytes_total 0
tarnwick_header_failures_total 0
tarnwick_structured_data_failures_total 0
tarnwick_records_folded_total 0
tarnwick_folding_entries 0
tarnwick_folding_entries_max 0
tarnwick_event_queue_depth 0
tarnwick_event_queue_depth_max 0
tarnwick_event_queue_capacity 0
tarnwick_agent_requests_total 0
tarnwick_agent_answers_total{status="200"} 0
tarnwick_agent_answers_total{status="other"} 0
tarnwick_agent_exchange_failures_total 0
tarnwick_agent_dial_failures_total 0
tarnwick_agent_reports_sent_again_total 0
tarnwick_status_file_writes_total 0
tarnwick_followed_file_info{path="",inode=""} 1
tarnwick_followed_file_size_bytes 0
tarnwick_followed_file_read_offset_bytes 0
tarnwick_followed_file_unread_bytes 0
tarnwick_file_truncations_total 0
tarnwick_file_replacements_total 0
tarnwick_lines_cut_total 0
tarnwick_reloads_total{result="accepted"} 0
tarnwick_reloads_total{result="refused"} 0
tarnwick_rule_edits_total{result="accepted"} 0
tarnwick_rule_edits_total{result="refused"} 0
tarnwick_control_connections_closed_total{reason="deadline"} 0
tarnwick_control_connections_closed_total{reason="room"} 0
tarnwick_landlock_abi 0
tarnwick_no_new_privs 0
tarnwick_capabilities_info{kept=""} 1
tarnwick_records_delivered_total 0
tarnwick_records_dropped_total{reason="refused_answer"} 0
tarnwick_records_dropped_total{reason="unencodable"} 0
tarnwick_records_dropped_total{reason="no_answer"} 0
tarnwick_records_dropped_total{reason="outside_fetch_window"} 0
tarnwick_records_dropped_total{reason="no_rule"} 0
tarnwick_last_delivery_timestamp_seconds 0
tarnwick_drop_in_directories_missing 0
tarnwick_position_offset_bytes 0
tarnwick_position_saved_timestamp_seconds 0
tarnwick_position_resumed{start=""} 0
tarnwick_position_caught_up_bytes 0
tarnwick_position_bytes_not_found 0
process_cpu_seconds_total 0.000
process_resident_memory_bytes 0
process_open_fds 0
process_max_fds 0
process_start_time_seconds 0.000
)txt");
}

// No file open yet, no delivery yet: the two values that have none.
TEST(Counters, PrometheusTextBeforeAnyFileOrDelivery) {
  // Starting from the full sample and clearing two values shows that each falls back on its own,
  // with everything around it still set.
  CountersSnapshot s = Sample();
  // Inode 0 stands for no open file. The metrics text then leaves the label empty but keeps the
  // path, because the path is known before a file appears there.
  s.FollowedInode = 0;
  s.LastDelivery = utils::Time{};
  const std::string text = PrometheusText(s);
  EXPECT_NE(text.find("tarnwick_followed_file_info{path=\"/var/log/a\\\"b.log\",inode=\"\"} 1\n"), std::string::npos)
      << text;
  // The leading newline ties the match to the start of a line, and the trailing one makes sure the
  // value is 0 and not a longer number that begins with 0.
  EXPECT_NE(text.find("\ntarnwick_last_delivery_timestamp_seconds 0\n"), std::string::npos) << text;
  // The JSON answer says the same with an empty string where a time would stand, so the key is
  // present in either state.
  EXPECT_NE(StatsJSON(s).find(R"("lastDeliveryTime":"",)"), std::string::npos);
}

// The process's own figures, read from /proc/self the way Prometheus's
// client libraries read them.
TEST(Counters, ProcessFiguresOfThisProcess) {
  // The vector takes 8 << 20 = 8388608 bytes and writes them all, which makes the kernel back them
  // with real pages. That gives the resident size a lower bound to be checked against.
  std::vector<char> touched(8 << 20, 1);  // resident: written pages
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taken while the extra descriptor is open and compared with the reading after its close, which
  // must be exactly one lower. A descriptor the reading itself needs for looking would count in
  // both and cancel out. Each reading uses a fresh Counters object, since these figures come from
  // the process and not from the object.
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
  // The bound is a year back, 24 * 3600 * 365 = 31536000 seconds. Linux gives the start of a
  // process relative to boot, so a figure to which the boot time had not been added would be far
  // too small and fail here.
  EXPECT_GT(s.ProcessStartTimeSeconds, now - 24 * 3600.0 * 365);
  EXPECT_GT(s.ProcessStartTimeSeconds, 0);
}

// NoteExchange keeps two things of different lifetimes: the outcome and detail of the latest
// exchange, which each call replaces, and the time of the latest success, which only kOK moves.
TEST(Counters, LastExchangeAndDeliveryTime) {
  Counters c;
  EXPECT_EQ(c.Take(0, 0, 0).LastExchangeOutcome, LastExchange::kNone);
  EXPECT_TRUE(c.Take(0, 0, 0).LastDelivery.IsZero());
  // Read before the exchange is noted, so the recorded time can be bounded from below without
  // knowing it exactly.
  const utils::Time before = utils::Now();
  c.NoteExchange(LastExchange::kOK);
  const CountersSnapshot ok = c.Take(0, 0, 0);
  EXPECT_EQ(ok.LastExchangeOutcome, LastExchange::kOK);
  // Written as not earlier than, because the clock may give the same value for both readings.
  EXPECT_FALSE(ok.LastDelivery < before);
  c.NoteExchange(LastExchange::kRefused, "status 503");
  const CountersSnapshot refused = c.Take(0, 0, 0);
  EXPECT_EQ(refused.LastExchangeOutcome, LastExchange::kRefused);
  EXPECT_EQ(refused.LastExchangeDetail, "status 503");
  EXPECT_EQ(refused.LastDelivery, ok.LastDelivery);  // a refusal keeps the last success
}

// HealthOf needs nothing but a snapshot, so each state is set up by filling in fields. The answer
// is healthy when a file is open and the last exchange was accepted or none has taken place yet;
// otherwise the reason names what is wrong, in one line.
TEST(Counters, HealthOfEachState) {
  struct Case {
    const char* name;
    uint64_t inode;
    LastExchange last;
    const char* detail;
    bool healthy;
    const char* reason;
  };
  // The last row has two troubles at once and shows how they are put together: the file first,
  // then the agent, with a semicolon between. Its detail holds a newline, which must come out as a
  // space, or the reason would break into two lines. In the row without a file, the accepted
  // report is not mentioned.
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
    // Set in every row although only the accepted state prints it, so a state that showed the time
    // where it does not belong would fail on the text.
    s.LastDelivery = utils::Time{1'700'000'100, 125'000'000, 0};
    const Health h = HealthOf(s);
    EXPECT_EQ(h.Healthy, c.healthy);
    EXPECT_EQ(h.Reason, c.reason);
  }
  // Here the inode keeps its default of 0, so the file counts as missing. The hint about the
  // drop-in directory is added to that reason because it may explain why no file appears.
  CountersSnapshot no_rsyslog;
  no_rsyslog.FollowedPath = "/f.log";
  no_rsyslog.DropInDirectoriesMissing = 1;
  EXPECT_EQ(HealthOf(no_rsyslog).Reason,
            "unhealthy: waiting for /f.log to appear (a drop-in directory is missing: is rsyslog installed?)\n");
}

// The health answer's reading leaves out what costs a look at the file
// system (the followed file's size, the process's figures from /proc), and
// gives the same answer as the whole reading in every state.
TEST(Counters, HealthReadingLooksAtNoFileAndAnswersAsTheWholeOne) {
  const std::string dir = testing::TempDir() + "/counters-health-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/followed.log";
  std::ofstream(path) << std::string(100, 'x');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  Counters c;
  c.SetFollowedPath(path);
  // The count stays at 1 for the whole test, yet the hint is expected only in the waiting state:
  // once the file is open, the missing directory no longer affects the answer.
  c.SetDropInDirectoriesMissing(1);
  // Takes both readings of the same state, checks that they agree on the health and differ in what
  // they looked up, and returns the reason so that the caller can compare the text. It captures by
  // reference, so each call sees the changes made to c since the last one.
  auto same_answer = [&](const char* state) {
    SCOPED_TRACE(state);
    const CountersSnapshot light = c.TakeForHealth();
    const CountersSnapshot whole = c.Take(0, 0, 0);
    const Health a = HealthOf(light), b = HealthOf(whole);
    EXPECT_EQ(a.Healthy, b.Healthy);
    EXPECT_EQ(a.Reason, b.Reason);
    // The fields that need a look at the file or at /proc stay at their defaults in the light
    // reading. Together with the checks on the whole reading below, this shows that the values
    // could be had and were left out.
    EXPECT_EQ(light.FollowedSize, 0u);
    EXPECT_EQ(light.UnreadBytes, 0u);
    EXPECT_EQ(light.ProcessOpenFDs, 0u);
    EXPECT_EQ(light.ProcessMaxFDs, 0u);
    EXPECT_EQ(light.ProcessResidentBytes, 0u);
    EXPECT_EQ(light.ProcessCPUSeconds, 0.0);
    EXPECT_EQ(light.ProcessStartTimeSeconds, 0.0);
    EXPECT_GT(whole.ProcessOpenFDs, 0u);  // the whole reading has them
    // This holds in the waiting state too: the size is that of the file at the path, whether or
    // not the reader has it open.
    EXPECT_EQ(whole.FollowedSize, 100u);
    return a.Reason;
  };
  // The file exists all along, but nothing has been noted as opened, and the health goes by the
  // open inode. So the state is waiting until Opened is called below.
  EXPECT_EQ(same_answer("waiting"),
            "unhealthy: waiting for " + path + " to appear (a drop-in directory is missing: is rsyslog installed?)\n");
  c.Reading.Opened(st.st_ino);
  EXPECT_EQ(same_answer("following"), "ok: following " + path + "; nothing sent to the agent yet\n");
  c.NoteExchange(LastExchange::kOK);
  // The text goes on with the time of the delivery, which is the current time and cannot be known
  // here, so only the beginning is compared.
  EXPECT_TRUE(
      same_answer("delivered").starts_with("ok: following " + path + "; the agent accepted the last report at "));
  // The refusal replaces the accepted outcome, so the answer turns unhealthy although the file is
  // still open and a delivery has succeeded before.
  c.NoteExchange(LastExchange::kRefused, "status 503");
  EXPECT_EQ(same_answer("refused"), "unhealthy: the agent refused the last report (status 503)\n");
  // Comes after the last call of same_answer, because each call expects the whole reading to find
  // the 100 bytes at the path.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace twk::model
