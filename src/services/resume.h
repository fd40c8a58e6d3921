// Where a start goes on reading: the saved read position looked for in the
// followed file and, when that was rotated while the plugin was down, in
// its first rotated copy ("PATH.1"). Any doubt gives a fresh start (the
// whole file, fetch-time windows from the new start), never a skipped line.
#pragma once

#include <optional>
#include <string>

#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/timeutil.h"
#include "src/model/position.h"

namespace twk::services {

struct ResumePlan {
  enum class Kind {
    kFresh,    // read the followed file from its start
    kResume,   // go on in the followed file at Offset
    kCatchUp,  // read the rotated copy from Offset to its end, then the followed file from its start
  };
  Kind How = Kind::kFresh;
  // The stats' "positionStart": "resumed", "caught up from rotated copy",
  // or why this start is a fresh one.
  std::string Case;
  // The one log line that says which case it is.
  std::string Line;
  bool Problem = false;  // the line is an error: the position was there but could not be used
  // kResume and kCatchUp: the file to read from, already checked.
  sync::UniqueFd File;
  uint64_t Offset = 0;
  // The saved start time, kept by a start that goes on.
  std::optional<utils::Time> StartTime;
  uint64_t CaughtUpBytes = 0;  // kCatchUp: the copy's bytes past Offset
  uint64_t BytesNotFound = 0;  // a position found nowhere: its file's bytes past it, as far as they were read
};

// Looks for the position saved in `position_file` for `followed_path`.
ResumePlan PlanResume(const std::string& position_file, const std::string& followed_path);

// True when the open file `fd` holds the bytes `at` says it held: at least
// Offset bytes, whose first bytes and bytes before Offset have the saved
// fingerprints.
bool HoldsPosition(int fd, const model::FilePosition& at);

}  // namespace twk::services
