#include "src/services/event_processor.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "lib/runtime/sync/thread_name.h"
#include "src/model/config.h"
#include "src/services/matcher.h"
#include "src/services/rsyslog.h"
#include "src/services/stderr_line.h"

namespace twk::services {

namespace {

[[noreturn]] void ExitWithError(const Error& e) {
  WriteStderrLine(e.Text());
  std::_Exit(1);
}

}  // namespace

EventProcessor::EventProcessor(entity::RunContext& ctx, logger::Log& log, entity::ReloadQueue& reload,
                               std::unique_ptr<Follower> follower, LineHandler on_line, FatalHandler on_fatal)
    : ctx_(ctx),
      log_(log),
      reload_(reload),
      follower_(std::move(follower)),
      on_line_(std::move(on_line)),
      on_fatal_(on_fatal ? std::move(on_fatal) : FatalHandler(ExitWithError)),
      task_([this] {
        sync::NameThisThread("twk-read");
        Run();
      }) {}

EventProcessor::~EventProcessor() {
  stop_.Cancel();
  if (task_.joinable()) task_.join();
}

void EventProcessor::Run() {
  const std::string tx = entity::GetTransactionContextValue(&ctx_);
  const std::array<int, 3> wake = {ctx_.CancelFd(), reload_.ReadyFd(), stop_.Fd()};
  for (;;) {
    if (ctx_.Cancelled() || stop_.Cancelled()) break;
    if (follower_) {
      std::string_view line;
      switch (follower_->Wait(line, wake)) {
        case Follower::Next::kLine:
          on_line_(line);
          continue;
        case Follower::Next::kFailed:
          log_.Error(tx, follower_->Failure().Text(), "error tailing file");
          continue;
        case Follower::Next::kWoken:
          break;
      }
    } else {
      std::array<pollfd, 3> p{};
      for (size_t i = 0; i < wake.size(); ++i) p[i] = {wake[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    }
    if (ctx_.Cancelled() || stop_.Cancelled()) break;
    if (reload_.TryPop()) log_.Debug(tx, "Reload event processor");
  }
  // Nobody takes reload signals any more: a control command waiting for the
  // slot would otherwise hold the request server (and the process) forever.
  reload_.Close();
  Error stopped = follower_ ? follower_->Stop() : Error{};
  if (stopped) {
    on_fatal_(stopped);
  } else {
    log_.Debug(tx, "Cancel event processor");
  }
  ended_.store(true, std::memory_order_release);
}

std::unique_ptr<EventProcessor> InitEventProcessor(const entity::Run& run, sync::WaitGroup& /*wg*/,
                                                   entity::ReloadQueue& reload, entity::EventQueue& events,
                                                   model::Counters* stats) {
  const std::string tx = entity::GetTransactionContextValue(&run.Ctx);
  logger::Log& log = run.Log;
  auto cfg = run.Config.Load();
  const std::string output = cfg ? cfg->RSyslogFilePath : std::string();
  CMD cmd;
  std::string missing_dir;
  const std::vector<DropIn> table = DropInTable();
  if (Error e = configureRSyslog(table, cmd, output, &missing_dir)) {
    if (missing_dir.empty()) {
      log.Error(tx, e.Text(), "error creating configs");
    } else {
      // Otherwise the follower waits for a file nobody writes, and nothing
      // says why.
      if (table.front().Path.rfind(missing_dir + "/", 0) == 0) {
        log.Error(tx, "missing directory " + missing_dir + ":",
                  "no rsyslog drop-in installed (is rsyslog installed? It is only recommended): nothing writes %s "
                  "until it is and the plugin is restarted",
                  output);
      } else {
        log.Error(tx, "missing directory " + missing_dir + ":",
                  "no logrotate file installed (is logrotate installed?): nothing rotates %s", output);
      }
      if (stats) stats->SetDropInDirectoriesMissing(1);
    }
  }

  std::unique_ptr<Follower> follower;
  if (stats) stats->SetFollowedPath(output);
  FollowerOptions opts;
  opts.Stats = stats;
  opts.OnDrained = [&events] { events.Publish(); };
  auto started = Follower::Start(output, std::move(opts));
  if (started) {
    follower = std::move(started).value();
  } else {
    log.Error(tx, started.error().Text(), "error tailing file");
  }

  const utils::Time start = run.Clock.Now();
  auto on_line = [&run, &events, start, stats](std::string_view line) { tailing(run, line, start, events, stats); };
  return std::make_unique<EventProcessor>(run.Ctx, log, reload, std::move(follower), std::move(on_line));
}

}  // namespace twk::services
