#include "src/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/app/app.h"
#include "lib/app/version.h"
#include "lib/runtime/logger/logger.h"
#include "lib/runtime/sync/thread_name.h"
#include "lib/runtime/sync/wait_group.h"
#include "lib/runtime/util/util.h"
#include "lib/utils/fileio.h"
#include "lib/utils/utils.h"
#include "src/check/check_config.h"
#include "src/check/match_explain.h"
#include "src/confine/confinement.h"
#include "src/entity/run.h"
#include "src/handler/delivery.h"
#include "src/handler/pipes.h"
#include "src/handler/server.h"
#include "src/listeners/listeners.h"
#include "src/model/config.h"
#include "src/model/counters.h"
#include "src/model/position.h"
#include "src/model/status.h"
#include "src/services/event_processor.h"
#include "src/services/rsyslog.h"

namespace twk::startup {

namespace {

constexpr const char* kServiceName = "TARNWICK";

// Messages for the agent's supervisor go to standard output without a line end.
[[noreturn]] void ExitWithMessage(const std::string& msg) {
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

// The logger exists before anything else, so that even "Version" and
// "--help" create or open the log file. Returns the log file's path: the
// command line's second argument, else tarnwick.log beside the executable.
std::string createLogger(const std::vector<std::string>& args) {
  std::error_code ec;
  const std::string argv0 = args.empty() ? std::string() : args[0];
  // Found through PATH, argument 0 holds no directory, and its directory
  // part would be the working directory: the executable is where the kernel
  // says it is.
  std::filesystem::path dir;
  if (argv0.find('/') == std::string::npos) dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (dir.empty() || ec) dir = std::filesystem::absolute(util::DirName(argv0), ec);
  if (ec) {
    logger::Get().Fatal("tarnwick", "",
                        "EventlogFilePathError: Retrieval of absolute file path failed for %s; Error: %v", argv0,
                        ec.message());
    std::_Exit(1);
  }
  const entity::Paths defaults;
  std::string log_file = args.size() >= 3 ? args[2] : (dir.lexically_normal() / defaults.LogFileName).string();
  logger::Config c;
  c.FileName = log_file;
  c.MaxSize = 50;
  c.MaxBackups = 1;
  c.MaxAge = 0;
  // The backups belong to the configured logger: a start that fails before
  // the configuration is read must not delete any of them.
  c.KeepAllBackups = true;
  c.Level = logger::INFO;
  c.ServiceName = kServiceName;
  c.Dest = logger::FILE_DEST;
  if (auto r = logger::Create(c); !r) ExitWithMessage("error while initializing a logger: " + r.error().Text());
  return log_file;
}

// The configuration's level and limits replace the built-in ones; the file
// stays the one start-up opened.
void updateLogger(const model::EventLogPluginConfig& cfg, const std::string& log_file) {
  logger::Config c;
  c.Level = cfg.LogLevel ? *cfg.LogLevel : logger::LogLevel{};
  c.FileName = log_file;
  c.MaxSize = static_cast<int>(static_cast<int32_t>(cfg.MaxLogFileSizeInMB));
  c.MaxBackups = cfg.OldLogFileToKeep;
  c.MaxAge = 0;
  c.ServiceName = kServiceName;
  c.Dest = logger::FILE_DEST;
  if (auto r = logger::Update(c); !r) ExitWithMessage("error while initializing a logger: " + r.error().Text());
}

// The signals the plugin reads instead of dying of them: SIGINT and SIGTERM
// end the run (the same wind-down as a shutdown request: final flush,
// status file, exit status 0), SIGHUP reloads the configuration. Main blocks
// all three before any thread exists, so every thread inherits the block
// and children get a clean mask from their spawn set-up.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal watcher: the signals are read from a signalfd, so the watcher
// sleeps in poll() and wakes for a signal or for Stop(). An end signal
// cancels the run and ends the watch; SIGHUP is passed on to the hang-up
// action and the watch goes on.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(entity::RunContext& ctx) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kWatchedSignals) sigaddset(&set, sig);
    fd_ = sync::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    thread_ = std::jthread([this, &ctx](std::stop_token st) {
      sync::NameThisThread("twk-interrupt");
      sync::Canceller stop_wake;
      std::stop_callback cb(st, [&] { stop_wake.Cancel(); });
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_wake.Fd(), POLLIN, 0}};
      while (!st.stop_requested()) {
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents & POLLIN) return;
        if (p[0].revents & POLLIN) {
          signalfd_siginfo si;
          if (::read(fd_.get(), &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
          if (si.ssi_signo == SIGHUP) {
            HungUp();
            continue;
          }
          ctx.CancelRun();
          return;
        }
      }
    });
  }
  // Stops watching: a signal during the wind-down no longer reaches it.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  ~InterruptWatcher() { Stop(); }

