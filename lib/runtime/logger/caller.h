// Attribution of records to a call further out than the logging call.
#pragma once

#include <string>

namespace twk::logger {

// Finds the first call outside the logger on the current stack and moves
// `extra` calls further out from it. False when the stack has no such frame
// or its source location is unknown (no debug information).
bool CallerOutwards(int extra, std::string& file, int& line);

}  // namespace twk::logger
