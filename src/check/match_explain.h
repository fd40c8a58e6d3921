// `tarnwick --match FILE [LINE...]`: for each line, what the plugin parses
// from it and which rule of the configuration selects it, or for each rule
// the first test it fails. The judgement is the plugin's own rule walk
// (services::explainLine), with the time of this run as the start time.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/writer.h"
#include "lib/runtime/logger/log.h"
#include "lib/utils/timeutil.h"
#include "src/model/config.h"

namespace twk::check {

// One line explained, readable: the line, its fields (or why it is not a
// record), each rule tried and the verdict. Ends with a line end.
std::string ExplainText(const model::EventLogPluginConfig& cfg, std::string_view line, size_t number,
                        const utils::Time& start);

// The same as one JSON object (no line end).
json::Value ExplainJSON(const model::EventLogPluginConfig& cfg, std::string_view line, size_t number,
                        const utils::Time& start);

// The option's whole run over its arguments (those after "--match"): FILE,
// "--json", then the lines; without lines, standard input is read line by
// line. Returns the exit status: 0 once every line is explained, 1 when the
// configuration cannot be read or the arguments are wrong. The plugin's
// loader logs through `log`.
int MatchMain(const std::vector<std::string>& args, logger::Log& log, std::istream& in, std::ostream& out,
              std::ostream& err);

inline constexpr const char* kMatchArgs = "FILE [--json] [LINE...]";
inline constexpr const char* kMatchUsage =
    "tell which rule selects each LINE (or line of standard input), or why none does, and exit";

}  // namespace twk::check
