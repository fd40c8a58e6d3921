#include "src/services/event_processor.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "lib/runtime/sync/thread_name.h"
#include "lib/utils/utils.h"
#include "src/model/config.h"
#include "src/services/matcher.h"
#include "src/services/resume.h"
#include "src/services/rsyslog.h"
#include "src/services/stderr_line.h"

namespace twk::services {

namespace {

// Once a read has brought lines, the reading task waits this long before it
// looks for more (the first line after a quiet spell is read at once). On a
// steady stream of a few thousand lines a second that turns a wake-up (of
// this task and of the delivery task) per line into one per few lines; a
// backlog is never held back. It adds at
// most this much to a line's way to the agent, small beside folding's
// one-second ticks and flush mode's interval.
constexpr std::chrono::microseconds kReadGather{2000};
// A stream that brought less than this in one gather (about ten lines, a few
// thousand lines a second or fewer) gathers for kSparseReadGather instead:
// at a thousand lines a second a 2 ms gather reads two lines a wake-up, and
// the wake-ups of this task and the delivery task were most of the cost of
// a line. The longer wait is still a few milliseconds on a line's way, where
// folding's timing or flush mode's interval set the latency.
constexpr std::chrono::microseconds kSparseReadGather{5000};
constexpr size_t kSparseReadBytes = 2048;

[[noreturn]] void ExitWithError(const Error& e) {
  WriteStderrLine(e.Text());
  std::_Exit(1);
}

}  // namespace

EventProcessor::EventProcessor(entity::RunContext& ctx, logger::Log& log, entity::ReloadQueue& reload,
                               std::unique_ptr<Follower> follower, LineHandler on_line, FatalHandler on_fatal,
                               std::unique_ptr<model::PositionTracker> positions)
    : positions_(std::move(positions)),
      ctx_(ctx),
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

std::unique_ptr<EventProcessor> InitEventProcessor(const entity::Run& run) {
  const std::string tx = entity::GetTransactionContextValue(&run.Ctx);
  logger::Log& log = run.Log;
  entity::ReloadQueue& reload = run.Channels.ReloadEventProcCh;
  entity::EventQueue& events = run.Channels.EventCh;
  model::Counters& stats = run.Stats;
  auto cfg = run.Config.Load();
  const std::string output = cfg ? cfg->RSyslogFilePath : std::string();
  CMD cmd;
  std::string missing_dir;
  const std::vector<DropIn> table = DropInTable(run.Paths.EtcDir, run.Paths.RotateCommand);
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
      stats.SetDropInDirectoriesMissing(1);
    }
  }

  // The read position: where this start goes on, and the keeper that saves
  // it as records are answered.
  const std::string position_file = model::PositionFilePath(run.Paths.ConfigPath);
  bool keep_position = utils::SwitchOn(cfg ? cfg->ReadPosition : std::string());
  ResumePlan plan;
  if (keep_position && position_file == run.Paths.ConfigPath) {
    // Only a configuration file itself named "tarnwick_position.json" gets
    // here; never write over the configuration.
    keep_position = false;
    log.Error(tx, "read position file " + position_file + " would replace the configuration file:",
              "the read position is off");
  }
  if (!keep_position) {
    plan.Case = "position off";
  } else {
    plan = PlanResume(position_file, output);
    if (plan.Problem) {
      log.Error(tx, plan.Case + ":", "%s", plan.Line);
    } else {
      log.Info(tx, "%s", plan.Line);
    }
  }
  stats.SetPositionStart(plan.How != ResumePlan::Kind::kFresh, plan.Case, plan.CaughtUpBytes, plan.BytesNotFound);

  // What the follower's callbacks and the line handler reach once both exist.
  struct Wiring {
    Follower* follower = nullptr;
    model::PositionTracker* positions = nullptr;
  };
  auto wiring = std::make_shared<Wiring>();

  std::unique_ptr<Follower> follower;
  stats.SetFollowedPath(output);
  FollowerOptions opts;
  opts.Gather = kReadGather;
  opts.SparseGather = kSparseReadGather;
  opts.SparseBytes = kSparseReadBytes;
  opts.OnDrained = [&events, wiring] {
    if (wiring->positions) wiring->positions->Advance(wiring->follower->Handed());
    events.Publish();
  };
  const uint64_t resume_offset = plan.Offset;
  const bool resumed = static_cast<bool>(plan.File);
  FollowerOptions fresh_opts = opts;
  auto started = plan.File ? Follower::Start(output, stats, std::move(opts),
                                             Follower::ResumeAt{std::move(plan.File), resume_offset})
                           : Follower::Start(output, stats, std::move(opts));
  if (!started && resumed) {
    // The file changed between the look at it and the start (shorter than
    // the position now): read it as a fresh start would.
    log.Error(tx, started.error().Text(), "the read position cannot be used after all: reading %s from its start",
              output);
    plan = ResumePlan{};
    plan.Case = "position not found";
    stats.SetPositionStart(false, plan.Case, 0, 0);
    started = Follower::Start(output, stats, std::move(fresh_opts));
  }
  if (started) {
    follower = std::move(started).value();
  } else {
    log.Error(tx, started.error().Text(), "error tailing file");
  }

  const utils::Time start = plan.StartTime ? *plan.StartTime : run.Clock.Now();
  std::unique_ptr<model::PositionTracker> positions;
  if (keep_position && follower) {
    model::PositionTracker::Options po;
    po.FilePath = position_file;
    po.FollowedPath = output;
    po.StartTime = start;
    po.Now = run.Clock.NowLocal;
    po.OnSaveError = [&log, tx](const std::string& e) { log.Error(tx, e, "error saving the read position"); };
    positions = std::make_unique<model::PositionTracker>(std::move(po), follower->Handed(), stats);
    wiring->follower = follower.get();
    wiring->positions = positions.get();
  }
  std::function<uint64_t()> take_hold;
  if (positions) {
    take_hold = [wiring] {
      return wiring->positions->Take(wiring->follower->LineStart(), wiring->follower->LineEnd());
    };
  }
  auto on_line = [&run, start, take_hold = std::move(take_hold)](std::string_view line) {
    tailing(run, line, start, take_hold ? &take_hold : nullptr);
  };
  return std::make_unique<EventProcessor>(run.Ctx, log, reload, std::move(follower), std::move(on_line),
                                          EventProcessor::FatalHandler{}, std::move(positions));
}

}  // namespace twk::services