  // From now on SIGHUP calls `action` (on the watcher's thread: it must not
  // block); an empty one puts SIGHUPs aside again. A SIGHUP that came while
  // there was no action (the configuration was still being read) is passed
  // on at once. Returns when no call of the previous action is under way.
  void OnHangup(std::function<void()> action) {
    std::lock_guard lk(mu_);
    hangup_ = std::move(action);
    if (hangup_ && std::exchange(hangup_pending_, false)) hangup_();
  }

 private:
  void HungUp() {
    std::lock_guard lk(mu_);
    if (hangup_) {
      hangup_();
    } else {
      hangup_pending_ = true;
    }
  }

  std::mutex mu_;  // guards the two fields below
  std::function<void()> hangup_;
  bool hangup_pending_ = false;
  sync::UniqueFd fd_;
  std::jthread thread_;
};

// Reloads the configuration for every SIGHUP, on a thread of its own: the
// reload may wait for the event processor to take its signal, and the
// watcher must stay free to see SIGTERM meanwhile. SIGHUPs that come while
// a reload runs are folded into one more reload, which reads the file as it
// is by then.
class HangupReloader {
 public:
  HangupReloader(InterruptWatcher& watcher, std::function<void()> reload)
      : watcher_(watcher), reload_(std::move(reload)) {
    thread_ = std::jthread([this](std::stop_token st) {
      sync::NameThisThread("twk-sighup");
      std::unique_lock lk(mu_);
      while (cv_.wait(lk, st, [&] { return pending_; })) {
        pending_ = false;
        lk.unlock();
        reload_();
        lk.lock();
      }
    });
    watcher_.OnHangup([this] {
      {
        std::lock_guard lk(mu_);
        pending_ = true;
      }
      cv_.notify_one();
    });
  }
  HangupReloader(const HangupReloader&) = delete;
  HangupReloader& operator=(const HangupReloader&) = delete;
  // A reload under way is finished first: it waits at most until the event
  // processor has ended, which closes the reload queue.
  ~HangupReloader() {
    watcher_.OnHangup(nullptr);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  InterruptWatcher& watcher_;
  const std::function<void()> reload_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::jthread thread_;  // last: it goes before what it uses
};

// The start-up action: builds the run (its context, configuration store,
// paths and logger), opens the plugin's pipe, starts the event processor,
// serves control requests until the run is cancelled, then winds down.
twk::Error StartupAction(const std::vector<std::string>& args, const std::string& log_file) {
  // The run's counters: made first, so that they outlive every task that
  // counts into them.
  model::Counters stats(app::GetMetadata().StringFileInfo.ProductVersion);
  // The run's context with a fresh transaction id. Whatever way this
  // function is left, the guard below cancels the run and waits for its
  // counted tasks.
  sync::WaitGroup global_wait;
  entity::RunContext ctx(utils::NewTimeUUID());
  const std::string tx = entity::GetTransactionContextValue(&ctx);
  struct CancelAndWaitOnExit {
    entity::RunContext& ctx;
    sync::WaitGroup& wg;
    ~CancelAndWaitOnExit() {
      ctx.CancelRun();
      wg.Wait();
    }
  } cancel_and_wait{ctx, global_wait};

  // SIGINT or SIGTERM cancels the run from here on.
  InterruptWatcher watcher(ctx);

  // The two queues between the tasks: control commands to the event
  // processor, the event processor to delivery.
  entity::ReloadQueue reload(entity::kReloadQueueCapacity);
  entity::EventQueue events(entity::kEventQueueCapacity);

  // The run's wiring. The paths are the built-in defaults unless the command
  // line gives all five positions (configuration, log file name, the two
  // pipes, the logger pipe).
  model::ConfigStore config;
  entity::Run run{.Ctx = ctx,
                  .Log = logger::Get(),
                  .Config = config,
                  .Stats = stats,
                  .Channels = {.GlobalWait = global_wait, .ReloadEventProcCh = reload, .EventCh = events}};
  entity::Paths& paths = run.Paths;
  paths.LogFilePath = log_file;
  if (args.size() > 5) {
    paths.ConfigPath = args[1];
    paths.LogFileName = args[2];
    paths.AgentToPluginPipe = args[3];
    paths.PluginToAgentPipe = args[4];
    paths.LoggerPipe = args[5];
  }

  // The configuration: read once, published as the record in force, and its
  // log settings applied. A configuration that cannot be read ends the start.
  auto loaded = model::ReadConfigFromJSON(paths.ConfigPath, run.Log);
  if (!loaded) ExitWithMessage("error while reading config: " + loaded.error().Text());
  // Temporaries of a configuration or status write that a kill cut short.
  utils::RemoveStaleTemporaries(paths.ConfigPath);
  utils::RemoveStaleTemporaries(model::StatusFilePath(paths.ConfigPath));
  utils::RemoveStaleTemporaries(model::PositionFilePath(paths.ConfigPath));
  // With the delivery defaults in it before it is published: the socket
  // may serve a rule edit before the delivery task runs, and the edit
  // writes the record in force back to the file. (The delivery task applies
  // them again, which changes nothing then.)
  auto startup_cfg = std::make_shared<const model::EventLogPluginConfig>(
      handler::applyDeliveryDefaults(std::move(*loaded), run.Log, tx));
  config.Publish(startup_cfg);
  stats.Control.ConfigGeneration.Add();
  updateLogger(*startup_cfg, log_file);

  // The plugin's own pipe; a failure is reported to the agent and ends the
  // process.
  logger::Log& log = run.Log;
  namedpipes::Listener listener = handler::connectAgentToPluginPipe(run, *startup_cfg);

  // SIGHUP takes the reload request's own path, so that it counts, logs
  // and signals the event processor exactly as the request does.
  HangupReloader hangup(watcher, [&run, &log, tx] {
    log.Info(tx, "SIGHUP: reloading the configuration");
    protocol::Request request;
    request.TransactionID = tx;
    if (!listeners::NewReload(run).Handle(request)) {
      log.Info(tx, "SIGHUP: reload refused, the configuration in force stays");
    }
  });
  // Where the drop-ins go and what the logrotate file runs. A postrotate
  // command the logrotate file cannot hold is not written: said once here,
  // whether or not a logrotate file is due.
  paths.EtcDir = services::EtcDir();
  if (Error refused; (paths.RotateCommand = services::RotateCommand(&refused)), refused) {
    log.Error(tx, refused.Text(), "postrotate command not used");
  }
  // The event processor: rsyslog set-up, follower and matching.
  auto processor = services::InitEventProcessor(run);
  // Every way the process ends at once (the shutdown request's answer, an
  // agent that cannot be reached) saves the read position first: records
  // still on their way hold it back, so the next start sends them.
  run.exitProcess = [positions = processor->Positions()](int code) {
    if (positions != nullptr) positions->Finish();
    entity::ExitProcessNow(code);
  };

  // Nothing from here on needs root beyond its own files: the drop-ins are
  // written, rsyslog restarted and the socket bound. Every thread (those
  // already running included) drops what it does not need and is confined
  // to the run's directories; the tasks started later inherit it.
  bool unknown_setting = false;
  const bool landlock = confine::LandlockWanted(startup_cfg->Landlock, &unknown_setting);
  if (unknown_setting)
    log.Error(tx, "unknown landlock setting \"" + startup_cfg->Landlock + "\"",
              "Landlock stays on (\"on\" or \"off\")");
  const confine::ConfinementState confined =
      confine::ConfineAfterStartup({.ConfigPath = paths.ConfigPath,
                                    .StatusPath = model::StatusFilePath(paths.ConfigPath),
                                    .LogFilePath = log_file,
                                    .FollowedPath = startup_cfg->RSyslogFilePath,
                                    .PluginPipe = paths.AgentToPluginPipe},
                                   landlock, log, tx);
  stats.SetConfinement(static_cast<uint64_t>(confined.LandlockABI), confined.NoNewPrivs,
                       confine::CapabilityText(confined.Capabilities));

  // The operator's first questions, answered in one line at every start:
  // which build, reading what, following what, reporting where.
  log.Info(tx, "tarnwick %s started: configuration %s, following %s, agent socket %s, control socket %s",
           app::GetMetadata().StringFileInfo.ProductVersion, paths.ConfigPath, startup_cfg->RSyslogFilePath,
           paths.PluginToAgentPipe, paths.AgentToPluginPipe);

  // The request server (which starts the delivery task) serves control
  // requests until the run is cancelled.
  handler::EventLogServer server;
  server.Cfg = startup_cfg;
  server.Positions = processor->Positions();
  handler::Process(server, run, listener);

  // The wind-down: close the plugin's pipe, stop the interrupt watcher,
  // cancel the run and wait for the counted tasks (delivery and its timer,
  // with their final flush), then stop the event processor.
  if (Error e = listener.Close()) log.Error(tx, e.Text(), "Error while closing pipe: %s", paths.AgentToPluginPipe);
  watcher.Stop();
  ctx.CancelRun();
  global_wait.Wait();
  processor.reset();
  return {};
}

}  // namespace

