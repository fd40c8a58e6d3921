// The run's shared objects: the context, the wait group of counted tasks,
// the reload queue and the event queue, and the process-wide path settings.
#pragma once

#include <string>

#include "apimodel/eventlog/event.h"
#include "lib/runtime/sync/queue.h"
#include "src/entity/context.h"

namespace twk::entity {

struct ReloadSignal {};
using ReloadQueue = sync::BoundedQueue<ReloadSignal>;              // ReloadEventProcCh, 1 slot
using EventQueue = sync::BoundedQueue<eventlog::EventLogMessage>;  // EventCh, 100 records

inline constexpr size_t kReloadQueueCapacity = 1;
inline constexpr size_t kEventQueueCapacity = 100;

// Process-wide path settings, written only before any task starts.
struct Paths {
  std::string ConfigPath = "../tarnwick_cfg.json";
  std::string LogFileName = "tarnwick.log";
  std::string AgentToPluginPipe = "\\\\.\\pipe\\CoreToEventlog";
  std::string PluginToAgentPipe = "\\\\.\\pipe\\EventlogToCore";
  std::string LoggerPipe = "\\\\.\\pipe\\logger";
  std::string LogFilePath;
};
Paths& Settings();

}  // namespace twk::entity
