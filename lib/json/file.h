// Writing JSON documents to files: the indented layout (three blanks per
// level, HTML-safe escaping, a line end after the value), written atomically.
#pragma once

#include <string>

#include "lib/exception/result.h"
#include "lib/json/writer.h"

namespace twk::json {

// Appends `value` in the file layout to `out`. Coded error
// "ErrJSONFailedToSerialize" (wrapping the encoder's error) on failure.
Error Serialize(std::string& out, const Value& value);

// Replaces the file at `path` with `value` in the file layout, through
// utils::ReplaceFile: the file is always either the old or the new document;
// a symbolic link stays a link; an existing file keeps its permission bits
// and owner, a new one gets 0666 less the umask. Coded errors, each wrapping
// the system error:
//   "JSONEmptyFilePath" (no inner error) for an empty path;
//   "ErrJSONFileCreateError" when the file cannot be created or cannot take
//   the old one's place;
//   "ErrJSONFailedToSerialize" when the document cannot be written into it
//   (a full disk, say), as for an encoding failure.
Error WriteFile(const std::string& path, const Value& value);

}  // namespace twk::json
