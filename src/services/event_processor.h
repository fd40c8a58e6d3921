// The event processor: installs the rsyslog and logrotate set-up, follows
// rsyslog's RFC 5424 output file and hands every line to `tailing` on its
// own task, until the run is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "lib/exception/result.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/cancel.h"
#include "lib/runtime/sync/wait_group.h"
#include "lib/utils/timeutil.h"
#include "src/entity/context.h"
#include "src/entity/run.h"
#include "src/model/counters.h"
#include "src/model/position.h"
#include "src/services/follower.h"

namespace twk::services {

// The processing task. It owns the follower (which runs inside the task,
// multiplexing the file's notifications with the run's cancellation, the
// reload queue and its own stop signal) and a std::jthread.
//
// Loop: the run's cancellation ends it; a reload token is logged at debug
// level; a line goes to the line handler. After the loop the follower is
// stopped; a failure it still reports then is fatal (the fatal handler, by
// default: the error on standard error and exit status 1), otherwise
// "Cancel event processor" is logged at debug level.
//
// A follower that fails while running is logged ("error tailing file") once
// per failure and retried whenever the file or its directory changes; the
// task never spins on it. Without a follower (it could not be started) the
// task serves only cancellation and reload tokens.
class EventProcessor {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  using FatalHandler = std::function<void(const Error&)>;

  // Starts the task. `follower` may be null. `positions`, when given, is
  // kept until the task has ended, then saves the read position a last time.
  EventProcessor(entity::RunContext& ctx, logger::Log& log, entity::ReloadQueue& reload,
                 std::unique_ptr<Follower> follower, LineHandler on_line, FatalHandler on_fatal = {},
                 std::unique_ptr<model::PositionTracker> positions = nullptr);
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;
  // Stops the task (also when the run is not cancelled) and joins it. A line
  // handler blocked on a full event queue returns only on the run's
  // cancellation or when the queue gets room.
  ~EventProcessor();

  // True once the task has left its loop and finished its wind-down.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

  // The read position's keeper; null when the position is off. Lives as
  // long as the processor.
  model::PositionTracker* Positions() const { return positions_.get(); }

 private:
  void Run();

  // Declared first, so it goes last: the task and the follower are gone
  // when it saves the position a last time.
  std::unique_ptr<model::PositionTracker> positions_;
  entity::RunContext& ctx_;
  logger::Log& log_;
  entity::ReloadQueue& reload_;
  std::unique_ptr<Follower> follower_;
  LineHandler on_line_;
  FatalHandler on_fatal_;
  sync::Canceller stop_;
  std::atomic<bool> ended_{false};
  std::jthread task_;  // last: started once everything it uses exists
};

// Start-up's entry: configureRSyslog (its error logged as "error creating
// configs"), the follower on the RSyslogFilePath of the run's record in
// force ("error tailing file" when it cannot be started), the start time
// from the run's clock (or the one saved with the read position, below),
// then the processing task calling `tailing` for every line. `run` (its
// counters and queues included) must outlive the returned processor. The
// processing task is not one of the run's counted tasks: it does not
// register with the run's GlobalWait; the processor's destruction stops and
// joins it. The follower and `tailing` count into the run's counters.
//
// Unless the configuration's readPosition is "off", reading goes on from the
// position saved beside the configuration file (see resume.h), fetch-time
// windows keep the start time saved with it, and every record put on the
// event queue holds the position back until it is released (Positions()).
std::unique_ptr<EventProcessor> InitEventProcessor(const entity::Run& run);

}  // namespace twk::services
