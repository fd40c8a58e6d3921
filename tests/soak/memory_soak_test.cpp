// The plugin's peak memory (VmHWM) against what any local user can make
// rsyslog write into the followed file: one line of 64 MB, 64 MB of random
// bytes, and a thousand programs each repeating three long messages so that
// the folding table fills up. Each case waits for the plugin's counters to
// show that it has handled everything written, then reads the peak of the
// plugin's resident set from /proc and prints it.
#include <gtest/gtest.h>

#include <random>

#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

// The plugin's peak resident set may not pass this, whatever arrives.
constexpr long kPeakLimitKb = 12 * 1024;
// The bytes of a line the plugin reads; a longer line is handled cut.
constexpr size_t kLineWindow = 3048;

// One rule that selects user.notice records of every program.
std::string AnySourceConfig(const PluginLayout& l, int flush_interval) {
  return "{\n  \"rSyslogFilePath\": \"" + l.syslog_file +
         "\",\n"
         "  \"logLevel\": \"info\",\n"
         "  \"shutdownTimeout\": \"60s\",\n"
         "  \"flushInterval\": " +
         std::to_string(flush_interval) +
         ",\n"
         "  \"rules\": [\n"
         "    {\"collector\": \"syslog\", \"originID\": \"" +
         std::string(kOrigin) +
         "\", \"eventDetails\": {\"facility\": 1, \"severity\": [5], \"source\": \"\", \"fetchTime\": \"24h\"}}\n"
         "  ]\n}";
}

class MemorySoak : public ::testing::Test {
 protected:
  // The agent, then the plugin: folding repeats, or sending a batch every
  // `flush_interval` seconds.
  void Start(int flush_interval = 0) {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, AnySourceConfig(l_, flush_interval)));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(agent_.Running());
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(plugin_.Running()) << ReadFile(l_.plugin_stdout) << ReadFile(l_.plugin_stderr);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe));
  }
  void TearDown() override {
    plugin_.Kill();
    agent_.Kill();
  }

  // A number of GET /eventlog/stats, or -1.
  int64_t Stat(const std::string& key) {
    RunResult r = CurlPlugin(l_, "/eventlog/stats");
    if (r.code != 0) return -1;
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    int64_t v = -1;
    if (parser.parse(r.out).get(doc) != simdjson::SUCCESS || doc[key].get_int64().get(v) != simdjson::SUCCESS)
      return -1;
    return v;
  }

  // Waits until the plugin has read `lines` lines, sampling its memory.
  void WaitForLinesRead(int64_t lines) {
    int64_t got = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          mem_.Sample(plugin_.Pid());
          got = Stat("linesRead");
          return got >= lines;
        },
        seconds(120), milliseconds(50)))
        << "linesRead " << got << " of " << lines << "; plugin running: " << plugin_.Running();
    EXPECT_EQ(got, lines);
  }

  // The event messages the agent has received so far.
  std::vector<std::string> AgentMessages() {
    std::vector<std::string> v;
    simdjson::dom::parser parser;
    for (const AgentRequest& r : ReadAgentLines(l_.agent_out)) {
      simdjson::dom::element body;
      if (parser.parse(r.body).get(body) != simdjson::SUCCESS) continue;
      std::string_view m;
      if (body["message"].get_string().get(m) == simdjson::SUCCESS) v.emplace_back(m);
    }
    return v;
  }

  // Waits until the agent has a message that starts with `prefix`.
  std::string WaitForMessage(const std::string& prefix) {
    std::string found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          mem_.Sample(plugin_.Pid());
          for (const std::string& m : AgentMessages()) {
            if (m.rfind(prefix, 0) == 0) {
              found = m;
              return true;
            }
          }
          return false;
        },
        seconds(60), milliseconds(50)))
        << "the agent never received \"" << prefix << "\"";
    return found;
  }

  // Prints the peak and holds it against the limit.
  void CheckPeak(int64_t written, const std::string& extra = "") {
    mem_.Sample(plugin_.Pid());
    const long hwm = ProcStatusKb(plugin_.Pid(), "VmHWM");
    const int64_t read = Stat("linesRead");
    Report(TestName(), written, read, written - read, hwm,
           "vmhwm_kb=" + std::to_string(hwm) + " lines_cut=" + std::to_string(Stat("linesCut")) + " " + extra);
    ASSERT_GT(hwm, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memory bound not checked in a sanitizer build";
#endif
    EXPECT_LE(hwm, kPeakLimitKb);
  }

  void ThousandSources(bool flush);

  TempDir t_{"twk-memory-"};
  PluginLayout l_{t_};
  Process agent_, plugin_;
  MemoryWatch mem_;
  LineClock clock_ = LineClock::Now();
};

// A line with a valid header and no line feed for 64 MB: the plugin keeps
// only what the parser reads, delivers it once, cut, and the line after it
// whole.
TEST_F(MemorySoak, OneLineOf64MB) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string head = "<13>1 " + clock_.At(0) + " soakhost huge-app 4242 - - huge ";
  ASSERT_TRUE(AppendFile(l_.syslog_file, head));
  const std::string mb(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(AppendFile(l_.syslog_file, mb));
    if (i % 8 == 0) mem_.Sample(plugin_.Pid());
  }
  ASSERT_TRUE(AppendFile(l_.syslog_file, "\n" + Line(clock_, 1, "after-the-huge-line")));
  ASSERT_NO_FATAL_FAILURE(WaitForLinesRead(2));
  EXPECT_EQ(WaitForMessage("after-the-huge-line"), "after-the-huge-line");
  const std::string huge = WaitForMessage("huge ");
  EXPECT_EQ(huge, "huge " + std::string(kLineWindow - head.size(), 'x'));
  EXPECT_EQ(Stat("linesCut"), 1);
  ASSERT_NO_FATAL_FAILURE(CheckPeak(2));
}

