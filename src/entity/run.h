// The run's wiring: everything a run shares between its tasks, built once by
// start-up and handed to each module that needs it, so a signature shows what
// a module touches and a test builds its own set instead of changing
// process-wide state.
//
// Who owns what: start-up owns the run's context, the configuration store,
// the counters, the wait group and the two queues for the whole run; Run
// only refers to them. The path settings, the agent link's hooks and the clock are values
// of the Run itself, fixed before any task starts and only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apimodel/eventlog/event.h"
#include "lib/exception/result.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/protocol.h"
#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/queue.h"
#include "lib/runtime/sync/ticker.h"
#include "lib/runtime/sync/wait_group.h"
#include "lib/utils/timeutil.h"
#include "src/entity/context.h"
#include "src/model/config.h"
#include "src/model/counters.h"

namespace twk::entity {

struct ReloadSignal {};
using ReloadQueue = sync::BoundedQueue<ReloadSignal>;              // ReloadEventProcCh, 1 slot
using EventQueue = sync::BoundedQueue<eventlog::EventLogMessage>;  // EventCh, 100 records

inline constexpr size_t kReloadQueueCapacity = 1;
inline constexpr size_t kEventQueueCapacity = 100;

// The path settings: the built-in defaults, or the command line's positions.
struct Paths {
  std::string ConfigPath = "../tarnwick_cfg.json";
  std::string LogFileName = "tarnwick.log";
  std::string AgentToPluginPipe = "\\\\.\\pipe\\CoreToEventlog";
  std::string PluginToAgentPipe = "\\\\.\\pipe\\EventlogToCore";
  std::string LoggerPipe = "\\\\.\\pipe\\logger";
  std::string LogFilePath;
  // The root of the rsyslog and logrotate drop-in directories, and the
  // command the logrotate file runs after a rotation (empty: the packaged
  // rsyslog's own). Start-up takes both from its environment.
  std::string EtcDir = "/etc";
  std::string RotateCommand;
};

// How long an exchange with the agent may wait. An agent that moves no byte
// for Idle fails the send; once the run is cancelled, exchanges still in
// flight and those of the final flush go on only while the agent keeps
// answering, and end AfterCancel after its last sign of life (one grace for
// the whole wind-down, not one per send).
struct AgentTimeouts {
  std::chrono::milliseconds Idle{30'000};
  std::chrono::milliseconds AfterCancel{1'000};
};

// How the run reaches the agent. The defaults are the real ones; a test
// replaces what it stands in for.
struct AgentLink {
  using DialFunc = std::function<Result<namedpipes::Conn>(const std::string& path, std::chrono::milliseconds timeout)>;
  using PauseFunc = std::function<void(std::chrono::milliseconds, RunContext&)>;
  using ExchangeFunc = std::function<Result<protocol::Response>(
      const std::string& path, const std::string& body, const std::vector<std::string>& event_keys,
      namedpipes::Conn& conn, const std::string& broker_path)>;

  // One dial of a pipe.
  DialFunc dialPipe = namedpipes::DialPipe;
  // The pause between two dials of the agent's pipe; it ends early when the
  // run is cancelled.
  PauseFunc pauseBetweenDials = [](std::chrono::milliseconds d, RunContext& ctx) {
    (void)sync::SleepFor(ctx.Token(), d.count());
  };
  // One request/response exchange on a dialled connection. Empty: the
  // plugin's own HTTP exchange (handler::exchangeWithAgent), which lives
  // above this module.
  ExchangeFunc exchangeWithAgent;
  AgentTimeouts Timeouts;
};

// Ends the process at once: stdio flushed, no destructors run.
void ExitProcessNow(int code);

// The run's clock: the wall clock and the tickers of the timed tasks.
struct Clock {
  using TickerFunc = std::function<std::unique_ptr<sync::Ticker>(std::chrono::milliseconds period)>;

  std::function<utils::Time()> Now = utils::Now;            // UTC
  std::function<utils::Time()> NowLocal = utils::NowLocal;  // in the local zone
  // The folding timer's and flush mode's tickers; the period is above zero.
  TickerFunc NewTicker = [](std::chrono::milliseconds period) -> std::unique_ptr<sync::Ticker> {
    return std::make_unique<sync::PeriodicTicker>(period);
  };
};

// The wait group of the run's counted tasks and the two queues between its
// tasks.
struct Channels {
  // The delivery task and its timer register here; the shutdown command and
  // the end of start-up wait on it. The processing task is not counted.
  sync::WaitGroup& GlobalWait;
  // Control commands to the processing task.
  ReloadQueue& ReloadEventProcCh;
  // The processing task (the only producer) to delivery (the only consumer).
  EventQueue& EventCh;
};

// One run's wiring. The references are to things their owner (start-up, or a
// test) keeps alive for longer than any task of the run.
struct Run {
  RunContext& Ctx;
  logger::Log& Log;
  // The record in force: readers take a snapshot per use, writers go
  // through the store's Replace, ReplaceIf and Edit.
  model::ConfigStore& Config;
  // The run's counters: every task counts into them, the request server
  // reads them for the stats and metrics requests.
  model::Counters& Stats;
  entity::Channels Channels;
  entity::Paths Paths;
  AgentLink Agent;
  entity::Clock Clock;
  // Ends the process (after a shutdown reply, or when the agent cannot be
  // reached); a test records the code instead.
  std::function<void(int)> exitProcess = ExitProcessNow;
  // A control connection whose whole request (head and body) has not come
  // this long after it was accepted is closed (and logged), however its
  // bytes trickle in, so that no peer can hold up the commands behind it.
  std::chrono::milliseconds ControlRequestTimeout{10'000};
};

}  // namespace twk::entity