int Main(int argc, char** argv) {
  // Block the watched signals before any thread exists: the watcher reads
  // them from a signalfd.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatchedSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its end must not kill the process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit must fail with EFBIG, handled like any
  // failed write, instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  util::SetInvocation(args.empty() ? "" : args[0]);

  // The checks an operator runs beside a live plugin: they must not open,
  // create or rotate its log file, so their logger writes nowhere.
  const std::vector<app::Tool> tools = {
      {"--check-config", check::kCheckConfigArgs, check::kCheckConfigUsage,
       [](const std::vector<std::string>& a) {
         return check::CheckConfigMain(a, logger::Get(), std::cout, std::cerr);
       }},
      {"--match", check::kMatchArgs, check::kMatchUsage,
       [](const std::vector<std::string>& a) {
         return check::MatchMain(a, logger::Get(), std::cin, std::cout, std::cerr);
       }},
  };
  std::string log_file;
  if (app::FindTool(args, tools)) {
    // The checks watch no signals: SIGTERM and SIGHUP end them as they end
    // any command (SIGINT stays blocked as it always was for them).
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
    logger::Config quiet;
    quiet.Level = logger::INFO;
    quiet.ServiceName = kServiceName;
    quiet.Dest = logger::DISCARD_DEST;
    if (auto r = logger::Create(quiet); !r) ExitWithMessage("error while initializing a logger: " + r.error().Text());
  } else {
    log_file = createLogger(args);
  }
  // The command line; the start-up action is its default action. An error
  // it returns is logged under a transaction id of its own.
  int status = 0;
  twk::Error err =
      app::Create([&args, &log_file](const std::vector<std::string>&) { return StartupAction(args, log_file); }, argc,
                  argv, tools, status, "CONFIG_FILE LOG_FILE PLUGIN_PIPE AGENT_PIPE LOGGER_PIPE");
  if (err) logger::Get().Error(utils::NewTimeUUID(), err.Text(), "Unable to process Request");
  return status;
}

}  // namespace twk::startup
