// What a test's run refers to besides its context, log and store: the
// counters, the wait group and the two queues, each with the capacity
// start-up gives it.
//
// Header-only. Declare it before the entity::Run that refers to it, so that
// it outlives the run:
//
//   testing::RunParts parts_;
//   entity::Run run_{.Ctx = ctx_, .Log = log_, .Config = store_,
//                    .Stats = parts_.Stats, .Channels = parts_.Channels()};
#pragma once

#include "src/entity/run.h"
#include "src/model/counters.h"

namespace twk::testing {

struct RunParts {
  model::Counters Stats;
  sync::WaitGroup GlobalWait;
  entity::ReloadQueue Reload{entity::kReloadQueueCapacity};
  entity::EventQueue Events{entity::kEventQueueCapacity};

  entity::Channels Channels() { return {GlobalWait, Reload, Events}; }
};

}  // namespace twk::testing