// 64 MB of random bytes: short lines of every byte value, and now and then a
// stretch of 4 MB without a line feed (half of the bytes each). Then one
// good line, which must still arrive.
TEST_F(MemorySoak, Garbage64MB) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::mt19937_64 rng(20261219);
  int64_t lines = 0;
  size_t written = 0;
  std::string chunk;
  for (int piece = 0; written < (64u << 20); ++piece) {
    const bool stretch = piece % 1024 == 1023;
    const size_t n = stretch ? (4u << 20) : rng() % 8192;
    const size_t at = chunk.size();
    chunk.resize(at + n);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = rng();
      std::memcpy(chunk.data() + at + i, &r, std::min<size_t>(8, n - i));
    }
    if (stretch) std::replace(chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.end(), '\n', 'n');
    chunk.push_back('\n');
    if (chunk.size() >= (1u << 20)) {
      lines += static_cast<int64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      written += chunk.size();
      ASSERT_TRUE(AppendFile(l_.syslog_file, chunk));
      chunk.clear();
      mem_.Sample(plugin_.Pid());
    }
  }
  lines += static_cast<int64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  chunk += Line(clock_, 0, "after-the-garbage");
  ++lines;
  ASSERT_TRUE(AppendFile(l_.syslog_file, chunk));
  ASSERT_NO_FATAL_FAILURE(WaitForLinesRead(lines));
  EXPECT_EQ(WaitForMessage("after-the-garbage"), "after-the-garbage");
  ASSERT_NO_FATAL_FAILURE(CheckPeak(lines, "header_failures=" + std::to_string(Stat("headerFailures"))));
}

// A thousand programs, each with three different messages of 3 KB in quick
// succession. Folding, every program's entry holds its three messages and
// waits for minutes: the table may hold them only up to its byte budget, and
// what leaves early still reaches the agent. In flush mode the batches are
// bounded instead. Either way every record arrives once.
void MemorySoak::ThousandSources(bool flush) {
  constexpr int kSources = 1000;
  constexpr int kMessages = 3;
  ASSERT_NO_FATAL_FAILURE(Start(flush ? 1 : 0));
  std::mt19937_64 rng(3000);
  std::string chunk;
  int64_t seq = 0;
  for (int s = 0; s < kSources; ++s) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "tag-%04d", s);
    for (int m = 0; m < kMessages; ++m) {
      std::string msg(3 * 1024, ' ');
      for (char& c : msg) c = static_cast<char>('a' + rng() % 26);
      chunk += "<13>1 " + clock_.At(seq++) + " soakhost " + tag + " 4242 - - " + msg + "\n";
    }
    if (chunk.size() >= (256u << 10)) {
      ASSERT_TRUE(AppendFile(l_.syslog_file, chunk));
      chunk.clear();
      mem_.Sample(plugin_.Pid());
    }
  }
  ASSERT_TRUE(AppendFile(l_.syslog_file, chunk));
  const int64_t written = seq;
  ASSERT_NO_FATAL_FAILURE(WaitForLinesRead(written));
  // Folding, each program's second and third message fold into its entry;
  // in flush mode, into its batch element unless a batch left between them.
  int64_t folded = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        mem_.Sample(plugin_.Pid());
        folded = Stat("recordsFolded");
        return (flush || folded >= (kMessages - 1) * kSources) && Stat("eventQueueDepth") == 0;
      },
      seconds(60), milliseconds(50)))
      << "recordsFolded " << folded;
  const int64_t entries = Stat("foldingEntries");
  ASSERT_NO_FATAL_FAILURE(CheckPeak(written, "folding_entries=" + std::to_string(entries) +
                                                 " records_folded=" + std::to_string(Stat("recordsFolded")) +
                                                 " requests=" + std::to_string(Stat("requestsSent"))));

  // The final flush sends what waits; every record is accounted for once.
  ASSERT_TRUE(plugin_.Signal(SIGINT));
  Exit e = plugin_.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << ReadFile(l_.plugin_stderr);
  agent_.Signal(SIGINT);
  agent_.Wait(seconds(20));
  int64_t records = 0, events = 0;
  simdjson::dom::parser parser;
  for (const AgentRequest& r : ReadAgentLines(l_.agent_out)) {
    simdjson::dom::element body;
    ASSERT_EQ(parser.parse(r.body).get(body), simdjson::SUCCESS);
    std::vector<simdjson::dom::element> list;
    simdjson::dom::array arr;
    if (body.get_array().get(arr) == simdjson::SUCCESS) {
      for (auto el : arr) list.push_back(el);
    } else {
      list.push_back(body);
    }
    for (auto el : list) {
      int64_t dup = 0;
      if (el["duplications"].get_int64().get(dup) != simdjson::SUCCESS) dup = 0;
      records += dup + 1;
      ++events;
    }
  }
  EXPECT_EQ(records, written);
  if (!flush) {
    EXPECT_EQ(events, kSources);
  }
}

TEST_F(MemorySoak, ThousandSourcesOfThreeLongMessages) { ThousandSources(false); }
TEST_F(MemorySoak, ThousandSourcesOfThreeLongMessagesInFlushMode) { ThousandSources(true); }

}  // namespace
}  // namespace twk::soak
