// The JSON file form: indented, with a line end, written whole.
#include "lib/json/file.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/exception/exception.h"

namespace twk {
namespace {

TEST(WriteFile, EmptyPath) {
  Error e = json::WriteFile("", json::Value());
  EXPECT_EQ(e.Text(), "JSONEmptyFilePath");
  ASSERT_NE(exception::AsException(e), nullptr);
  EXPECT_FALSE(exception::AsException(e)->GetInnerError());
}

TEST(Serialize, IndentedWithLineEnd) {
  json::Value::Object o;
  o.emplace_back("a", json::Value::Array{});
  o.emplace_back("b", "<x>");
  std::string out;
  ASSERT_FALSE(json::Serialize(out, json::Value(std::move(o))));
  EXPECT_EQ(out, "{\n   \"a\": [],\n   \"b\": \"\\u003cx\\u003e\"\n}\n");
}

}  // namespace
}  // namespace twk
