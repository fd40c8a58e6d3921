// The read position through the real plugin and the reference agent: with
// numbered lines written into the followed file at a few hundred lines a
// second, every line reaches the agent once across clean restarts, kills,
// rotations while the plugin is stopped, an agent that goes away, and an
// agent that fails an exchange. Each case prints the lines written,
// delivered, lost and repeated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

// The facility of a line no rule selects, written after the numbered
// lines: once the plugin has matched it (it counts it as a record no rule
// selects), every line before it has been matched too and its record is in
// the plugin, which the final flush of an interrupt delivers.
constexpr int kEndFacility = 3;

// Folded records leave the table when their joined messages would reach
// this many bytes: about 80 numbered lines, so a stream of 300 lines a
// second makes a few reports a second.
constexpr int kMaxMessageLength = 1000;

// A stream that goes on until the writer is told to stop.
constexpr int64_t kUntilStopped = int64_t{1} << 40;

// Folding mode, or with `flush_interval` seconds, flush mode.
std::string Config(const PluginLayout& l, const std::string& fetch_time, int flush_interval = 0) {
  const std::string fetch = fetch_time.empty() ? "" : R"(, "fetchTime": ")" + fetch_time + "\"";
  return R"({"rSyslogFilePath": ")" + l.syslog_file + R"(", "shutdownTimeout": "20s", "flushInterval": )" +
         std::to_string(flush_interval) + R"(, "maxMessageLength": )" + std::to_string(kMaxMessageLength) +
         R"(,
  "rules": [{"collector": "syslog", "originID": "position",
             "eventDetails": {"facility": )" +
         std::to_string(kNumberedFacility) + R"(, "severity": [)" + std::to_string(kNumberedSeverity) + "]" + fetch +
         "}}]}";
}

// A plugin folder with its configuration and the `service` shim, and the
// reference agent answering 200 (or as `agent_args` say).
class PositionTest : public ::testing::Test {
 protected:
  void SetUpRun(const std::string& fetch_time, const std::vector<std::string>& agent_args = {},
                int flush_interval = 0) {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, Config(l_, fetch_time, flush_interval)));
    agent_ = StartAgentWith(l_.agent_pipe, l_.agent_out, agent_args);
    ASSERT_TRUE(IsSocket(l_.agent_pipe)) << ReadFile(l_.agent_out + ".stderr");
  }

  // Starts the plugin and waits until its run has read a line: the run's
  // start time, from which an empty fetch time selects, is fixed by then,
  // so every numbered line written after this is inside the window. The
  // line is none of the numbered ones, nor a syslog line.
  void StartPluginRun() {
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(Listening(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr) << ReadFile(l_.log);
    ASSERT_TRUE(writer_.AppendOther("a run of the plugin starts here\n"));
    ASSERT_TRUE(WaitLinesRead(l_, 1)) << ReadFile(l_.log).substr(0, 4000);
  }

  // Waits until the run has matched every line written so far. The end
  // line it writes must be the only one in what the run reads.
  void WaitAllMatched() {
    ASSERT_TRUE(writer_.AppendOther(Rfc5424Line(kEndFacility, 6, "end", "end of the numbered lines") + "\n"));
    ASSERT_TRUE(WaitUntil([&] { return StatsCounter(l_, "recordsDroppedNoRule") >= 1; }, seconds(60), milliseconds(20)))
        << ReadFile(l_.log).substr(0, 4000);
  }

  // Ends the run once it has matched every line written so far, with
  // SIGINT; the run must end with exit status 0.
  void FinishRun() {
    WaitAllMatched();
    EndRun();
  }
  void EndRun() {
    ASSERT_TRUE(plugin_.Signal(SIGINT));
    const Exit e = plugin_.Wait(seconds(60));
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
  }

  // Waits until the agent has taken `n` more requests than `since`.
  // The agent's requests so far: one line each, counted without parsing.
  // Parsing the whole output (megabytes of JSON by the end of a stream)
  // every few milliseconds took a core of its own in a sanitizer build and
  // starved the plugin it waits for.
  size_t Requests() { return CountLines(ReadFile(l_.agent_out)); }
  bool WaitRequests(size_t since, size_t n, Clock::duration limit = seconds(60)) {
    return WaitUntil([&] { return Requests() >= since + n; }, limit, milliseconds(20));
  }

  LineTally Tally() { return TallyLines(ReadAgentLines(l_.agent_out), writer_.Written()); }

  // Prints the figures of the case and checks that every line came once.
  void ExpectEveryLineOnce(const std::string& name, const LineTally& t) {
    std::cout << "position " << name << ": " << t.Figures() << std::endl;
    EXPECT_EQ(t.lost, 0) << "lost: " << LineTally::Some(t.lost_lines);
    EXPECT_EQ(t.repeated, 0) << "repeated: " << LineTally::Some(t.repeated_lines) << " (" << t.unattributed
                             << " by duplications alone)";
  }

  TempDir t_{"twk-pos-"};
  PluginLayout l_{t_};
  NumberedWriter writer_{l_.syslog_file};
  Process agent_;
  Process plugin_;
};

// ------------------------------------------------------------ clean stops

enum class Stop { kInterrupt, kTerminate, kShutdownRequest };

struct RestartCase {
  const char* name;
  Stop stop;
  const char* fetch_time;
  // A slow agent makes the stream back up: the stop then finds the event
  // queue full and the follower waiting to put a record.
  std::vector<std::string> agent_args = {};
  int flush_interval = 0;
};
std::ostream& operator<<(std::ostream& o, const RestartCase& c) { return o << c.name; }

class CleanRestart : public PositionTest, public ::testing::WithParamInterface<RestartCase> {};

// The run is stopped mid-stream, lines go on while it is stopped, and the
// next run resumes where the last left off: the lines written while it was
// stopped are reported (their times lie after the first run's start, from
// which the windows are still measured), and none is reported again.
TEST_P(CleanRestart, EveryLineOnce) {
  const RestartCase& c = GetParam();
  SetUpRun(c.fetch_time, c.agent_args, c.flush_interval);
  StartPluginRun();
  EXPECT_EQ(StatsText(l_, "positionStart").value_or("(none)"), "no position file");

  writer_.Start(kUntilStopped);
  ASSERT_TRUE(writer_.WaitWritten(300));
  const bool slow_agent = !c.agent_args.empty();
  if (slow_agent) {
    const int64_t capacity = StatsCounter(l_, "eventQueueCapacity");
    ASSERT_GT(capacity, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return StatsCounter(l_, "eventQueueDepth") >= capacity; }, seconds(60), milliseconds(20)));
  }
  std::cout << "position " << c.name << ": event queue depth at the stop " << StatsCounter(l_, "eventQueueDepth")
            << std::endl;
  switch (c.stop) {
    case Stop::kInterrupt:
      ASSERT_TRUE(plugin_.Signal(SIGINT));
      break;
    case Stop::kTerminate:
      ASSERT_TRUE(plugin_.Signal(SIGTERM));
      break;
    case Stop::kShutdownRequest: {
      const RunResult r = AgentSend(l_, "shutdown");
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      break;
    }
  }
  const Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
  if (slow_agent) {
    // The next run catches up with an agent that answers at once.
    ASSERT_TRUE(agent_.Signal(SIGTERM));
    ASSERT_TRUE(agent_.Wait(seconds(30)).exited);
    agent_ = StartAgentWith(l_.agent_pipe, l_.agent_out, {});
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
  }
  const int64_t at_stop = writer_.Written();
  // A good part of the stream is written while no plugin runs.
  ASSERT_TRUE(writer_.WaitWritten(at_stop + 300));

  StartPluginRun();
  EXPECT_EQ(StatsText(l_, "positionStart").value_or("(none)"), "resumed");
  EXPECT_EQ(StatsCounter(l_, "positionResumed"), 1);
  const RunResult table = RunCommand({AgentBin(), "stats", "--pipe", l_.plugin_pipe}, t_.Path());
  EXPECT_NE(table.out.find("\nposition: resumed at start, offset "), std::string::npos) << table.out << table.err;
  ASSERT_TRUE(writer_.WaitWritten(writer_.Written() + 300));
  writer_.Stop();
  writer_.Join();
  FinishRun();
  ExpectEveryLineOnce(c.name, Tally());
}

