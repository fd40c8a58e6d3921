// The confinement of a running process: on every thread, no_new_privs, then
// the Landlock ruleset (when there is one), then the drop of every
// capability but the ones kept. Afterwards nothing the process executes can
// gain privileges (set-user-id bits and file capabilities are ignored), the
// ruleset bounds what it and its children may touch, and the bounding set
// keeps even a re-executed child from getting back what was dropped.
#pragma once

#include <string>

#include "lib/exception/result.h"
#include "lib/runtime/confine/capabilities.h"

namespace twk::confine {

struct Confinement {
  int RulesetFd = -1;  // a LandlockRuleset's descriptor, or -1: capabilities only
  CapabilitySet Keep = 0;
  int LastCapability = 0;  // LastCapability(), taken before any thread is confined
};

// Applies `c` to every thread (see every_thread.h). `c` must stay alive for
// the process's life: a thread that answers late still reads it.
Error ConfineEveryThread(const Confinement& c);

// What the calling thread has now, for the counters.
struct InForce {
  bool NoNewPrivs = false;
  CapabilitySet Effective = 0;
};
InForce ThisThreadInForce();

}  // namespace twk::confine
