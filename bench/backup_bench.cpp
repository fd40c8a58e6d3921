// Cost of compressing one backup of the diagnostic log: a 1 MB log of the
// shape a busy plugin writes (a "send request with events" line with a
// report body of about 10 KB, then the agent's answer) is put in place as a
// backup, and a rotating writer's clean-up pass compresses it. Timed: the
// process's CPU for the pass, the start and end of the clean-up thread
// included (the work is on that thread), not the writing of the backup. The
// counter "ratio" is the backup's size over its compressed copy's.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/runtime/logger/rotating_writer.h"

namespace {

namespace fs = std::filesystem;

double ProcessCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string BusyLog(size_t size) {
  std::string out;
  uint64_t w = 1797736358942411639u;
  int seq = 0;
  char stamp[64];
  for (int n = 0; out.size() < size; ++n) {
    std::snprintf(stamp, sizeof stamp, "2026/12/20 03:12:%02d.%06d", (n / 100) % 60, (n * 1733) % 1000000);
    out += stamp;
    out +=
        " vm TARNWICK 30bb3030-fc23-11f1-8e2c-02fc00000001 handler/delivery.cpp:604: INFO   send request with "
        "events: {\"hostname\":\"steady-host\",\"source\":\"steady\",\"legacySourceName\":\"\",\"channel\":"
        "\"user-level messages\",\"facility\":1,\"severity\":5,\"logLevel\":\"\",\"eventID\":0,\"message\":\"";
    for (int i = 0; i < 64; ++i) {
      w += 15000 + static_cast<uint64_t>((seq * 7919) % 9000);
      if (i > 0) out += "; ";
      out += "steady w=" + std::to_string(w) + " seq=" + std::to_string(seq++) +
             " session opened for user service from queue handler after retry lorem ipsum dolor sit amet "
             "consectetur adipiscing elit";
    }
    out +=
        "\",\"xmlView\":\"\",\"createdAt\":\"2026-12-20T03:12:38.943678Z\",\"duplications\":64,\"originID\":"
        "\"steady\"}\n";
    out += stamp;
    out +=
        " vm TARNWICK 30bb3030-fc23-11f1-8e2c-02fc00000001 handler/delivery.cpp:616: INFO   agent Core "
        "response: 200\n";
  }
  out.resize(size);
  out.back() = '\n';
  return out;
}

void BM_CompressOneMegabyteBackup(benchmark::State& state) {
  char tmpl[] = "/tmp/twk-bench-backup-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string log = BusyLog(1 << 20);
  const fs::path backup = dir / "app-2099-01-01T00-00-00.000.log";
  const fs::path gz = backup.string() + ".gz";
  for (auto _ : state) {
    fs::remove(gz);
    std::ofstream(backup, std::ios::binary) << log;
    const double t0 = ProcessCpuSeconds();
    {
      twk::logger::RotatingFileWriter w({(dir / "app.log").string(), 50 << 20, 5, 0, true});
      w.WriteRecord("x\n");  // the first open requests a clean-up pass; the writer's end waits for it
    }
    state.SetIterationTime(ProcessCpuSeconds() - t0);
  }
  state.counters["ratio"] = static_cast<double>(log.size()) / static_cast<double>(fs::file_size(gz));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_CompressOneMegabyteBackup)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
