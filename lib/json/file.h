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

// Replaces the file at `path` with `value` in the file layout. The document
// goes to a temporary file in the same directory, which is renamed over the
// old one, so the file is always either the old or the new document. A new
// file gets 0666 less the umask; an existing one keeps its permission bits.
// Coded errors: "JSONEmptyFilePath" (no inner error) for an empty path,
// "ErrJSONFileCreateError" (wrapping the system error) when the file cannot
// be created or written, "ErrJSONFailedToSerialize" from Serialize.
Error WriteFile(const std::string& path, const Value& value);

}  // namespace twk::json
