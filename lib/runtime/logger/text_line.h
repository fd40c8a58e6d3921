// The text-line layout of log records.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/timeutil.h"

namespace twk::logger {

// "YYYY/MM/DD hh:mm:ss.uuuuuu" in UTC, microseconds truncated.
void AppendLogTime(std::string& out, const utils::Time& t);
// The last directory and the file name of a source path (the whole path
// when it has fewer than two slashes after its first character).
std::string_view ShortCaller(std::string_view path);
// One whole record: header columns, message, and a line feed unless the
// message already ends with one.
void AppendTextLine(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                    std::string_view tx, std::string_view file, int line, std::string_view level_name,
                    std::string_view message);

}  // namespace twk::logger
