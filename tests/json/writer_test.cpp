#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace twk {
namespace {

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xff\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
    // The same text at every offset of a longer run, so that it falls at
    // each place of the sixteen- and eight-byte blocks plain stretches are
    // passed in, and in the bytes after the last whole block.
    for (size_t at = 0; at <= 33; ++at) {
      const std::string before(at, 'a'), after(19, 'b');
      out.clear();
      json::AppendString(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + c.out.substr(1, c.out.size() - 2) + after + "\"") << "at " << at;
      json::ByteCount counted;
      json::AppendString(counted, before + c.in + after);
      EXPECT_EQ(counted.size(), out.size()) << "at " << at;
    }
  }
  std::string raw;
  json::AppendString(raw, "<&>", false);
  EXPECT_EQ(raw, R"("<&>")");
  // The log records' form: no HTML or separator escapes, \b as \u0008.
  std::string log;
  json::AppendLogString(log, "<&>\b\n\xff\xE2\x80\xA8\"");
  EXPECT_EQ(log, "\"<&>\\u0008\\n\\ufffd\xE2\x80\xA8\\\"\"");
}

TEST(JsonWriter, IndentedLayouts) {
  json::Value v = json::Value::MakeObject();
  v.Add("a", 1);
  auto& inner = v.Add("b", json::Value::MakeObject());
  inner.Add("c", json::Value::MakeArray()).Push("x");
  inner.Add("e", json::Value::MakeObject());
  v.Add("n", nullptr);
  EXPECT_EQ(json::Encode(v), R"({"a":1,"b":{"c":["x"],"e":{}},"n":null})");
  EXPECT_EQ(
      json::Encode(v, {.prefix = "  ", .indent = " "}),
      "{\n   \"a\": 1,\n   \"b\": {\n    \"c\": [\n     \"x\"\n    ],\n    \"e\": {}\n   },\n   \"n\": null\n  }");
  EXPECT_EQ(json::Encode(v, {.prefix = "", .indent = "   "}),
            "{\n   \"a\": 1,\n   \"b\": {\n      \"c\": [\n         \"x\"\n      ],\n      \"e\": {}\n   },\n   "
            "\"n\": null\n}");
}

}  // namespace
}  // namespace twk
