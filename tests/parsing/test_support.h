// Helpers shared by the parsing and matching tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"
#include "tests/support/log_capture.h"

namespace twk::testing {

// A wall-clock time at `offset` seconds east of UTC.
inline utils::Time At(int64_t y, unsigned mo, unsigned d, int h, int mi, int s, int32_t nsec = 0, int32_t offset = 0) {
  const int64_t local = utils::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return utils::Time{local - offset, nsec, offset};
}

}  // namespace twk::testing
