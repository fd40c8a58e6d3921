// The counters of the plugin binary, read over its real socket: known
// traffic written straight into the followed file (so no rsyslogd is
// needed), control requests from the reference agent, an agent that goes
// away, answers other than 200 and an agent that hangs up (the report is
// sent again, to an agent that answers); then every
// counter of GET /eventlog/stats is checked for its exact value, and
// GET /eventlog/metrics is read by Prometheus's own text parser
// (python3-prometheus-client) and must show the same values.
#include <gtest/gtest.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kAlpha =
    R"({"collector":"syslog","originID":"alpha","eventDetails":{"facility":1,"source":"app-a","severity":[5],"fetchTime":"1h"}})";
constexpr const char* kBeta =
    R"({"collector":"syslog","originID":"beta","eventDetails":{"facility":3,"severity":[3],"fetchTime":"1h"}})";
constexpr const char* kGamma =
    R"({"collector":"syslog","originID":"gamma","eventDetails":{"facility":4,"severity":[0],"fetchTime":"1h"}})";

// No timer tick during the test (the first comes after ten minutes), so an
// entry leaves the folding table only when a record displaces it: a message
// that would make the joined text reach 40 bytes does.
std::string Config(const PluginLayout& l) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file + R"(", "shutdownTimeout": "10s",
 "timeCheck": 600000, "maxMessageLength": 40, "rules": [)" +
         std::string(kAlpha) + "," + kBeta + "]}";
}

// RFC 3339 local time with microseconds, `offset_us` from now.
std::string Stamp(int64_t offset_us) {
  auto now = std::chrono::system_clock::now() + std::chrono::microseconds(offset_us);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char head[32], tail[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  long o = tm.tm_gmtoff;
  const char sign = o < 0 ? '-' : '+';
  if (o < 0) o = -o;
  std::snprintf(tail, sizeof tail, ".%06lld%c%02ld:%02ld", static_cast<long long>(us % 1000000), sign, (o / 3600) % 100,
                (o / 60) % 60);
  return std::string(head) + tail;
}

// Turns Prometheus text into {"samples": {"name{label=\"v\"}": value},
// "types": {"family": "type"}} with the reference client's parser.
constexpr const char* kParseMetrics = R"PY(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples, types = {}, {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    types[family.name] = family.type
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        samples[s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps({"samples": samples, "types": types}))
)PY";

// An agent that reads the start of one request and hangs up without an
// answer: the plugin's exchange fails. The socket file is removed at the
// end only while it is still this agent's: another agent may have been
// renamed onto the path meanwhile.
class HangUpAgent {
 public:
  explicit HangUpAgent(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    path_ = path;
    struct stat st {};
    if (ok_ && ::stat(path.c_str(), &st) == 0) inode_ = st.st_ino;
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) > 0) (void)!::read(c, buf, sizeof buf);
        ::close(c);
        ++served_;
      }
    });
  }
  ~HangUpAgent() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string path_;
  ino_t inode_ = 0;
  std::atomic<int> served_{0};
  std::jthread thread_;
};

// True when a line of `table` starts with exactly these words.
bool HasRow(const std::string& table, const std::vector<std::string>& words) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> got;
    for (std::string w; got.size() < words.size() && in >> w;) got.push_back(w);
    if (got == words) return true;
  }
  return false;
}

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, Config(l_)));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    plugin_ = StartPlugin(l_);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  }

  RunResult Curl(const std::string& path, bool head = false) {
    return CurlPlugin(l_, path, head ? std::vector<std::string>{"-i"} : std::vector<std::string>{});
  }

  int64_t Counter(const std::string& key) { return StatsCounter(l_, key); }
  bool WaitCounter(const std::string& key, int64_t want) { return harness::WaitCounter(l_, key, want); }

  // Appends lines, keeping count of the bytes written.
  void Append(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_TRUE(AppendFile(l_.syslog_file, text));
    bytes_ += text.size();
  }
  std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    bytes_ += text.size();
    return text;
  }
  // The next record time: one millisecond after the one before, so that
  // records of one identity fold.
  std::string Next() { return Stamp(1000 * ++tick_); }

  TempDir t_;
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
  uint64_t bytes_ = 0;
  int64_t tick_ = 0;
};

