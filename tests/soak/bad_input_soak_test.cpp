// Bad input from both sides: damaged lines in the followed file, and bytes
// that are no request (or too much of one) on the plugin's own pipe. The
// plugin must neither crash nor lose a valid line, and must go on serving.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

constexpr int64_t kValid = 5000;
constexpr int64_t kMalformed = 10000;
constexpr int kHugeEvery = 500;  // one 100 KB line in so many malformed ones

// The malformed line number `i`, of a kind chosen by `i`. Lines of the kinds
// "bad" and "big" still parse and match the rule (a message that is not
// UTF-8; a message far beyond the parser's 3048-byte window): they must
// arrive too, as one piece each, and so must "nul" (a NUL byte inside the
// host name, which is still a host name). Every other kind yields no record.
std::string Malformed(const LineClock& clock, int64_t i, int64_t at_seq) {
  const std::string ts = clock.At(at_seq);
  const std::string head = "<13>1 " + ts + " soakhost " + kSource + " 4242 - - ";
  const std::string n = std::to_string(i);
  if (i % kHugeEvery == 0) return std::string(100 * 1024, static_cast<char>('A' + i % 26)) + "\n";
  if (i % kHugeEvery == 1) return head + "big=" + n + " " + std::string(100 * 1024, 'x') + "\n";
  switch (i % 12) {
    case 0:
      return "garbage line " + n + " with no header at all\n";
    case 1:
      return "\n";
    case 2:
      return std::string("\xff\xfe\x80 not utf-8 \xc3\x28 ") + n + "\n";
    case 3:
      return head + "bad=" + n + " \xff\xfe\xc3\x28 \xed\xa0\x80 tail\n";
    // Headers cut short at each field.
    case 4:
      return "<13>1 " + ts + "\n";
    case 5:
      return "<13>1 " + ts + " soakhost " + kSource + "\n";
    case 6:
      return "<13>1 " + ts + " soakhost " + kSource + " 4242 ID" + n + "\n";
    case 7:
      return "<13" + n + "\n";
    case 8:
      return "<13>1 2026-13-45T99:99:99Z soakhost " + std::string(kSource) + " 1 - - m " + n + "\n";
    // Structured data that never closes: the header parses, the record is
    // kept with an empty message, so it comes from a source the rule skips.
    case 9:
      return "<13>1 " + ts + " soakhost junk-app 1 - [open " + n + "\n";
    case 10:
      return "<13>1 " + ts + std::string(" soak\0host ", 11) + kSource + " 1 - - nul=" + n + "\n";
    default:
      return "<" + std::string(60, '9') + ">" + n + "\n";
  }
}

// 10,000 malformed lines interleaved with valid ones: every valid line and
// every matching damaged line is accounted for, exactly once.
TEST(BadInputSoak, MalformedLinesLoseNoValidLine) {
  SoakRun run;
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
  int64_t seq = 0, bad = 0;
  int64_t expect_bad = 0, expect_big = 0, expect_nul = 0;
  std::string chunk;
  // Two malformed lines after every valid one, flushed in appends of ~64 KB.
  for (bad = 0; bad < kMalformed;) {
    chunk += SeqLine(run.clock, seq);
    for (int k = 0; k < 2 && bad < kMalformed; ++k, ++bad) {
      chunk += Malformed(run.clock, bad, seq);
      if (bad % kHugeEvery == 1)
        ++expect_big;
      else if (bad % kHugeEvery != 0 && bad % 12 == 3)
        ++expect_bad;
      else if (bad % kHugeEvery != 0 && bad % 12 == 10)
        ++expect_nul;
    }
    ++seq;
    if (chunk.size() > 64 * 1024) {
      ASSERT_TRUE(AppendFile(run.layout.syslog_file, chunk));
      chunk.clear();
      run.mem.Sample(run.pid);
    }
  }
  while (seq < kValid) chunk += SeqLine(run.clock, seq++);
  ASSERT_TRUE(AppendFile(run.layout.syslog_file, chunk));
  ASSERT_NO_FATAL_FAILURE(run.WaitForEndMarker());
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  Tally t = Account(run.layout.agent_out, seq, {"bad", "big", "nul"});
  EXPECT_EQ(t.Lost(), 0) << Describe(t);
  EXPECT_EQ(t.Repeated(), 0) << Describe(t);
  EXPECT_EQ(t.corrupt, 0) << Describe(t);
  EXPECT_EQ(t.unexpected, 0) << Describe(t);
  EXPECT_EQ(t.kinds["bad"], expect_bad);
  EXPECT_EQ(t.kinds["big"], expect_big);
  EXPECT_EQ(t.kinds["nul"], expect_nul);
  EXPECT_EQ(t.records, t.pieces) << Describe(t);
  Report(TestName(), seq, t.Accounted(), t.Lost(), run.mem.hwm_kb,
         "malformed=" + std::to_string(bad) +
             " matching_malformed_arrived=" + std::to_string(t.kinds["bad"] + t.kinds["big"] + t.kinds["nul"]) + "/" +
             std::to_string(expect_bad + expect_big + expect_nul) + " requests=" + std::to_string(t.requests));
}

// ---------------------------------------------------- the plugin's pipe

const std::string kReload = "POST /eventlog/config/refresh HTTP/1.1\r\nHost: \r\nContent-Length: 10\r\n\r\n0123456789";

const std::string kAddRule = "POST /eventlog/add_rule HTTP/1.1\r\nHost: \r\n";

