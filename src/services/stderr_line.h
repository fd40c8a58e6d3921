// The set-up's and the follower's own diagnostics: one time-stamped line on
// standard error each, kept out of the plugin's log.
#pragma once

#include <string_view>

namespace twk::services {

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" (local time) to standard error.
void WriteStderrLine(std::string_view text);

}  // namespace twk::services
