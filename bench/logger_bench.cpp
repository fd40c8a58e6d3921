// Cost of one log record on the calling thread: a text line at INFO into the
// rotating file (in a temporary folder) or into a null writer, a line that
// carries a 10 KB report body, an error line repeated as fast as it can be
// (a flood: most of it is left out), and a record stopped by the level gate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/runtime/logger/logger.h"

namespace {

class NullWriter final : public twk::logger::Writer {
 public:
  bool Write(std::string_view b) override {
    benchmark::DoNotOptimize(b.data());
    return true;
  }
};

const std::string kTx = "0c6f3a52-5b3e-11ef-9f1c-7a2b3c4d5e6f";

twk::logger::Log& Make(const std::string& name, const std::string& file) {
  twk::logger::Config c;
  c.Name = name;
  c.FileName = file;
  c.ServiceName = "TARNWICK";
  c.Level = twk::logger::INFO;
  c.MaxSize = 50;
  c.MaxBackups = 1;
  c.Dest = file.empty() ? twk::logger::DISCARD_DEST : twk::logger::FILE_DEST;
  auto r = twk::logger::Create(c);
  return r.ok() ? **r : twk::logger::GetViaName(name);
}

void BM_TextLineToNullWriter(benchmark::State& state) {
  static NullWriter null;
  twk::logger::Log& log = Make("bench-null", "");
  log.SetWriter(&null);
  for (auto _ : state) log.Info(kTx, "agent Core response: %d from %s", 200, "pipe");
}
BENCHMARK(BM_TextLineToNullWriter);

// The "send request with events" line carries a whole report body.
void BM_LongTextLineToNullWriter(benchmark::State& state) {
  static NullWriter null;
  twk::logger::Log& log = Make("bench-long", "");
  log.SetWriter(&null);
  std::string body;
  while (body.size() < 10000) body += R"j({"source":"web01","message":"session opened for user root by (uid=0)"},)j";
  for (auto _ : state) log.Info(kTx, "send request with events: %s", body);
}
BENCHMARK(BM_LongTextLineToNullWriter);

void BM_RepeatedErrorLineToNullWriter(benchmark::State& state) {
  static NullWriter null;
  twk::logger::Log& log = Make("bench-error", "");
  log.SetWriter(&null);
  const std::string line = "<13>1 2024-03-05T09:07:02.004Z web01 app - - - not a valid header";
  for (auto _ : state) log.Error(kTx, "parsing error", "error parsing line: %s", line);
}
BENCHMARK(BM_RepeatedErrorLineToNullWriter);

void BM_TextLineToFile(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "twk-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  twk::logger::Log& log = Make("bench-file-" + dir, dir + "/bench.log");
  for (auto _ : state) log.Info(kTx, "agent Core response: %d from %s", 200, "pipe");
  log.SetWriter(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TextLineToFile);

// The floor of the file case: one write(2) of a line of the same length, the
// one system call every record costs because nothing is buffered.
void BM_RawWriteOfOneLine(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "twk-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const int fd = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line(150, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RawWriteOfOneLine);

void BM_BelowLevelGate(benchmark::State& state) {
  twk::logger::Log& log = Make("bench-gate", "");
  for (auto _ : state) log.Debug(kTx, "suppressed %d %s", 200, "pipe");
}
BENCHMARK(BM_BelowLevelGate);

}  // namespace