// The plugin's peak memory may not pass this, whatever the abuse.
constexpr long kPeakRssLimitKb = 12 * 1024;

struct PipeAbuseCase {
  const char* name;
  // The byte strings to send, one connection each.
  std::vector<std::string> (*make)();
  bool close_early;  // close right after sending, never reading the answer
};

// A reload needs no body: once its headers are whole it is carried out and
// answered, however its body is cut or framed. Every other abusive request
// must be refused.
bool MaySucceed(const std::string& bytes) {
  return bytes.rfind("POST /eventlog/config/refresh ", 0) == 0 && bytes.find("\r\n\r\n") != std::string::npos;
}

std::vector<std::string> RandomBytes() {
  std::mt19937 rng(20240611);
  std::vector<std::string> v;
  for (int i = 0; i < 150; ++i) {
    std::string s(1 + rng() % 8192, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    v.push_back(std::move(s));
  }
  return v;
}
// Every prefix of a valid request, from one byte to all but the last.
std::vector<std::string> HalfRequests() {
  std::vector<std::string> v;
  for (size_t n = 1; n < kReload.size(); ++n) v.push_back(kReload.substr(0, n));
  return v;
}
std::vector<std::string> HugeHeaders() {
  return {"POST /eventlog/config/refresh HTTP/1.1\r\nHost: \r\nX-Big: " + std::string(70 * 1024, 'h') +
              "\r\nContent-Length: 0\r\n\r\n",
          "POST /eventlog/config/refresh HTTP/1.1\r\n" + std::string(70 * 1024, 'h')};
}
// Bodies over the 1 MiB bound, declared (refused from the headers) and
// chunked (read up to the bound by the command that needs the body, not
// read at all by a reload).
std::vector<std::string> HugeBodies() {
  std::vector<std::string> v;
  for (size_t n : {size_t{1024 * 1024 + 1}, size_t{17} * 1024 * 1024}) {
    for (const std::string& head : {kAddRule, std::string("POST /eventlog/config/refresh HTTP/1.1\r\nHost: \r\n")}) {
      v.push_back(head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'));
      char size[32];
      std::snprintf(size, sizeof size, "%zx", n);
      v.push_back(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n");
    }
  }
  return v;
}

class PipeAbuseSoak : public ::testing::TestWithParam<PipeAbuseCase> {};

// Each abusive connection is answered (with an HTTP error) or closed, never
// left hanging, and the next well-formed request is served as usual.
TEST_P(PipeAbuseSoak, AnswersOrClosesThenServesTheNextRequest) {
  const PipeAbuseCase& c = GetParam();
  SoakRun run;
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
  int64_t answered = 0, closed = 0, hung = 0;
  for (const std::string& bytes : c.make()) {
    RawOutcome o = RawExchange(run.layout.plugin_pipe, bytes, c.close_early, seconds(60));
    ASSERT_TRUE(o.connected) << std::strerror(o.connect_errno) << "; plugin running: " << run.plugin.Running() << "; "
                             << ReadFile(run.layout.plugin_stderr);
    run.mem.Sample(run.pid);
    if (o.timed_out) {
      ++hung;
    } else if (!o.response.empty()) {
      ++answered;
      EXPECT_EQ(o.response.rfind("HTTP/1.1 ", 0), 0u) << o.response.substr(0, 200);
      if (!MaySucceed(bytes)) {
        EXPECT_EQ(o.response.find("HTTP/1.1 200"), std::string::npos)
            << "a broken request was accepted: " << bytes.substr(0, 120);
      }
    } else {
      ++closed;
    }
  }
  EXPECT_EQ(hung, 0);
  ASSERT_TRUE(run.plugin.Running()) << "the plugin died: " << ReadFile(run.layout.plugin_stderr);

  // The well-formed request after the abuse, raw and through the agent tool.
  RawOutcome ok = RawExchange(run.layout.plugin_pipe, kReload);
  EXPECT_EQ(ok.response.rfind("HTTP/1.1 200", 0), 0u) << ok.response;
  EXPECT_NE(ok.response.find("RELOADED"), std::string::npos) << ok.response;
  RunResult r = RunCommand({AgentBin(), "send", "reload", "--pipe", run.layout.plugin_pipe}, run.tmp.Path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("RELOADED"), std::string::npos) << r.out;

  run.mem.Sample(run.pid);
  EXPECT_GT(run.mem.hwm_kb, 0);
  EXPECT_LE(run.mem.hwm_kb, kPeakRssLimitKb) << "peak RSS of the plugin in kB";
  ASSERT_NO_FATAL_FAILURE(run.Stop());
  const int64_t sent = answered + closed + hung;
  Report(TestName(), sent, answered + closed, hung, run.mem.hwm_kb,
         "(connections) answered=" + std::to_string(answered) + " closed=" + std::to_string(closed));
}

INSTANTIATE_TEST_SUITE_P(Abuse, PipeAbuseSoak,
                         ::testing::Values(PipeAbuseCase{"RandomBytes", RandomBytes, false},
                                           PipeAbuseCase{"RandomBytesClosedAtOnce", RandomBytes, true},
                                           PipeAbuseCase{"HalfRequests", HalfRequests, false},
                                           PipeAbuseCase{"HalfRequestsClosedAtOnce", HalfRequests, true},
                                           PipeAbuseCase{"HeadersOver64KiB", HugeHeaders, false},
                                           PipeAbuseCase{"BodiesOver1MiB", HugeBodies, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::soak
