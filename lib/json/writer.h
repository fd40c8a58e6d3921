// The JSON writer of the plugin family: the string escaping of the agent's
// side (HTML-safe "<", ">", "&"; U+2028/U+2029 escaped; invalid UTF-8 as
// \ufffd) and the indented layouts the configuration and status files use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace twk::json {

// Appends `s` as a quoted JSON string the way the agent's side writes them:
// HTML-safe when asked, U+2028/U+2029 and \b \f escaped.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Stands where an output string would, and only counts the bytes appended
// to it: for a caller that needs a JSON text's size, not its bytes.
struct ByteCount {
  size_t n = 0;
  size_t size() const { return n; }
  void resize(size_t to) { n = to; }
  void push_back(char) { ++n; }
  void append(const char*, size_t len) { n += len; }
  void append(std::string_view s) { n += s.size(); }
};
// What AppendString would append, counted.
void AppendString(ByteCount& out, std::string_view s, bool escape_html = true);
// The log records' string form: only the quote, the backslash and control
// characters (\n \r \t short, others as \u00XX) are escaped; invalid UTF-8
// still becomes \ufffd.
void AppendLogString(std::string& out, std::string_view s);

// A JSON value with ordered object members, built by the writers of the
// files and records that need an indented or generic layout.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  struct Null {};
  // Text that is already valid JSON, written out byte for byte in either
  // layout. It is never re-indented, so give only scalars (a quoted string,
  // a number) this way; no caller needs more.
  struct Raw {
    std::string text;
  };

  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}              // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(uint64_t v) : v_(v) {}                       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT
  Value(Raw r) : v_(std::move(r)) {}                 // NOLINT

  static Value MakeObject() { return Value(Object{}); }
  static Value MakeArray() { return Value(Array{}); }

  // Adds a member to an object value.
  Value& Add(std::string key, Value v) {
    auto& o = std::get<Object>(v_);
    o.emplace_back(std::move(key), std::move(v));
    return o.back().second;
  }
  // Appends an element to an array value.
  Value& Push(Value v) {
    auto& a = std::get<Array>(v_);
    a.push_back(std::move(v));
    return a.back();
  }

  const auto& variant() const { return v_; }

 private:
  std::variant<Null, bool, int64_t, uint64_t, std::string, Array, Object, Raw> v_;
};

struct EncodeOptions {
  // With an empty indent the output is compact. Otherwise every element
  // begins on a new line with `prefix` followed by one `indent` per level;
  // the first line gets no prefix. Empty objects and arrays stay inline.
  std::string prefix;
  std::string indent;
  bool escape_html = true;
};

void Encode(std::string& out, const Value& v, const EncodeOptions& opts = {});
std::string Encode(const Value& v, const EncodeOptions& opts = {});

}  // namespace twk::json