INSTANTIATE_TEST_SUITE_P(Position, CleanRestart,
                         ::testing::Values(RestartCase{"InterruptNoFetchTime", Stop::kInterrupt, ""},
                                           RestartCase{"InterruptLongFetchTime", Stop::kInterrupt, "1h"},
                                           RestartCase{"TerminateNoFetchTime", Stop::kTerminate, ""},
                                           RestartCase{"TerminateLongFetchTime", Stop::kTerminate, "1h"},
                                           RestartCase{"ShutdownRequestNoFetchTime", Stop::kShutdownRequest, ""},
                                           RestartCase{"ShutdownRequestLongFetchTime", Stop::kShutdownRequest, "1h"},
                                           RestartCase{
                                               "InterruptBehindSlowAgent", Stop::kInterrupt, "", {"--delay-ms", "500"}},
                                           RestartCase{"InterruptFlushMode", Stop::kInterrupt, "", {}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ kills

struct KillCase {
  const char* name;
  const char* fetch_time;
  int flush_interval = 0;
};
std::ostream& operator<<(std::ostream& o, const KillCase& c) { return o << c.name; }

class KillRestart : public PositionTest, public ::testing::WithParamInterface<KillCase> {};

// SIGKILL at several points of a stream, each followed by a restart. None
// is lost; a line may come again only when it lay past the offset the
// position file held right after the kill (the records in flight), never
// one that was done by then.
TEST_P(KillRestart, NoneLostAndOnlyTheInFlightRepeated) {
  const KillCase& c = GetParam();
  SetUpRun(c.fetch_time, {}, c.flush_interval);
  StartPluginRun();
  writer_.Start(kUntilStopped);

  struct Kill {
    size_t requests_before;  // agent lines written before the kill
    uint64_t offset;         // the position's offset right after it
    bool position = false;   // whether a position file was there
  };
  std::vector<Kill> kills;
  // Where each kill falls: after a few reports of the run; at once, while
  // the run still reads what piled up while no plugin ran; after more
  // reports; and after a longer stretch of the stream.
  const std::vector<std::function<void(size_t)>> points = {
      [&](size_t since) { ASSERT_TRUE(WaitRequests(since, 3)); },
      [&](size_t) {},
      [&](size_t since) { ASSERT_TRUE(WaitRequests(since, 8)); },
      [&](size_t) { ASSERT_TRUE(writer_.WaitWritten(writer_.Written() + 450)); },
  };
  for (const auto& wait_for_point : points) {
    wait_for_point(Requests());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(plugin_.Signal(SIGKILL));
    const Exit e = plugin_.Wait(seconds(30));
    ASSERT_TRUE(e.exited);
    Kill k{Requests(), 0};
    if (const std::optional<SavedPosition> p = ReadPosition(l_)) {
      EXPECT_EQ(p->path, l_.syslog_file);
      k.offset = p->offset;
      k.position = true;
    }
    kills.push_back(k);
    // Some lines are written while no plugin runs.
    ASSERT_TRUE(writer_.WaitWritten(writer_.Written() + 60));
    StartPluginRun();
  }
  ASSERT_TRUE(writer_.WaitWritten(writer_.Written() + 300));
  writer_.Stop();
  writer_.Join();
  FinishRun();

  const LineTally t = Tally();
  std::cout << "position kills " << c.name << ": " << t.Figures() << "; offsets after the kills:";
  for (const Kill& k : kills) std::cout << " " << (k.position ? std::to_string(k.offset) : std::string("none"));
  std::cout << std::endl;
  EXPECT_EQ(t.lost, 0) << "lost: " << LineTally::Some(t.lost_lines);
  for (const Kill& k : kills) EXPECT_TRUE(k.position) << "no position file after a kill";
  // A repeated line was first delivered before some kill; the first such
  // kill is the one that made it come again, and the line must lie past
  // the offset saved then. Without a position file nothing was saved, and
  // nothing delivered may come again.
  std::vector<int64_t> wrong;
  for (const int64_t n : t.repeated_lines) {
    const size_t first = t.first_request.at(n);
    const auto kill =
        std::find_if(kills.begin(), kills.end(), [&](const Kill& k) { return first < k.requests_before; });
    if (kill == kills.end() || !kill->position || writer_.Where(n).end <= kill->offset) wrong.push_back(n);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " lines repeated that were done before a kill: " << LineTally::Some(wrong);
  EXPECT_EQ(t.unattributed, 0);
}

INSTANTIATE_TEST_SUITE_P(Position, KillRestart,
                         ::testing::Values(KillCase{"NoFetchTime", ""}, KillCase{"LongFetchTime", "1h"},
                                           KillCase{"FlushModeNoFetchTime", "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ rotation, stopped

enum class Rotation { kMove, kCopyTruncate };

struct RotationCase {
  const char* name;
  Rotation rotation;
  const char* fetch_time;
};
std::ostream& operator<<(std::ostream& o, const RotationCase& c) { return o << c.name; }

class RotatedWhileStopped : public PositionTest, public ::testing::WithParamInterface<RotationCase> {};

// The followed file is rotated while the plugin is stopped, with lines
// still unread in it: the next run reads the rest of the rotated copy,
// then the new file from its start.
TEST_P(RotatedWhileStopped, EveryLineOnce) {
  const RotationCase& c = GetParam();
  SetUpRun(c.fetch_time);
  StartPluginRun();
  writer_.Start(kUntilStopped);
  ASSERT_TRUE(writer_.WaitWritten(300));
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  const Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
  // Lines go on into the file while no plugin runs.
  ASSERT_TRUE(writer_.WaitWritten(writer_.Written() + 300));
  writer_.Stop();
  writer_.Join();
  const std::optional<SavedPosition> saved = ReadPosition(l_);
  EXPECT_TRUE(saved.has_value()) << "no position file after the run";

  const std::string rotated = l_.syslog_file + ".1";
  std::error_code ec;
  switch (c.rotation) {
    case Rotation::kMove:
      ASSERT_EQ(std::rename(l_.syslog_file.c_str(), rotated.c_str()), 0);
      break;
    case Rotation::kCopyTruncate:
      ASSERT_TRUE(std::filesystem::copy_file(l_.syslog_file, rotated, ec)) << ec.message();
      ASSERT_EQ(::truncate(l_.syslog_file.c_str(), 0), 0);
      break;
  }
  struct stat st {};
  ASSERT_EQ(::stat(rotated.c_str(), &st), 0);
  // The new file gets lines before the plugin starts, and more after.
  writer_.Start(150);
  writer_.Join();
  StartPluginRun();
  EXPECT_EQ(StatsText(l_, "positionStart").value_or("(none)"), "caught up from rotated copy");
  writer_.Start(150);
  writer_.Join();
  WaitAllMatched();
  if (saved) {
    EXPECT_EQ(StatsCounter(l_, "positionCaughtUpBytes"),
              static_cast<int64_t>(st.st_size) - static_cast<int64_t>(saved->offset));
  }
  EXPECT_EQ(StatsCounter(l_, "positionBytesNotFound"), 0);
  EndRun();
  ExpectEveryLineOnce(c.name, Tally());
}

INSTANTIATE_TEST_SUITE_P(Position, RotatedWhileStopped,
                         ::testing::Values(RotationCase{"MoveNoFetchTime", Rotation::kMove, ""},
                                           RotationCase{"MoveLongFetchTime", Rotation::kMove, "1h"},
                                           RotationCase{"CopyTruncateNoFetchTime", Rotation::kCopyTruncate, ""},
                                           RotationCase{"CopyTruncateLongFetchTime", Rotation::kCopyTruncate, "1h"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ agent outages

// The agent goes away three times during a stream. Each time the plugin
// fails to reach it three times and ends (exit status 0) with the position
// before the records it could not deliver; the agent comes back, the
// plugin is started again and delivers them. Nothing is lost, and since
// every run ended cleanly, nothing comes twice.
TEST_F(PositionTest, AgentGoneThreeTimesNoneLost) {
  SetUpRun("");
  StartPluginRun();
  writer_.Start(kUntilStopped);
  for (int outage = 0; outage < 3; ++outage) {
    ASSERT_TRUE(WaitRequests(Requests(), 3));
    ASSERT_TRUE(agent_.Signal(SIGTERM));
    ASSERT_TRUE(agent_.Wait(seconds(30)).exited);
    const Exit e = plugin_.Wait(seconds(60));
    ASSERT_TRUE(e.exited) << "the plugin did not end without its agent";
    EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
    agent_ = StartAgentWith(l_.agent_pipe, l_.agent_out, {});
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    StartPluginRun();
  }
  ASSERT_TRUE(WaitRequests(Requests(), 3));
  writer_.Stop();
  writer_.Join();
  FinishRun();
  ExpectEveryLineOnce("AgentGoneThreeTimes", Tally());
}

// --------------------------------------------------------- SIGTERM, folded

// SIGTERM while a record waits in the folding table: it is delivered and
// the run ends with exit status 0; the next run, whose window (one hour)
// would select it again, does not report it again.
TEST_F(PositionTest, TerminateDeliversTheWaitingRecordOnce) {
  SetUpRun("1h");
  StartPluginRun();
  writer_.WriteNow(1);
  ASSERT_TRUE(WaitCounter(l_, "foldingEntries", 1)) << ReadFile(l_.log);
  ASSERT_TRUE(plugin_.Signal(SIGTERM));
  const Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
  EXPECT_EQ(Tally().times[1], 1) << ReadFile(l_.agent_out);

  StartPluginRun();
  EXPECT_EQ(StatsText(l_, "positionStart").value_or("(none)"), "resumed");
  writer_.WriteNow(1);
  FinishRun();
  ExpectEveryLineOnce("TerminateWithFoldedRecord", Tally());
}

// ------------------------------------------------------ fresh starts

// The numbered lines the file at `path` holds now.
std::vector<int64_t> LinesIn(const std::string& path) {
  std::vector<int64_t> v;
  for (const std::string& line : ReadLines(path)) {
    const size_t at = line.rfind("  line ");
    if (at != std::string::npos) v.push_back(std::strtoll(line.c_str() + at + 7, nullptr, 10));
  }
  return v;
}

struct FreshStartCase {
  const char* name;
  // What happens to the position file or the followed file while the
  // plugin is stopped.
  std::function<void(const PluginLayout&, const NumberedWriter&)> spoil;
  const char* start;  // "positionStart" of the next run
  std::vector<std::string> env;
};
std::ostream& operator<<(std::ostream& o, const FreshStartCase& c) { return o << c.name; }

class FreshStart : public PositionTest, public ::testing::WithParamInterface<FreshStartCase> {};

// A position that cannot be used gives a fresh start: one log line that
// names the case, the whole file read again (no line of it skipped), the
// run ends as any other.
TEST_P(FreshStart, ReadsTheWholeFileAgain) {
  const FreshStartCase& c = GetParam();
  SetUpRun("1h");
  StartPluginRun();
  writer_.WriteNow(200);
  ASSERT_TRUE(writer_.AppendOther(Rfc5424Line(kEndFacility, 6, "end", "first run done") + "\n"));
  ASSERT_TRUE(WaitLinesRead(l_, static_cast<int64_t>(CountLines(ReadFile(l_.syslog_file)))));
  EndRun();
  ASSERT_TRUE(ReadPosition(l_).has_value()) << "no position file after the run";

  c.spoil(l_, writer_);
  const std::string position_before = ReadFile(PositionPath(l_));
  const std::string log_before = ReadFile(l_.log);
  const size_t requests_before = ReadAgentLines(l_.agent_out).size();
  plugin_ = StartPlugin(l_, c.env);
  ASSERT_TRUE(Listening(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr) << ReadFile(l_.log);
  EXPECT_EQ(StatsText(l_, "positionStart").value_or("(none)"), c.start);
  EXPECT_EQ(StatsCounter(l_, "positionResumed"), 0);
  // The first run ended cleanly, with every line it had read done: no
  // bytes of it were left to find.
  EXPECT_EQ(StatsCounter(l_, "positionBytesNotFound"), 0);
  writer_.WriteNow(100);
  ASSERT_TRUE(writer_.AppendOther(Rfc5424Line(kEndFacility, 6, "end", "second run done") + "\n"));
  // A fresh start reads every line of the file.
  ASSERT_TRUE(WaitLinesRead(l_, static_cast<int64_t>(CountLines(ReadFile(l_.syslog_file)))));
  EndRun();

  const std::string log = ReadFile(l_.log).substr(log_before.size());
  if (std::string(c.start) != "position off") {
    EXPECT_EQ(CountOccurrences(log, c.start), 1u) << log;
  } else {
    EXPECT_EQ(ReadFile(PositionPath(l_)), position_before) << "the position was written with the position off";
  }
  std::vector<AgentRequest> reqs = ReadAgentLines(l_.agent_out);
  reqs.erase(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(std::min(requests_before, reqs.size())));
  const LineTally run = TallyLines(reqs, writer_.Written());
  std::vector<int64_t> skipped;
  const std::vector<int64_t> in_file = LinesIn(l_.syslog_file);
  for (const int64_t n : in_file) {
    if (run.times.count(n) == 0) skipped.push_back(n);
  }
  std::cout << "position fresh start " << c.name << ": the file holds " << in_file.size()
            << " numbered lines, the second run delivered " << run.delivered << ", skipped " << skipped.size()
            << std::endl;
  EXPECT_TRUE(skipped.empty()) << LineTally::Some(skipped);
}

// Rewrites the followed file's first bytes in place, same length.
void RewriteHead(const PluginLayout& l, const NumberedWriter&) {
  std::string text = ReadFile(l.syslog_file);
  ASSERT_FALSE(text.empty());
  text[0] = text[0] == 'x' ? 'y' : 'x';
  std::FILE* f = std::fopen(l.syslog_file.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, 1, f);
  std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Position, FreshStart,
    ::testing::Values(
        FreshStartCase{"Garbage",
                       [](const PluginLayout& l, const NumberedWriter&) {
                         ASSERT_TRUE(WriteFile(PositionPath(l), "{\"path\": 12, not json"));
                       },
                       "position file unreadable",
                       {}},
        FreshStartCase{
            "Empty",
            [](const PluginLayout& l, const NumberedWriter&) { ASSERT_TRUE(WriteFile(PositionPath(l), "")); },
            "position file unreadable",
            {}},
        FreshStartCase{"ForAnotherFile",
                       [](const PluginLayout& l, const NumberedWriter&) {
                         std::string text = ReadFile(PositionPath(l));
                         const size_t at = text.find(l.syslog_file);
                         ASSERT_NE(at, std::string::npos) << text;
                         text.insert(at + l.syslog_file.size(), ".other");
                         ASSERT_TRUE(WriteFile(PositionPath(l), text));
                       },
                       "position for another file",
                       {}},
        FreshStartCase{"FileShorter",
                       [](const PluginLayout& l, const NumberedWriter& w) {
                         ASSERT_EQ(::truncate(l.syslog_file.c_str(), static_cast<off_t>(w.Where(100).end)), 0);
                       },
                       "position not found",
                       {}},
        FreshStartCase{"FileRewritten", RewriteHead, "position not found", {}},
        FreshStartCase{"RotatedAwayTwice",
                       [](const PluginLayout& l, const NumberedWriter&) {
                         ASSERT_EQ(std::rename(l.syslog_file.c_str(), (l.syslog_file + ".2").c_str()), 0);
                         ASSERT_TRUE(WriteFile(l.syslog_file + ".1", std::string(4096, 'z') + "\n"));
                       },
                       "position not found",
                       {}},
        FreshStartCase{
            "Off", [](const PluginLayout&, const NumberedWriter&) {}, "position off", {"TWK_READ_POSITION=off"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- failed exchanges

struct RefusalCase {
  const char* name;
  std::vector<std::string> agent_args;
  int first_status;  // what the agent's line says of the first exchange
};
std::ostream& operator<<(std::ostream& o, const RefusalCase& c) { return o << c.name; }

class ExchangeFailsOnce : public PositionTest, public ::testing::WithParamInterface<RefusalCase> {};

// The first exchange gets no answer, or an answer that asks to be tried
// again later: the same report is sent again after the pause and
// delivered once.
TEST_P(ExchangeFailsOnce, TheReportArrivesAgain) {
  const RefusalCase& c = GetParam();
  SetUpRun("", c.agent_args);
  StartPluginRun();
  writer_.WriteNow(1);
  ASSERT_TRUE(WaitUntil([&] { return Tally().times[1] >= 1; }, seconds(30), milliseconds(20)))
      << "the report did not arrive again\n"
      << ReadFile(l_.agent_out) << ReadFile(l_.log).substr(0, 4000);
  EXPECT_EQ(StatsCounter(l_, "reportsSentAgain"), 1);
  FinishRun();
  const std::vector<AgentRequest> reqs = ReadAgentLines(l_.agent_out);
  ASSERT_EQ(reqs.size(), 2u) << ReadFile(l_.agent_out);
  EXPECT_EQ(reqs[0].status, c.first_status);
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  ExpectEveryLineOnce(c.name, Tally());
}

INSTANTIATE_TEST_SUITE_P(Position, ExchangeFailsOnce,
                         ::testing::Values(RefusalCase{"HangsUpWithoutAnswer", {"--hangup", "1"}, 0},
                                           RefusalCase{"Answers503", {"--status-first", "1:503"}, 503},
                                           RefusalCase{"Answers429", {"--status-first", "1:429"}, 429}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::harness
