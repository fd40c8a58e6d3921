/*
 * Pins down how Headers, Request and Response behave in memory, with no pipe or peer involved. A
 * header key maps to a list of values and is compared exactly. New messages start without headers
 * or body, and SetError then turns a Response into an error reply, folding any earlier body into
 * the new one. The tests share no state, so they can run in any order.
 */
#include "lib/plugin/protocol/protocol.h"

#include <gtest/gtest.h>

#include "lib/exception/exception.h"

namespace twk::protocol {
namespace {

TEST(Headers, ExactKeyOperations) {
  Headers h;
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "");
  EXPECT_TRUE(h.GetKeyValues("X-Request-Id").empty());

  h.SetKeyValues("Empty", {});
  // An empty list reads like an absent key through GetKeyValue, so Has is what tells the two
  // apart.
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
  EXPECT_TRUE(h.Has("Empty"));

  h.SetKeyValues("Brackwell-Plugin-Event-Id", {"a", "b"});
  EXPECT_EQ(h.GetKeyValue("Brackwell-Plugin-Event-Id"), "a");
  EXPECT_EQ(h.GetKeyValues("Brackwell-Plugin-Event-Id"), (std::vector<std::string>{"a", "b"}));
  // Setting a single value replaces the whole list instead of appending to it.
  h.SetKeyValue("Brackwell-Plugin-Event-Id", "c");
  EXPECT_EQ(h.GetKeyValues("Brackwell-Plugin-Event-Id"), (std::vector<std::string>{"c"}));

  // Keys are never rewritten: these are two entries.
  h.SetKeyValue("x-request-id", "lower");
  h.SetKeyValue("X-Request-Id", "canonical");
  EXPECT_EQ(h.GetKeyValue("x-request-id"), "lower");
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "canonical");
  // The four are Empty, Brackwell-Plugin-Event-Id and the two spellings of the request id.
  EXPECT_EQ(h.Size(), 4u);
}

TEST(NewMessages, StartEmpty) {
  Request r = NewRequest();
  EXPECT_TRUE(r.Path.empty());
  EXPECT_TRUE(r.Headers.Empty());
  EXPECT_TRUE(r.Params.empty());
  // Unset is distinct from an empty string, and SetError treats the two differently.
  EXPECT_FALSE(r.Body.has_value());
  EXPECT_EQ(r.Route, nullptr);
  Response s = NewResponse();
  EXPECT_EQ(s.Status, 200);
  EXPECT_TRUE(s.Headers.Empty());
  EXPECT_FALSE(s.Body.has_value());
  EXPECT_TRUE(s.TransactionID.empty());
}

struct SetErrorCase {
  const char* name;
  int status;
  std::optional<std::string> old_body;
  const char* expected_suffix;  // after the error's detailed form
};

class SetErrorTest : public testing::TestWithParam<SetErrorCase> {};

TEST_P(SetErrorTest, BuildsAnErrorResponse) {
  const auto& c = GetParam();
  Response r = NewResponse();
  r.Headers.SetKeyValue("Other", "kept");
  r.TransactionID = "tx";
  // Must be set before SetError, which reads the old body to build the new one.
  r.Body = c.old_body;
  r.SetError(c.status, MakeError("ErrInvalidPluginPath"));
  EXPECT_EQ(r.Status, c.status);
  EXPECT_EQ(r.Headers.GetKeyValues("Brackwell-Plugin-Error-Code"), std::vector<std::string>{"ErrInvalidPluginPath"});
  EXPECT_EQ(r.Headers.GetKeyValues("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(r.Headers.GetKeyValue("Other"), "kept");
  EXPECT_EQ(r.TransactionID, "tx");
  ASSERT_TRUE(r.Body.has_value());
  EXPECT_EQ(*r.Body, std::string("ErrInvalidPluginPath") + c.expected_suffix);
}

// An old body is appended in Base64, so "abc" becomes "YWJj". An empty one still adds the heading
// with nothing after it; only an unset body leaves the error text alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetErrorTest,
    testing::Values(SetErrorCase{"NoBody", 404, std::nullopt, ""},
                    SetErrorCase{"ThreeBytes", 500, std::string("abc"), "\nContent (Base64 Encoded):\nYWJj"},
                    SetErrorCase{"EmptyBody", 500, std::string(), "\nContent (Base64 Encoded):\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetError, CodedErrorBodyIsTheDetailedForm) {
  Response r = NewResponse();
  Error e = exception::New("ErrEventLogMsgListener", MakeError("unexpected EOF"));
  r.SetError(500, e);
  EXPECT_EQ(r.Headers.GetKeyValue("Brackwell-Plugin-Error-Code"), "ErrEventLogMsgListener");
  ASSERT_TRUE(r.Body);
  // The header carries just the code, while the body also holds the cause, set off by a newline
  // and two tabs.
  EXPECT_EQ(*r.Body, e.Detailed());
  EXPECT_EQ(r.Body->rfind("ErrEventLogMsgListener\n\t\t", 0), 0u);
}

}  // namespace
}  // namespace twk::protocol
