// Positions in a JSON text, for messages that point at a line and column:
// where a text stops being JSON, and byte offsets as line:column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace twk::check {

struct SyntaxError {
  std::size_t offset = 0;  // of the first byte that cannot continue the document
  std::string reason;      // "expected ',' or '}' after an object member"
};

// The first place where `text` is not one JSON document (RFC 8259), or
// nothing when it is one. The plugin's own reader decides whether a file
// loads; this only says where the trouble starts.
std::optional<SyntaxError> FindSyntaxError(std::string_view text);

struct LineColumn {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in characters (UTF-8 sequences) of that line
};
LineColumn PositionOf(std::string_view text, std::size_t offset);

// The offset in `original` of an offset into the text the configuration
// decode works on, in which every byte that does not begin a valid UTF-8
// sequence became the three bytes of U+FFFD.
std::size_t OriginalOffset(std::string_view original, std::size_t repaired_offset);

}  // namespace twk::check
