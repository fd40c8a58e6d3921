// Positions in a JSON text, for messages that point at a line and column:
// where a text stops being JSON, and byte offsets as line:column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// PositionOf for many offsets of one text: each answer goes on from the one
// before when the offsets come in increasing order (as findings are
// printed), so a whole file's worth costs one pass over it, not one pass
// per offset (a minified file is a single line).
class PositionCursor {
 public:
  explicit PositionCursor(std::string_view text) : text_(text) {}
  LineColumn At(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t offset_ = 0;  // where `at_` is
  LineColumn at_;
};

// The offset in `original` of an offset into the text the configuration
// decode works on, in which every byte that does not begin a valid UTF-8
// sequence became the three bytes of U+FFFD.
std::size_t OriginalOffset(std::string_view original, std::size_t repaired_offset);

// OriginalOffset for many offsets of one text: one pass over the text when
// made, then a binary search for each offset, in any order.
class OffsetMap {
 public:
  explicit OffsetMap(std::string_view original);
  std::size_t Original(std::size_t repaired_offset) const;

 private:
  // Whether the walk over the text's sequences starts one at `i`.
  bool SequenceStart(std::size_t i) const;

  std::string_view text_;
  std::vector<std::size_t> invalid_;  // offsets of the bytes that begin no valid sequence, ascending
};

}  // namespace twk::check
