// Writing JSON documents to files: the indented layout (three blanks per
// level, HTML-safe escaping, a line end after the value), written atomically.
#pragma once

#include <string>

#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "lib/utils/fileio.h"

namespace twk::json {

// Appends `value` in the file layout to `out`. Every Value has a JSON form,
// so this cannot fail today; the Error keeps the serialisation step's coded
// error "ErrJSONFailedToSerialize" in the signature.
Error Serialize(std::string& out, const Value& value);

// Replaces the file at `path` with `value` in the file layout, through
// utils::ReplaceFile: the file is always either the old or the new document;
// a symbolic link is followed (and stays a link) only where no other user
// could have planted it, and is otherwise refused; the file gets mode 0644
// at every write, whatever the umask, and keeps its owner. The document is encoded in
// memory first, so every failure is one of the file's. Coded errors, each
// wrapping the system error:
//   "JSONEmptyFilePath" (no inner error) for an empty path;
//   "ErrJSONFileCreateError" when the path is refused (an untrusted link),
//   the temporary file cannot be opened (or given its mode and the old
//   file's owner), or cannot be renamed over the old one;
//   "ErrJSONFailedToSerialize" when writing the bytes, flushing them to disk
//   or closing the file fails (a full disk, say): the name the agent's
//   family gives a document that did not get into its file.
// `durability` is passed on to utils::ReplaceFile.
Error WriteFile(const std::string& path, const Value& value, utils::Durability durability = utils::Durability::kSynced);

}  // namespace twk::json
