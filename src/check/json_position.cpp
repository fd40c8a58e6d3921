/*
 * Finds the first syntax error in a JSON text and turns byte offsets into lines and columns. The
 * scanner moves one index forward through the text and stops at the first failure, whose offset
 * already counts in the text it was given. Offsets counted in a repaired text, where an invalid
 * UTF-8 byte takes up three bytes, go through OffsetMap first. PositionCursor then counts lines
 * and characters up to an original offset, and remembers where it stopped so that ascending
 * lookups share one pass.
 */
#include "src/check/json_position.h"

#include <algorithm>

#include "lib/json/utf8.h"

namespace twk::check {

namespace {

// A recursive-descent reader that only validates. Nesting is bounded like
// the plugin's reader bounds it, so a hostile file cannot exhaust the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::optional<SyntaxError> Run() {
    Blank();
    if (!Value(0)) return err_;
    Blank();
    if (i_ != t_.size()) Fail("unexpected text after the end of the document");
    return err_;
  }

 private:
  // Counts open objects and arrays together: the outermost one has depth 1, so 1024 may be nested
  // and the next one fails.
  static constexpr int kMaxDepth = 1024;

  // The error is placed wherever i_ stands, so callers move i_ first when another spot is more
  // useful. Callers return at once on false, which keeps the first error from being overwritten.
  bool Fail(std::string reason) {
    err_ = SyntaxError{i_, std::move(reason)};
    return false;
  }
  bool AtEnd() const { return i_ >= t_.size(); }
  void Blank() {
    while (!AtEnd() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool Value(int depth) {
    if (AtEnd()) return Fail("unexpected end of the text, a value is missing");
    switch (t_[i_]) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        if (t_[i_] == '-' || (t_[i_] >= '0' && t_[i_] <= '9')) return Number();
        if (t_[i_] == '\'') return Fail("strings take double quotes, not single ones");
        return Fail("expected a value (object, array, string, number, true, false or null)");
    }
  }

  // Near the end of the text substr gives a shorter piece, so "tru" simply compares unequal. What
  // follows the word is left to the caller: "nullx" fails there on the x.
  bool Word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w)
      return Fail("expected a value (object, array, string, number, true, false or null)");
    i_ += w.size();
    return true;
  }

  bool Digits() {
    if (AtEnd() || t_[i_] < '0' || t_[i_] > '9') return Fail("expected a digit");
    while (!AtEnd() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return true;
  }

  bool Number() {
    if (t_[i_] == '-') ++i_;
    if (!AtEnd() && t_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0.5" and "-0" pass, while "01" fails with i_ on the 1.
      if (!AtEnd() && t_[i_] >= '0' && t_[i_] <= '9') return Fail("a number does not begin with 0");
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && t_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  static bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool String() {
    const std::size_t open = i_;
    ++i_;  // the opening quote
    while (!AtEnd()) {
      // Unsigned, because with a signed char the bytes of non-ASCII characters would be negative
      // and fail the control character test below.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\n') {
        i_ = open;  // where the string began is what the reader must find
        return Fail("string not closed before the line end");
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        ++i_;
        // A backslash as the last byte leaves the loop and is reported as an unclosed string.
        if (AtEnd()) break;
        const char e = t_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= t_.size() || !Hex(t_[i_ + k])) {
              i_ += k;
              return Fail("\\u takes four hexadecimal digits");
            }
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          // Back to the backslash, so the error points at the start of the escape.
          --i_;
          return Fail("unknown escape in a string (a backslash is written \\\\)");
        }
        // Stepping over the escaped character here keeps \" from closing the string.
        ++i_;
        continue;
      }
      ++i_;
    }
    i_ = open;
    return Fail("string not closed before the end of the text");
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return Fail("objects and arrays nested too deep");
    ++i_;
    Blank();
    if (!AtEnd() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Blank();
      if (AtEnd()) return Fail("unexpected end of the text inside an object");
      if (t_[i_] != '"') {
        // An empty object has returned above, so a '}' seen here can only follow a comma.
        return Fail(t_[i_] == '}' ? "a comma before '}' (trailing commas are not JSON)"
                                  : "expected a key in double quotes");
      }
      if (!String()) return false;
      Blank();
      if (AtEnd() || t_[i_] != ':') return Fail("expected ':' after the key");
      ++i_;
      Blank();
      // The depth goes on unchanged, since Value adds one when it opens a nested object or array.
      if (!Value(depth)) return false;
      Blank();
      if (AtEnd()) return Fail("unexpected end of the text inside an object");
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return Fail("expected ',' or '}' after an object member");
      ++i_;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return Fail("objects and arrays nested too deep");
    ++i_;
    Blank();
    if (!AtEnd() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Blank();
      if (!AtEnd() && t_[i_] == ']') return Fail("a comma before ']' (trailing commas are not JSON)");
      if (!Value(depth)) return false;
      Blank();
      if (AtEnd()) return Fail("unexpected end of the text inside an array");
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return Fail("expected ',' or ']' after an array element");
      ++i_;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::optional<SyntaxError> err_;
};

}  // namespace

std::optional<SyntaxError> FindSyntaxError(std::string_view text) { return Scanner(text).Run(); }

LineColumn PositionOf(std::string_view text, std::size_t offset) { return PositionCursor(text).At(offset); }

LineColumn PositionCursor::At(std::size_t offset) {
  if (offset > text_.size()) offset = text_.size();
  // The count only runs forward, so an earlier offset starts again from the beginning of the text.
  // Callers with many offsets should ask in ascending order.
  if (offset < offset_) {
    offset_ = 0;
    at_ = LineColumn{};
  }
  for (; offset_ < offset; ++offset_) {
    const auto c = static_cast<unsigned char>(text_[offset_]);
    if (c == '\n') {
      ++at_.line;
      at_.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
      ++at_.column;
    }
  }
  return at_;
}

// Walks the whole text on every call; for several lookups, keep one OffsetMap instead.
std::size_t OriginalOffset(std::string_view original, std::size_t repaired_offset) {
  return OffsetMap(original).Original(repaired_offset);
}

OffsetMap::OffsetMap(std::string_view original) : text_(original) {
  for (std::size_t i = 0; i < original.size();) {
    const std::size_t n = json::Utf8SequenceLength(original, i);
    // The walk goes forward, so invalid_ is ascending, which the binary search in Original relies
    // on.
    if (n == 0) invalid_.push_back(i);
    i += n == 0 ? 1 : n;
  }
}

bool OffsetMap::SequenceStart(std::size_t i) const {
  if (i == 0 || i >= text_.size()) return true;
  // Only a continuation byte can lie inside a valid sequence, and the lead
  // byte of that sequence is at most three bytes back. Any other byte is
  // where the walk stops, since no valid sequence holds a lead byte inside.
  if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) return true;
  for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
    const auto c = static_cast<unsigned char>(text_[i - back]);
    if ((c & 0xC0) == 0x80) continue;
    // The byte is inside the sequence only if that sequence reaches past it: a three-byte lead two
    // bytes back covers it (3 > 2), a two-byte one does not. An invalid lead has length 0, so the
    // byte stands alone.
    return json::Utf8SequenceLength(text_, i - back) <= back;
  }
  return true;
}

std::size_t OffsetMap::Original(std::size_t repaired_offset) const {
  // In the repaired text a byte at `p` of the original sits at p plus two for
  // every invalid byte before it: increasing in p, so the first byte at or
  // past the repaired offset is found by halving, and the answer is the
  // first sequence start from there (the walk stops only at those).
  auto repaired_at = [&](std::size_t p) {
    // Counts invalid bytes strictly before p, so an invalid byte does not shift itself. With bytes
    // a, FF, b, the original offsets 0, 1, 2 map to 0, 1, 4; repaired offset 4 therefore gives 2,
    // and so does 2 or 3, inside the replacement.
    const auto before = std::lower_bound(invalid_.begin(), invalid_.end(), p) - invalid_.begin();
    return p + 2 * static_cast<std::size_t>(before);
  };
  // hi starts at the text's size, so a repaired offset past the end yields the end of the text.
  std::size_t lo = 0, hi = text_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (repaired_at(mid) >= repaired_offset)
      hi = mid;
    else
      lo = mid + 1;
  }
  while (lo < text_.size() && !SequenceStart(lo)) ++lo;
  return lo;
}

}  // namespace twk::check