TEST_F(Stats, EveryCounterOfKnownTraffic) {
  const std::string long5 = "alpha's second message, long enough to leave";
  const std::string long6 = "alpha's third message, also long enough to leave";
  const std::string longb3 = "beta's second message, long enough to leave";
  const std::string longb4 = "beta's third message, long enough to leave too";

  // 1. Fourteen lines: six selected (four alpha of one identity, two beta),
  //    three turned down by facility, severity or source, two too old for
  //    the fetch window, two without a header, one with broken structured
  //    data.
  Append({
      Rfc5424Line(1, 5, "app-a", "disk full", Next()),
      Rfc5424Line(1, 5, "app-a", "disk full", Next()),
      Rfc5424Line(3, 3, "svc", "svc failed", Next()),
      Rfc5424Line(1, 5, "app-a", "disk full", Next()),
      Rfc5424Line(1, 6, "app-a", "severity not selected", Next()),
      Rfc5424Line(4, 5, "app-a", "facility not selected", Next()),
      Rfc5424Line(1, 5, "app-other", "source not selected", Next()),
      Rfc5424Line(1, 5, "app-a", "two hours old", Stamp(-2LL * 3600 * 1000000)),
      Rfc5424Line(3, 3, "svc", "also two hours old", Stamp(-2LL * 3600 * 1000000 + 1000)),
      "not a syslog line at all",
      "<999>1 broken header",
      "<21>1 " + Next() + " e2e-host app-s - - [unclosed@1 a=\"b\"  message",
      Rfc5424Line(3, 3, "svc", "svc failed", Next()),
      Rfc5424Line(1, 5, "app-a", "disk full", Next()),
  });
  ASSERT_TRUE(WaitLinesRead(l_, 14)) << ReadFile(l_.log);
  ASSERT_TRUE(WaitCounter("recordsFolded", 4));
  EXPECT_EQ(Counter("requestsSent"), 0);
  EXPECT_EQ(Counter("foldingEntries"), 2);

  // 2. A long alpha message displaces the alpha entry: the first request.
  Append({Rfc5424Line(1, 5, "app-a", long5, Next())});
  ASSERT_TRUE(WaitCounter("statusFileWrites", 1));
  EXPECT_EQ(Counter("answers200"), 1);

  // 3. The file is emptied and written again in place: one truncation; its
  //    beta line displaces the beta entry.
  {
    std::ofstream out(l_.syslog_file, std::ios::binary | std::ios::trunc);
    out << Join({Rfc5424Line(3, 3, "svc", longb3, Next()), Rfc5424Line(5, 5, "app-a", "not selected", Next())});
  }
  ASSERT_TRUE(WaitLinesRead(l_, 17));
  ASSERT_TRUE(WaitCounter("statusFileWrites", 2));
  EXPECT_EQ(Counter("truncations"), 1);

  // 4. Another file takes the path: one replacement.
  ASSERT_TRUE(WriteFile(l_.syslog_file, Join({Rfc5424Line(1, 6, "app-a", "in the new file", Next())})));
  ASSERT_TRUE(WaitLinesRead(l_, 18));
  EXPECT_EQ(Counter("replacements"), 1);

  // 5. Control requests: a reload, a reload of a broken file, a rule added,
  //    the same rule refused.
  EXPECT_EQ(AgentSend(l_, "reload").code, 0);
  const std::string config = ReadFile(l_.config);
  ASSERT_TRUE(WriteFile(l_.config, "{ not json"));
  EXPECT_EQ(AgentSend(l_, "reload").code, 1);
  ASSERT_TRUE(WriteFile(l_.config, config));
  EXPECT_EQ(AgentSend(l_, "add-rule", kGamma).code, 0);
  EXPECT_EQ(AgentSend(l_, "add-rule", kGamma).code, 1);

  // 6. The agent is gone: the dial fails once; an agent that answers 500
  //    (a refusal, final: the report is not sent again) comes before the
  //    second attempt. The plugin pauses 3 s between the
  //    two, too short to count on for starting a process on a busy machine:
  //    the new agent already listens under another name, and a rename puts
  //    it on the path once the failure is counted.
  agent_.Signal(SIGINT);
  ASSERT_TRUE(agent_.Wait().exited);
  ASSERT_FALSE(Exists(l_.agent_pipe));
  const std::string next_agent_pipe = t_ / "a500.sock";
  agent_ = StartAgent(next_agent_pipe, 500, 0, l_.agent_out);
  ASSERT_TRUE(Listening(next_agent_pipe));
  Append({Rfc5424Line(1, 5, "app-a", long6, Next())});
  ASSERT_TRUE(WaitCounter("dialFailures", 1));
  ASSERT_EQ(std::rename(next_agent_pipe.c_str(), l_.agent_pipe.c_str()), 0);
  ASSERT_TRUE(WaitCounter("answersOther", 1));

  // 7. An agent that hangs up without an answer. The report is sent again
  //    after the 3 s pause; an agent that answers 200 takes the path before
  //    that, by a rename as above.
  agent_.Signal(SIGINT);
  ASSERT_TRUE(agent_.Wait().exited);
  {
    HangUpAgent hangup(l_.agent_pipe);
    ASSERT_TRUE(hangup.Ok());
    const std::string answering_pipe = t_ / "a200.sock";
    agent_ = StartAgent(answering_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(Listening(answering_pipe));
    Append({Rfc5424Line(3, 3, "svc", longb4, Next())});
    ASSERT_TRUE(WaitCounter("exchangeFailures", 1));
    ASSERT_EQ(std::rename(answering_pipe.c_str(), l_.agent_pipe.c_str()), 0);
  }
  ASSERT_TRUE(WaitCounter("reportsSentAgain", 1));
  ASSERT_TRUE(WaitCounter("statusFileWrites", 3));
  ASSERT_TRUE(WaitLinesRead(l_, 20));

  // Every counter, exactly.
  RunResult stats = Curl("/eventlog/stats", true);
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_NE(stats.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("Content-Type: application/json\r\n"), std::string::npos) << stats.out;
  const std::string body = stats.out.substr(stats.out.find("\r\n\r\n") + 4);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(body).get(doc), simdjson::SUCCESS) << body;

  struct stat st {};
  ASSERT_EQ(::stat(l_.syslog_file.c_str(), &st), 0);
  const auto size = static_cast<int64_t>(st.st_size);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"configGeneration", 3},
      {"linesRead", 20},
      {"bytesRead", static_cast<int64_t>(bytes_)},
      {"headerFailures", 2},
      {"structuredDataFailures", 1},
      {"outsideFetchWindow", 2},
      {"recordsSelected", 10},
      {"recordsFolded", 4},
      {"foldingEntries", 2},
      {"foldingEntriesMax", 2},
      {"eventQueueDepth", 0},
      {"eventQueueCapacity", 100},
      {"requestsSent", 5},
      {"answers200", 3},
      {"answersOther", 1},
      {"exchangeFailures", 1},
      {"dialFailures", 1},
      {"reportsSentAgain", 1},
      {"statusFileWrites", 3},
      {"followedInode", static_cast<int64_t>(st.st_ino)},
      {"followedSize", size},
      {"readOffset", size},
      {"unreadBytes", 0},
      {"truncations", 1},
      {"replacements", 1},
      {"linesCut", 0},
      {"reloadsAccepted", 1},
      {"reloadsRefused", 1},
      {"ruleEditsAccepted", 1},
      {"ruleEditsRefused", 1},
      // Of the ten selected: the four of the first alpha report, the two
      // of the first beta report and the one sent again accepted, one
      // refused (500), two still in the folding table. Of the rest: two
      // header failures, two too old, six no rule selects.
      {"recordsDelivered", 7},
      {"recordsDroppedRefused", 1},
      {"recordsDroppedNoAnswer", 0},
      {"recordsDroppedUnencodable", 0},
      {"recordsDroppedNoRule", 6},
      {"dropInDirectoriesMissing", 0},
  };
  for (const auto& [key, value] : want) {
    int64_t got = -1;
    EXPECT_EQ(doc[key].get_int64().get(got), simdjson::SUCCESS) << key;
    EXPECT_EQ(got, value) << key;
  }
  const std::map<std::string, int64_t> by_origin_want = {{"alpha", 6}, {"beta", 4}, {"gamma", 0}};
  std::map<std::string, int64_t> by_origin;
  simdjson::dom::object origins;
  ASSERT_EQ(doc["recordsSelectedByOrigin"].get_object().get(origins), simdjson::SUCCESS);
  for (auto f : origins) by_origin[std::string(f.key)] = f.value.get_int64().value_unsafe();
  EXPECT_EQ(by_origin, by_origin_want);
  // How many records waited on the queue at once depends on how the two
  // tasks interleaved: at least one, at most the six of the first burst.
  int64_t depth_max = 0;
  ASSERT_EQ(doc["eventQueueDepthMax"].get_int64().get(depth_max), simdjson::SUCCESS);
  EXPECT_GE(depth_max, 1);
  EXPECT_LE(depth_max, 6);
  std::string_view path, version, started;
  ASSERT_EQ(doc["followedPath"].get_string().get(path), simdjson::SUCCESS);
  EXPECT_EQ(path, l_.syslog_file);
  ASSERT_EQ(doc["version"].get_string().get(version), simdjson::SUCCESS);
  RunResult v = RunCommand({PluginBin(), "Version"}, t_.Path());
  EXPECT_NE(v.out.find("\"product_version\":\"" + std::string(version) + "\""), std::string::npos) << v.out;
  ASSERT_EQ(doc["startTime"].get_string().get(started), simdjson::SUCCESS);
  EXPECT_FALSE(started.empty());
  double uptime = 0;
  ASSERT_EQ(doc["uptimeSeconds"].get_double().get(uptime), simdjson::SUCCESS);
  EXPECT_GT(uptime, 0);

  // The same values through Prometheus's own parser.
  RunResult metrics = Curl("/eventlog/metrics", true);
  ASSERT_EQ(metrics.code, 0) << metrics.err;
  EXPECT_NE(metrics.out.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << metrics.out;
  const std::string text_file = t_ / "metrics.txt";
  const std::string script = t_ / "parse_metrics.py";
  ASSERT_TRUE(WriteFile(text_file, metrics.out.substr(metrics.out.find("\r\n\r\n") + 4)));
  ASSERT_TRUE(WriteFile(script, kParseMetrics));
  // The system's Python: python3-prometheus-client installs for it, whatever
  // other Python comes first in PATH.
  RunResult parsed = RunCommand({"/usr/bin/python3", script, text_file}, t_.Path());
  ASSERT_EQ(parsed.code, 0) << parsed.err << ReadFile(text_file);
  simdjson::dom::parser pparser;
  simdjson::dom::element prom;
  ASSERT_EQ(pparser.parse(parsed.out).get(prom), simdjson::SUCCESS) << parsed.out;
  const std::vector<std::pair<std::string, std::string>> sample_of = {
      {"configGeneration", "tarnwick_config_generation"},
      {"linesRead", "tarnwick_lines_read_total"},
      {"bytesRead", "tarnwick_read_bytes_total"},
      {"headerFailures", "tarnwick_header_failures_total"},
      {"structuredDataFailures", "tarnwick_structured_data_failures_total"},
      {"outsideFetchWindow", "tarnwick_records_dropped_total{reason=\"outside_fetch_window\"}"},
      {"recordsDelivered", "tarnwick_records_delivered_total"},
      {"recordsDroppedRefused", "tarnwick_records_dropped_total{reason=\"refused_answer\"}"},
      {"recordsDroppedNoAnswer", "tarnwick_records_dropped_total{reason=\"no_answer\"}"},
      {"recordsDroppedUnencodable", "tarnwick_records_dropped_total{reason=\"unencodable\"}"},
      {"recordsDroppedNoRule", "tarnwick_records_dropped_total{reason=\"no_rule\"}"},
      {"dropInDirectoriesMissing", "tarnwick_drop_in_directories_missing"},
      {"processMaxFds", "process_max_fds"},
      {"recordsFolded", "tarnwick_records_folded_total"},
      {"foldingEntries", "tarnwick_folding_entries"},
      {"foldingEntriesMax", "tarnwick_folding_entries_max"},
      {"eventQueueDepth", "tarnwick_event_queue_depth"},
      {"eventQueueCapacity", "tarnwick_event_queue_capacity"},
      {"requestsSent", "tarnwick_agent_requests_total"},
      {"answers200", "tarnwick_agent_answers_total{status=\"200\"}"},
      {"answersOther", "tarnwick_agent_answers_total{status=\"other\"}"},
      {"exchangeFailures", "tarnwick_agent_exchange_failures_total"},
      {"dialFailures", "tarnwick_agent_dial_failures_total"},
      {"reportsSentAgain", "tarnwick_agent_reports_sent_again_total"},
      {"statusFileWrites", "tarnwick_status_file_writes_total"},
      {"followedSize", "tarnwick_followed_file_size_bytes"},
      {"readOffset", "tarnwick_followed_file_read_offset_bytes"},
      {"unreadBytes", "tarnwick_followed_file_unread_bytes"},
      {"truncations", "tarnwick_file_truncations_total"},
      {"replacements", "tarnwick_file_replacements_total"},
      {"linesCut", "tarnwick_lines_cut_total"},
      {"reloadsAccepted", "tarnwick_reloads_total{result=\"accepted\"}"},
      {"reloadsRefused", "tarnwick_reloads_total{result=\"refused\"}"},
      {"ruleEditsAccepted", "tarnwick_rule_edits_total{result=\"accepted\"}"},
      {"ruleEditsRefused", "tarnwick_rule_edits_total{result=\"refused\"}"},
  };
  auto sample = [&](const std::string& name) {
    double v = -1;
    if (prom["samples"][name].get_double().get(v) != simdjson::SUCCESS) return -1.0;
    return v;
  };
  for (const auto& [key, name] : sample_of) {
    int64_t json_value = -1;
    EXPECT_EQ(doc[key].get_int64().get(json_value), simdjson::SUCCESS) << key;
    EXPECT_EQ(sample(name), static_cast<double>(json_value)) << name;
  }
  EXPECT_EQ(sample("tarnwick_event_queue_depth_max"), static_cast<double>(depth_max));
  for (const auto& [origin, count] : by_origin_want) {
    EXPECT_EQ(sample("tarnwick_records_selected_total{origin_id=\"" + origin + "\"}"), static_cast<double>(count))
        << origin;
  }
  EXPECT_EQ(sample("tarnwick_build_info{version=\"" + std::string(version) + "\"}"), 1.0);
  // The inode is a label of the info metric.
  EXPECT_EQ(sample("tarnwick_followed_file_info{inode=\"" + std::to_string(st.st_ino) + "\",path=\"" + l_.syslog_file +
                   "\"}"),
            1.0);
  EXPECT_GT(sample("tarnwick_uptime_seconds"), 0.0);
  const double started_at = sample("tarnwick_start_time_seconds");
  EXPECT_GT(started_at, 1.0e9);
  // The last accepted report came after the start, and the JSON says when.
  EXPECT_GT(sample("tarnwick_last_delivery_timestamp_seconds"), started_at);
  std::string_view last_delivery;
  ASSERT_EQ(doc["lastDeliveryTime"].get_string().get(last_delivery), simdjson::SUCCESS);
  EXPECT_FALSE(last_delivery.empty());
  // The standard process metrics: this process's, so it started just
  // before its counters, has descriptors open and memory resident.
  const double process_started = sample("process_start_time_seconds");
  EXPECT_LE(process_started, started_at + 1);
  EXPECT_GT(process_started, started_at - 60);
  EXPECT_GT(sample("process_resident_memory_bytes"), 1'000'000.0);
  EXPECT_GT(sample("process_open_fds"), 3.0);
  EXPECT_LE(sample("process_open_fds"), sample("process_max_fds"));
  EXPECT_GE(sample("process_cpu_seconds_total"), 0.0);
  EXPECT_GT(doc["processResidentMemoryBytes"].get_int64().value_unsafe(), 1'000'000);
  // Counters are counters (the parser names their family without _total),
  // levels are gauges.
  for (const char* family : {"tarnwick_lines_read", "tarnwick_agent_answers", "tarnwick_records_selected",
                             "tarnwick_reloads", "tarnwick_rule_edits", "tarnwick_file_truncations",
                             "tarnwick_records_delivered", "tarnwick_records_dropped", "process_cpu_seconds"}) {
    std::string_view type;
    EXPECT_EQ(prom["types"][family].get_string().get(type), simdjson::SUCCESS) << family;
    EXPECT_EQ(type, "counter") << family;
  }
  for (const char* family :
       {"tarnwick_build_info", "tarnwick_folding_entries", "tarnwick_event_queue_depth", "tarnwick_config_generation",
        "tarnwick_followed_file_unread_bytes", "tarnwick_followed_file_info",
        "tarnwick_last_delivery_timestamp_seconds", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds"}) {
    std::string_view type;
    EXPECT_EQ(prom["types"][family].get_string().get(type), simdjson::SUCCESS) << family;
    EXPECT_EQ(type, "gauge") << family;
  }

  // The reference agent shows the same object, and a table of it.
  RunResult json_out = RunCommand({AgentBin(), "stats", "--pipe", l_.plugin_pipe, "--json"}, t_.Path());
  ASSERT_EQ(json_out.code, 0) << json_out.err;
  simdjson::dom::parser aparser;
  simdjson::dom::element agent_doc;
  ASSERT_EQ(aparser.parse(json_out.out).get(agent_doc), simdjson::SUCCESS) << json_out.out;
  EXPECT_EQ(agent_doc["linesRead"].get_int64().value_unsafe(), 20);
  RunResult table =
      RunCommand({AgentBin(), "stats", "--pipe", l_.plugin_pipe, "--watch", "0.2", "--count", "2"}, t_.Path());
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(CountOccurrences(table.out, "configuration generation 3"), 2u) << table.out;
  EXPECT_EQ(CountOccurrences(table.out, "per second"), 1u) << table.out;
  EXPECT_NE(table.out.find("  origin alpha"), std::string::npos) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"lines", "read", "20"})) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"rule", "edits", "refused", "1"})) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"control", "connections", "timed", "out", "0"})) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"records", "delivered", "7"})) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"reports", "sent", "again", "1"})) << table.out;
  EXPECT_TRUE(HasRow(table.out, {"records", "dropped:", "no", "rule", "6"})) << table.out;
  // What the confinement keeps is shown as the plugin reports it.
  std::string_view kept;
  ASSERT_EQ(agent_doc["capabilitiesKept"].get_string().get(kept), simdjson::SUCCESS);
  EXPECT_NE(table.out.find("confinement: Landlock ABI " +
                           std::to_string(agent_doc["landlockAbi"].get_int64().value_unsafe()) +
                           ", no_new_privs, capabilities kept: " + (kept.empty() ? "none" : std::string(kept))),
            std::string::npos)
      << table.out;

  // A clean end: the agent of step 7 takes the final flush, then shutdown.
  EXPECT_EQ(AgentSend(l_, "shutdown").code, 0);
  Exit e = plugin_.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

// The two paths are fixed, but a configured command path equal to one of
// them keeps its command; the other stays served.
TEST(StatsPaths, ConfiguredCommandPathWins) {
  TempDir t;
  PluginLayout l(t);
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(l.config, R"({"rSyslogFilePath": ")" + l.syslog_file +
                                        R"(", "pluginPath": {"reload": "/eventlog/stats"}, "rules": []})"));
  ASSERT_TRUE(WriteFile(l.syslog_file, ""));
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);
  auto get = [&](const std::string& path) { return CurlPlugin(l, path); };
  EXPECT_EQ(get("/eventlog/stats").out, "RELOADED");
  RunResult metrics = get("/eventlog/metrics");
  EXPECT_NE(metrics.out.find("tarnwick_reloads_total{result=\"accepted\"} 1\n"), std::string::npos) << metrics.out;
  EXPECT_NE(get("/eventlog/nothing").out.find("ErrInvalidPluginPath"), std::string::npos);
}

}  // namespace
}  // namespace twk::harness
