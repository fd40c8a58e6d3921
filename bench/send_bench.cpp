// Requests per second of sending reports to a real agent over its unix
// socket: the plugin's whole send (encode, event keys, dial, POST, response,
// status-file bookkeeping) for one record alone, as the folding mode sends,
// and for a batch of records in one array, as the flush mode sends; and the
// transport alone (dial plus one exchange of a ready body).
//
// The agent is the reference agent, `tarnwick-agent serve`, found next to
// this binary and started once for all the benchmarks; its JSON lines go to
// /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apimodel/eventlog/event.h"
#include "bench/typical_record.h"
#include "lib/runtime/logger/logger.h"
#include "src/entity/run.h"
#include "src/handler/delivery.h"
#include "src/handler/pipes.h"
#include "src/handler/server.h"
#include "tests/support/run_parts.h"

extern char** environ;

namespace {

using namespace twk;

std::string g_dir;   // the temporary folder of the agent's socket
std::string g_pipe;  // the agent's socket
pid_t g_agent = -1;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool StartAgent() {
  const std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick-agent").string();
  const char* argv[] = {bin.c_str(), "serve", "--pipe", g_pipe.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (g_dir + "/agent.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int rc = posix_spawn(&g_agent, bin.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "bench_send: cannot start %s\n", bin.c_str());
    g_agent = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!IsSocket(g_pipe)) {
    int st;
    if (::waitpid(g_agent, &st, WNOHANG) == g_agent || std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "bench_send: the agent did not start listening on %s\n", g_pipe.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void StopAgent() {
  if (g_agent <= 0) return;
  ::kill(g_agent, SIGINT);
  int st;
  ::waitpid(g_agent, &st, 0);
  g_agent = -1;
}

// Each record of a batch its own message, as distinct lines give.
eventlog::EventLogMessage Record(int i) {
  eventlog::EventLogMessage m = bench::TypicalRecord();
  m.Message = "Failed password for invalid user admin from 198.51.100.23 port 50522 ssh2; id=" + std::to_string(i);
  m.CreatedAt = utils::Time{1797307200, i * 1000, 0};
  return m;
}

// What a send needs: the run (real agent link, a discarding logger) and the
// server's settings.
struct Wiring {
  Wiring() : run{.Ctx = ctx, .Log = Log(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()} {
    run.Paths.ConfigPath = g_dir + "/tarnwick_cfg.json";
    run.Paths.PluginToAgentPipe = g_pipe;
    // An agent that cannot be reached ends the plugin; here it only fails
    // the benchmark (the dial then returns no connection).
    run.exitProcess = [](int) {};
    model::EventLogPluginConfig cfg;
    cfg.AgentPath.Data = "/eventlog/data";
    server.Cfg = std::make_shared<const model::EventLogPluginConfig>(cfg);
  }
  static logger::Log& Log() {
    static logger::Log* log = [] {
      logger::Config lc;
      lc.Name = "send-bench";
      lc.ServiceName = "BENCH";
      lc.Dest = logger::DISCARD_DEST;
      auto l = logger::Create(lc);
      if (!l) std::abort();
      return *l;
    }();
    return *log;
  }

  entity::RunContext ctx{"bench"};
  model::ConfigStore store;
  twk::testing::RunParts parts;
  entity::Run run;
  handler::EventLogServer server;
};

// A report as folding sends it on a steady stream: the distinct messages
// of about a second's lines joined by "; " up to the length limit (about
// 10,000 bytes), the repeats among them counted as duplications.
eventlog::EventLogMessage FoldedRecord() {
  eventlog::EventLogMessage m = bench::TypicalRecord();
  m.Hostname = "steady-host";
  m.Source = "steady";
  m.Channel = "user-level messages";
  m.Facility = 1;
  m.Severity = 5;
  m.Message.clear();
  int distinct = 0;
  for (int64_t seq = 0;; ++seq) {
    const std::string text = "steady w=17973072001" + std::to_string(234567890 + seq * 20000) +
                             " seq=" + std::to_string(seq) +
                             " session opened for user service from queue handler after retry lorem ipsum dolor "
                             "sit amet consectetur adipiscing elit";
    if (m.Message.size() + 2 + text.size() >= 10000) break;
    if (!m.Message.empty()) m.Message.append("; ");
    m.Message.append(text);
    ++distinct;
  }
  m.Duplications = distinct - 1 + distinct / 19;
  m.CreatedAt = utils::Time{1797307200, 456789000, 0};
  return m;
}

// handler::sendRequestToAgent of the folded record above, one a request.
void BM_SendFoldedReport(benchmark::State& state) {
  Wiring w;
  const std::vector<eventlog::EventLogMessage> records{FoldedRecord()};
  std::atomic<int64_t> status_writes{0};
  {
    handler::StatusWrites status(handler::kStatusWriteInterval, [&](const utils::Time&) { ++status_writes; });
    for (auto _ : state) (void)handler::sendRequestToAgent(w.server, w.run, records, true, &status);
  }
  if (status_writes.load() == 0) state.SkipWithError("the agent accepted no request");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(records[0].Message.size()));
}
BENCHMARK(BM_SendFoldedReport)->UseRealTime()->MeasureProcessCPUTime();

// handler::sendRequestToAgent of `records` records per request (1: a single
// object, as folding mode sends; more: an array, as flush mode sends). The
// status-file writes go through the same coalescing as in the plugin, to a
// counter instead of the file.
void BM_SendRequestToAgent(benchmark::State& state) {
  const int per_request = static_cast<int>(state.range(0));
  Wiring w;
  std::vector<eventlog::EventLogMessage> records;
  for (int i = 0; i < per_request; ++i) records.push_back(Record(i));
  std::atomic<int64_t> status_writes{0};
  int64_t requests = 0;
  {
    handler::StatusWrites status(handler::kStatusWriteInterval, [&](const utils::Time&) { ++status_writes; });
    for (auto _ : state) {
      (void)handler::sendRequestToAgent(w.server, w.run, records, per_request == 1, &status);
      ++requests;
    }
  }
  if (status_writes.load() == 0) state.SkipWithError("the agent accepted no request");
  state.SetItemsProcessed(requests);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(requests * per_request), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendRequestToAgent)->ArgName("records")->Arg(1)->Arg(100)->UseRealTime();

// The transport alone: handler::dialAgentPipe and one exchangeWithAgent of
// a body encoded beforehand, then the close.
void BM_DialAndExchange(benchmark::State& state) {
  Wiring w;
  const eventlog::EventLogMessage m = Record(0);
  std::string body;
  (void)eventlog::AppendJSON(body, m);
  const std::vector<std::string> keys = handler::extractEventHeaders(std::vector<eventlog::EventLogMessage>{m});
  const std::string path = w.server.Cfg->AgentPath.Data, broker(handler::kBrokerPathEventLog);
  int64_t ok = 0;
  for (auto _ : state) {
    namedpipes::Conn conn = handler::dialAgentPipe(w.run, g_pipe);
    if (!conn.IsOpen()) {
      state.SkipWithError("the agent's socket could not be dialled");
      break;
    }
    auto resp = handler::exchangeWithAgent(w.run, path, body, keys, conn, broker);
    if (resp && resp->Status == 200) ++ok;
    (void)conn.Close();
  }
  if (!state.error_occurred() && ok != state.iterations()) state.SkipWithError("an exchange with the agent failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DialAndExchange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string tmpl = (std::filesystem::temp_directory_path() / "twk-send-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  g_pipe = g_dir + "/a.sock";
  int rc = 1;
  if (StartAgent()) {
    benchmark::RunSpecifiedBenchmarks();
    rc = 0;
  }
  StopAgent();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
