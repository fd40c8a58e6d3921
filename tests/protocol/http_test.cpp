/*
 * Checks an HTTP implementation for plugins in both directions: the exact bytes it writes for
 * responses and requests, and what it makes of bytes it reads. MemoryStream stands in for the
 * connection, handing out its input in pieces of a chosen size and collecting what is written.
 * Tables of request cases run through two readers, the pulling ServerHTTP and the fed
 * RequestReader, and CheckCase holds both to the same outcome. A server request is read in two
 * steps, the head first and the body when ReadBody is called, so a broken body shows up later than
 * a broken head. Round trips at the end join writer and reader.
 */
#include "lib/plugin/protocol/http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twk::protocol::http {
namespace {

// ---- writers: golden bytes ----

TEST(SerializeResponse, ReloadReplyGolden) {
  // No Content-Length is written: the body runs to the close of the connection, which the
  // Connection header announces. X-Request-Id is written even when the transaction id is empty.
  Response r = NewResponse();
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Body = "RELOADED";
  EXPECT_EQ(SerializeResponse(r),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "RELOADED");
}

TEST(SerializeResponse, NotFoundReplyGolden) {
  Response r = NewResponse();
  // SetError fills in four things seen in the bytes below: the status, the error text as the body,
  // the same text in the error code header, and a plain text content type.
  r.SetError(404, MakeError("ErrInvalidPluginPath"));
  EXPECT_EQ(SerializeResponse(r),
            "HTTP/1.1 404 Not Found\r\n"
            "Connection: close\r\n"
            "Brackwell-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
            "Content-Type: text/plain\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "ErrInvalidPluginPath");
}

TEST(SerializeResponse, HeadersCleanedSortedAndFramingLeftOut) {
  Response r = NewResponse();
  r.Status = 500;
  r.TransactionID = "tx-1";
  // The transaction id wins over a header of the same name set by hand, so the output carries tx-1
  // and not this value.
  r.Headers.SetKeyValue("X-Request-Id", "replaced");
  // CR and LF each become one space and the ends are trimmed, which is why two spaces remain
  // between "two" and "lines".
  r.Headers.SetKeyValue("Zed", "  two\r\nlines\t ");
  r.Headers.SetKeyValues("Multi", {"a", "b"});
  // This header and the next two describe framing, which the writer decides by itself. The two
  // after them have names that are not valid header names. All five are dropped without an error.
  r.Headers.SetKeyValue("content-length", "99");
  r.Headers.SetKeyValue("Transfer-Encoding", "chunked");
  r.Headers.SetKeyValue("Trailer", "x");
  r.Headers.SetKeyValue("Bad Name", "x");
  r.Headers.SetKeyValue("", "x");
  EXPECT_EQ(SerializeResponse(r),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Multi: a\r\n"
            "Multi: b\r\n"
            "X-Request-Id: tx-1\r\n"
            "Zed: two  lines\r\n"
            "\r\n");
}

TEST(SerializeResponse, StatusOutsideRangeIsNotWritten) {
  // A status must have three digits to fit the status line. Serializing gives an empty string, and
  // SendResponse reports an error and leaves the stream untouched, so a peer never sees half a
  // reply.
  for (int status : {0, 99, 1000, -200}) {
    Response r = NewResponse();
    r.Status = status;
    EXPECT_EQ(SerializeResponse(r), "") << status;
    MemoryStream s;
    ServerHTTP srv(s, s);
    EXPECT_TRUE(srv.SendResponse(r)) << status;
    EXPECT_EQ(s.Output(), "");
  }
  Response r = NewResponse();
  r.Status = 599;
  // A status in range but without a known reason phrase gets a generated one. The 35 characters
  // cover the 30 of the status line with its line end and the first five of the next header.
  EXPECT_EQ(SerializeResponse(r).substr(0, 35), "HTTP/1.1 599 status code 599\r\nConne");
}

// Builds the request shared by the writer and round trip tests. The method stays as NewRequest
// sets it, which the expected bytes show to be POST. With no keys the event id header is left out
// altogether rather than written empty.
Request eventReport(std::string body, std::vector<std::string> keys) {
  Request r = NewRequest();
  r.Path = "/eventlog/data";
  r.Body = std::move(body);
  r.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  r.Headers.SetKeyValue("Brackwell-Plugin-Broker-Path", "/eventLog");
  r.Headers.SetKeyValue("Brackwell-Plugin-Persist-Data", "true");
  r.Headers.SetKeyValue("X-Request-Id", "7f1c2e4a-0000-4000-8000-000000000001");
  if (!keys.empty()) r.Headers.SetKeyValues("Brackwell-Plugin-Event-Id", std::move(keys));
  return r;
}

TEST(SerializeRequest, EventReportLinesInOrder) {
  // The body goes out untouched, with "<" not escaped. It is 19 bytes long, so the Content-Length
  // line reads 19.
  const std::string body = R"([{"message":"a<b"}])";
  auto bytes = SerializeRequest(eventReport(body, {"k1", "k2"}));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  // Host, User-Agent and the framing header come first in this fixed order, and the other headers
  // follow sorted by name. Repeated values stay on lines of their own, in the order given.
  EXPECT_EQ(*bytes,
            "POST /eventlog/data HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: longRunningPlugin\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Brackwell-Plugin-Broker-Path: /eventLog\r\n"
                "Brackwell-Plugin-Event-Id: k1\r\n"
                "Brackwell-Plugin-Event-Id: k2\r\n"
                "Brackwell-Plugin-Persist-Data: true\r\n"
                "X-Request-Id: 7f1c2e4a-0000-4000-8000-000000000001\r\n"
                "\r\n" +
                body);
}

TEST(SerializeRequest, EmptyBodyIsChunkedWithLastChunk) {
  Request r = eventReport("", {});
  // Neither of these two headers may reach the wire: the Host line stays empty, and a length of 5
  // would contradict the chunked framing that an empty body gets.
  r.Headers.SetKeyValue("host", "ignored");
  r.Headers.SetKeyValue("Content-Length", "5");
  auto bytes = SerializeRequest(r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "POST /eventlog/data HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: longRunningPlugin\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Brackwell-Plugin-Broker-Path: /eventLog\r\n"
            "Brackwell-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: 7f1c2e4a-0000-4000-8000-000000000001\r\n"
            "\r\n"
            "0\r\n"
            "\r\n");
}

TEST(SerializeRequest, HeaderValueLineFeedBecomesSpace) {
  Request r = eventReport("x", {});
  r.Headers.SetKeyValue("Brackwell-Plugin-Broker-Path", "/a\nInjected: yes");
  auto bytes = SerializeRequest(r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find("Brackwell-Plugin-Broker-Path: /a Injected: yes\r\n"), std::string::npos);
  // The text after the line feed must stay inside the value. Looking for it at the start of a line
  // shows that it did not become a header of its own.
  EXPECT_EQ(bytes->find("\nInjected"), std::string::npos);
}

// A request written from header lines is the request a Headers map of the
// same lines gives, byte for byte: lines sorted by name with the values of
// one name in their order, values cleaned, framing and invalid names left
// out, and the same refusal of a bad target.
TEST(SerializeRequest, HeaderLinesWriteWhatTheMapWrites) {
  // The input deliberately mixes the order of names and repeats one: k2 comes before k1, so
  // sorting must go by name alone and leave the values of one name as they were added.
  const struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> lines;
    std::string body;
  } cases[] = {
      {"event-report",
       "/eventlog/data",
       {{"User-Agent", "longRunningPlugin"},
        {"Brackwell-Plugin-Broker-Path", "/eventLog"},
        {"Brackwell-Plugin-Persist-Data", "true"},
        {"X-Request-Id", "7f1c2e4a-0000-4000-8000-000000000001"},
        {"Brackwell-Plugin-Event-Id", "k2"},
        {"Brackwell-Plugin-Event-Id", "k1"}},
       R"({"message":"a<b"})"},
      {"values-cleaned",
       "/p",
       {{"User-Agent", " \tagent\r\n"}, {"A", "\r\n x\ny \t"}, {"B", " \t \r\n"}, {"C", "plain"}},
       "x"},
      {"framing-and-bad-names-left-out",
       "/p",
       {{"User-Agent", "ua"},
        {"content-length", "99"},
        {"TRANSFER-ENCODING", "gzip"},
        {"Host", "h"},
        {"Trailer", "t"},
        {"bad name", "v"},
        {"", "v"},
        {"Z", "last"}},
       "body"},
      {"empty-body-chunked", "/p", {{"User-Agent", "ua"}, {"X", "1"}}, ""},
      {"no-user-agent", "/p", {{"X", "1"}}, "b"},
      {"escaped-target", "/a b", {{"User-Agent", "ua"}}, "b"},
      {"percent-target", "/caf\xc3\xa9{x}", {{"User-Agent", "ua"}}, "b"},
  };
  // Both forms are built from the same pairs, added in the same order, so a difference in the
  // output can only come from the two AppendRequest overloads.
  for (const Case& c : cases) {
    Request r = NewRequest();
    r.Path = c.path;
    r.Body = c.body;
    std::vector<HeaderLine> lines;
    for (const auto& [name, value] : c.lines) {
      r.Headers.AddKeyValue(name, value);
      lines.push_back({name, value});
    }
    std::string from_map, from_lines;
    const Error map_err = AppendRequest(from_map, r);
    const Error lines_err = AppendRequest(from_lines, c.path, lines, c.body);
    // Refusal has to agree before the bytes are worth comparing. After a refusal the contents of
    // the two strings are not looked at.
    EXPECT_EQ(static_cast<bool>(map_err), static_cast<bool>(lines_err)) << c.name;
    if (!map_err) {
      EXPECT_EQ(from_lines, from_map) << c.name;
    }
  }
}

struct TargetCase {
  const char* name;
  // A std::string and not a C string, because one case has a NUL byte in the middle of its path.
  std::string path;
  const char* written;  // nullptr: refused
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, OriginFormOnly) {
  const auto& c = GetParam();
  Request r = eventReport("x", {});
  r.Path = c.path;
  // One stream serves as both input and output of the client. It starts with no input, and
  // Output() holds just what SendRequest wrote.
  MemoryStream s;
  ClientHTTP client(s, s);
  Error err = client.SendRequest(r);
  if (c.written == nullptr) {
    EXPECT_TRUE(err);
    EXPECT_EQ(s.Output(), "") << "nothing may be written for a refused target";
  } else {
    ASSERT_FALSE(err) << err.Text();
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The body and headers after the request line do not matter here.
    EXPECT_EQ(s.Output().rfind(std::string("POST ") + c.written + " HTTP/1.1\r\n", 0), 0u) << s.Output();
  }
}

// A target must start with "/" and hold no space or control byte, else it is refused. Bytes
// outside ASCII are percent-encoded one by one, so C3 A9 becomes %C3%A9, and "#" becomes %23
// because it would otherwise begin a fragment. The query is kept as it is. The NUL case passes its
// length of 4 explicitly, since a C string would end after "/a". The lambda gives the test names,
// which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetTest,
    testing::Values(TargetCase{"Plain", "/eventlog/data", "/eventlog/data"},
                    TargetCase{"Query", "/eventlog/data?x=1&y", "/eventlog/data?x=1&y"},
                    TargetCase{"NonAscii", "/caf\xc3\xa9", "/caf%C3%A9"}, TargetCase{"Fragment", "/a#b", "/a%23b"},
                    TargetCase{"Empty", "", nullptr}, TargetCase{"Relative", "eventlog/data", nullptr},
                    TargetCase{"Absolute", "http://host/eventlog", nullptr}, TargetCase{"Space", "/event log", nullptr},
                    TargetCase{"LineFeed", "/a\r\nX: y", nullptr}, TargetCase{"Nul", std::string("/a\0b", 4), nullptr},
                    TargetCase{"Del", "/a\x7f", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- request reader ----

struct RequestCase {
  const char* name;
  // The whole input of the connection. After the last byte the stream ends, which is how the
  // cut-off cases come about.
  std::string bytes;
  // kBodyError: the request is read, its body fails only when asked for.
  enum Outcome { kOK, kEndOfStream, kError, kBodyError } outcome;
  // The expected path is as received, query and escapes included: "/eventlog/shut%64own" stays
  // undecoded although it matches the first route, %64 being "d". For an absolute target the
  // scheme and host are gone, and a missing path becomes "/".
  std::string path;
  int route;  // index into kRoutes, -1 for none
  // An empty list states that nothing is stored under exactly that spelling. One case uses this to
  // show that a lower case lookup misses a header kept under its canonical name.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string body;
};

// The cases refer to these by index, so changing the order changes what they expect. The last
// entry lacks the leading slash and is there to show that such a route does not match even an
// identical target.
const std::vector<std::string> kRoutes = {"/eventlog/shutdown", "/eventlog/config/refresh", "relative"};

class ReceiveRequestTest : public testing::TestWithParam<RequestCase> {};

// What either reader must make of case `c`: the end of the stream, a
// failure, or the request with the case's path, headers and body. Returns
// the request for the caller's own checks when the case has one whose body
// reads, else null.
Request* CheckCase(const RequestCase& c, Result<Request>& r) {
  if (c.outcome == RequestCase::kEndOfStream) {
    EXPECT_FALSE(r.ok());
    // EXPECT does not stop the function, so the error is read only once the result is known to
    // hold one.
    if (!r.ok()) {
      EXPECT_TRUE(ServerHTTP::IsEndOfStream(r.error()));
    }
    return nullptr;
  }
  if (c.outcome == RequestCase::kError) {
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      // A stream that ends before its first byte is a quiet end, while one that breaks off inside
      // the head is a failure. Callers tell the two apart through IsEndOfStream, so they must not
      // be mixed up.
      EXPECT_FALSE(ServerHTTP::IsEndOfStream(r.error())) << r.error().Text();
      EXPECT_FALSE(r.error().Text().empty());
    }
    return nullptr;
  }
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return nullptr;
  EXPECT_EQ(r->Path, c.path);
  for (const auto& [k, v] : c.headers) EXPECT_EQ(r->Headers.GetKeyValues(k), v) << k;
  // The body is read only after the path and headers were checked, since a request with a bad body
  // still has a good head.
  auto body = r->ReadBody();
  if (c.outcome == RequestCase::kBodyError) {
    EXPECT_FALSE(body.ok());
    if (!body.ok()) {
      EXPECT_FALSE(body.error().Text().empty());
    }
    EXPECT_FALSE(r->ReadBody().ok()) << "a failed body read must not turn into an empty body";
    return nullptr;
  }
  EXPECT_TRUE(body.ok()) << body.error().Text();
  if (!body.ok()) return nullptr;
  EXPECT_EQ(*body, c.body);
  // A request's X-Request-Id stays a plain header and is not copied to TransactionID, not even in
  // the case that sends one. The response reader does copy it.
  EXPECT_TRUE(r->TransactionID.empty());
  // The pointer leads into the caller's Result and is valid only as long as that object lives.
  return &*r;
}

// Every case is read with the input split in pieces of several sizes, down to one byte.
TEST_P(ReceiveRequestTest, ReadsOneRequest) {
  const auto& c = GetParam();
  // Small pieces put the breaks inside line ends, header names and chunk sizes, so the parser has
  // to carry its state from read to read. With 4096 bytes most cases arrive in a single read.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    MemoryStream s(c.bytes, piece);
    ServerHTTP srv = GetServer(s, s);
    std::vector<Route> routes;
    // The handlers are null because the test only looks at which route was found, and nothing
    // calls it.
    for (const auto& p : kRoutes) routes.push_back(Route{p, nullptr});
    srv.RegisterRoutes(routes);
    auto r = srv.ReceiveRequest();
    // The route is found from the head alone, whatever the body does.
    if (r.ok() && c.outcome != RequestCase::kEndOfStream && c.outcome != RequestCase::kError) {
      // Matching is exact on the decoded path without its query. A trailing slash, a different
      // letter case, a "." segment or a bad escape each leaves the request without a route, but
      // the request itself is still read.
      if (c.route < 0) {
        EXPECT_EQ(r->Route, nullptr);
      } else {
        ASSERT_NE(r->Route, nullptr);
        EXPECT_EQ(r->Route->Path, kRoutes[c.route]);
        EXPECT_TRUE(r->PathParams.empty());
      }
    }
    if (Request* req = CheckCase(c, r)) {
      // ReadBody was called in CheckCase and has stored its result in the request, so Body now
      // holds the text.
      EXPECT_EQ(req->Body, c.body);
      EXPECT_TRUE(req->Params.empty());
    }
  }
}

// The sans-I/O reader makes the same of every case, fed in the same pieces
// and then the end of the stream; its body is read with the head.
TEST_P(ReceiveRequestTest, RequestReaderReadsTheSame) {
  const auto& c = GetParam();
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    RequestReader reader;
    // substr shortens the last piece by itself. The loop stops as soon as the reader is done,
    // since a request may be complete with bytes still left over.
    for (size_t at = 0; at < c.bytes.size() && !reader.Done(); at += piece) {
      reader.Feed(std::string_view(c.bytes).substr(at, piece));
    }
    EXPECT_EQ(reader.GotAny(), !c.bytes.empty());
    // FeedEnd tells the reader that no more bytes will come, which settles the cut-off cases. For
    // empty input the loop does not run at all, and this call alone yields the end of the stream.
    if (!reader.Done()) reader.FeedEnd();
    ASSERT_TRUE(reader.Done());
    auto r = reader.Take();
    if (r.ok() && c.outcome != RequestCase::kEndOfStream && c.outcome != RequestCase::kError) {
      // Holds for the cases with a bad body too: Take gives a request there, and the failure waits
      // in ReadBody.
      EXPECT_TRUE(reader.HeadDone());
    }
    CheckCase(c, r);
  }
}

// Fields in a chunked body's trailer are not headers of the request, for
// either reader: a header the command reads cannot come after the head.
TEST(RequestReader, TrailerFieldsAreNotHeaders) {
  const std::string bytes =
      "POST /eventlog/add_rule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nBrackwell-Plugin-Task-Input: late\r\n\r\n";
  RequestReader reader;
  reader.Feed(bytes);
  ASSERT_TRUE(reader.Done());
  auto fed = reader.Take();
  ASSERT_TRUE(fed.ok()) << fed.error().Text();
  EXPECT_EQ(fed->Headers.GetKeyValue("Brackwell-Plugin-Task-Input"), "");
  EXPECT_EQ(fed->ReadBody().value(), "abc");

  MemoryStream s(bytes);
  ServerHTTP srv = GetServer(s, s);
  auto pulled = srv.ReceiveRequest();
  ASSERT_TRUE(pulled.ok());
  EXPECT_EQ(pulled->ReadBody().value(), "abc");
  // Compared after the body was read, when the pulling reader has already gone past the trailer,
  // so a field added late would show up here.
  EXPECT_EQ(pulled->Headers, fed->Headers);
}

// Ended before its head is whole, a request is the failure; ended after,
// it is the request with the failure as its body's read error.
TEST(RequestReader, FailEndsTheReadWhereItStands) {
  const Error late = MakeError("no time left");
  RequestReader partial;
  partial.Feed("POST /eventlog/config/re");
  EXPECT_FALSE(partial.Done());
  partial.Fail(late);
  ASSERT_TRUE(partial.Done());
  auto none = partial.Take();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no time left");

  RequestReader headed;
  // The head promises 9 bytes and only 3 follow, so the head is done and the request is not.
  headed.Feed("POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  EXPECT_TRUE(headed.HeadDone());
  EXPECT_FALSE(headed.Done());
  headed.Fail(late);
  auto r = headed.Take();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Path, "/eventlog/config/refresh");
  auto body = r->ReadBody();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Text(), "no time left");

  // Bytes after a whole request are not used, and change nothing.
  RequestReader whole;
  // Two requests arrive in one feed. The reader finishes with the first, and Take must return /a
  // whatever is fed afterwards.
  whole.Feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(whole.Done());
  whole.Feed("more");
  whole.FeedEnd();
  auto a = whole.Take();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Path, "/a");
}

// What separates kError from kBodyError is when the fault can be known. A declared length of
// 1048577, one over 1 MiB, is refused with the head. The chunked case sends as much, its size
// written as hex 100001, but the head names no length, so the request is read and only its body
// fails. Two different Content-Length values already spoil the head, and bytes behind a complete
// request are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveRequestTest,
    testing::Values(
        RequestCase{"ContentLengthBody",
                    "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                    RequestCase::kOK,
                    "/eventlog/config/refresh",
                    1,
                    {{"Content-Length", {"3"}}},
                    "abc"},
        RequestCase{
            "GetMatches", "GET /eventlog/shutdown HTTP/1.1\r\n\r\n", RequestCase::kOK, "/eventlog/shutdown", 0, {}, ""},
        RequestCase{"QueryKeptAndMatches",
                    "POST /eventlog/shutdown?now=1 HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/shutdown?now=1",
                    0,
                    {},
                    ""},
        RequestCase{"TrailingSlash",
                    "POST /eventlog/shutdown/ HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/shutdown/",
                    -1,
                    {},
                    ""},
        RequestCase{"CaseDiffers",
                    "POST /eventlog/Shutdown HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/Shutdown",
                    -1,
                    {},
                    ""},
        RequestCase{"DotSegmentsNotCleaned",
                    "POST /eventlog/./shutdown HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/./shutdown",
                    -1,
                    {},
                    ""},
        RequestCase{"EscapedPathMatches",
                    "POST /eventlog/shut%64own HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/shut%64own",
                    0,
                    {},
                    ""},
        RequestCase{"BadEscapeNoMatch",
                    "POST /eventlog/shutdown%zz HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/shutdown%zz",
                    -1,
                    {},
                    ""},
        RequestCase{
            "RelativeRouteNeverMatches", "POST relative HTTP/1.1\r\n\r\n", RequestCase::kOK, "relative", -1, {}, ""},
        RequestCase{"LowerCaseHeaderIsCanonical",
                    "POST /x HTTP/1.1\r\nbrackwell-plugin-task-input: eyJ9\r\nx-REQUEST-id: r\r\n\r\n",
                    RequestCase::kOK,
                    "/x",
                    -1,
                    {{"Brackwell-Plugin-Task-Input", {"eyJ9"}}, {"X-Request-Id", {"r"}}, {"x-request-id", {}}},
                    ""},
        RequestCase{"RepeatedHeaderInOrder",
                    "POST /x HTTP/1.1\r\nx-a: 1\r\nX-A: 2\r\n\r\n",
                    RequestCase::kOK,
                    "/x",
                    -1,
                    {{"X-A", {"1", "2"}}},
                    ""},
        RequestCase{"Chunked",
                    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
                    RequestCase::kOK,
                    "/x",
                    -1,
                    {},
                    "abcde"},
        // Only the last chunk: read a byte at a time, Beast 1.74 asserts on
        // its fourth byte (found by fuzz_request).
        RequestCase{"ChunkedEmpty",
                    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    RequestCase::kOK,
                    "/x",
                    -1,
                    {},
                    ""},
        RequestCase{"Http10", "PUT /x HTTP/1.0\r\n\r\n", RequestCase::kOK, "/x", -1, {}, ""},
        RequestCase{"BytesAfterRequestUnused",
                    "POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nzGARBAGE",
                    RequestCase::kOK,
                    "/x",
                    -1,
                    {},
                    "z"},
        RequestCase{"EmptyStream", "", RequestCase::kEndOfStream, "", -1, {}, ""},
        RequestCase{"Garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", RequestCase::kError, "", -1, {}, ""},
        RequestCase{"NoVersion", "POST /x\r\n\r\n", RequestCase::kError, "", -1, {}, ""},
        RequestCase{"CutInHeader", "POST /x HTTP/1.1\r\nHost", RequestCase::kError, "", -1, {}, ""},
        RequestCase{"CutInBody",
                    "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                    RequestCase::kBodyError,
                    "/x",
                    -1,
                    {},
                    ""},
        RequestCase{"CutInChunk",
                    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                    RequestCase::kBodyError,
                    "/x",
                    -1,
                    {},
                    ""},
        RequestCase{"BadChunkSize",
                    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
                    RequestCase::kBodyError,
                    "/x",
                    -1,
                    {},
                    ""},
        RequestCase{"BodyOverLimit",
                    "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
                    RequestCase::kError,
                    "",
                    -1,
                    {},
                    ""},
        RequestCase{"LengthJustOverOneMiB",
                    "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
                    RequestCase::kError,
                    "",
                    -1,
                    {},
                    ""},
        RequestCase{"ChunkedOverOneMiB",
                    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(0x100001, 'c') +
                        "\r\n0\r\n\r\n",
                    RequestCase::kBodyError,
                    "/x",
                    -1,
                    {},
                    ""},
        RequestCase{"AbsoluteFormRoutesByPath",
                    "GET http://x/eventlog/config/refresh HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/config/refresh",
                    1,
                    {},
                    ""},
        RequestCase{"AbsoluteFormKeepsQuery",
                    "POST HTTP://agent:80/eventlog/shutdown?now=1 HTTP/1.1\r\n\r\n",
                    RequestCase::kOK,
                    "/eventlog/shutdown?now=1",
                    0,
                    {},
                    ""},
        RequestCase{"AbsoluteFormWithoutPath", "GET http://x HTTP/1.1\r\n\r\n", RequestCase::kOK, "/", -1, {}, ""},
        RequestCase{"ConflictingLengths",
                    "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                    RequestCase::kError,
                    "",
                    -1,
                    {},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveRequest, HeaderBlockOverLimitFails) {
  std::string big = "POST /x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // The single header value is 71680 bytes long and must fail, while the 61440 bytes further down
  // must pass, so the limit on the head lies between them.
  auto r = ParseRequest(big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
  // Just under the limit is fine.
  std::string ok = "POST /x HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
  EXPECT_TRUE(ParseRequest(ok).ok());
}

TEST(ReceiveRequest, ChunkedBodyOverLimitFails) {
  Limits small;
  // Each chunk of 5 bytes fits into the limit of 8, but together they make 10, so the limit has to
  // count the body as a whole. ParseRequest reads the body along with the head and therefore fails
  // itself.
  small.BodyLimit = 8;
  auto r = ParseRequest("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
                        small);
  EXPECT_FALSE(r.ok());
}

// A declared length over the bound is refused from the headers alone: the
// body behind them is never read, however large.
TEST(ReceiveRequest, OversizedLengthIsRefusedBeforeItsBody) {
  for (uint64_t length : {kRequestBodyLimit + 1, uint64_t{20} * 1024 * 1024}) {
    SCOPED_TRACE(length);
    const std::string head =
        "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    // Only 2 MiB are really there, less than the second length of 20 MiB declares. A reader that
    // went for the body would use up the stream.
    const size_t sent = 2 * 1024 * 1024;
    MemoryStream s(head + std::string(sent, 'b'));
    ServerHTTP srv = GetServer(s, s);
    auto r = srv.ReceiveRequest();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
    // Reading the head may take some body bytes with it, so up to 4096 of them are allowed to be
    // gone.
    EXPECT_GE(s.Remaining(), sent - 4096);
  }
}

// The body stays on the stream until a command asks for it.
TEST(ReceiveRequest, BodyIsReadOnlyWhenAskedFor) {
  const std::string body(100000, 'x');
  MemoryStream s("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ServerHTTP srv = GetServer(s, s);
  auto r = srv.ReceiveRequest();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // These two checks must come before ReadBody, which sets Body and empties the stream. Of the
  // 100000 bytes at least 95904 must still be unread.
  EXPECT_FALSE(r->Body.has_value());
  EXPECT_GE(s.Remaining(), body.size() - 4096);
  auto read = r->ReadBody();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, body);
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_EQ(r->ReadBody().value(), body);  // kept, not read twice
}

TEST(ReceiveRequest, WithoutRoutesNothingMatches) {
  MemoryStream s("POST /eventlog/shutdown HTTP/1.1\r\n\r\n");
  ServerHTTP srv = GetServer(s, s);
  auto r = srv.ReceiveRequest();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Route, nullptr);
}

TEST(ReceiveRequest, FirstRegisteredRouteWinsAndLaterCallsAdd) {
  MemoryStream s("POST /b HTTP/1.1\r\n\r\n");
  ServerHTTP srv = GetServer(s, s);
  srv.RegisterRoutes({Route{"/a", nullptr}});
  // Both entries have the same path and only the first has a handler, so a handler that is set
  // proves which of them was chosen. It is tested but not called.
  srv.RegisterRoutes({Route{"/b", [](Request&) -> Result<Response> { return NewResponse(); }}, Route{"/b", nullptr}});
  auto r = srv.ReceiveRequest();
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Route, nullptr);
  EXPECT_TRUE(static_cast<bool>(r->Route->Handle));
}

// ---- response reader ----

struct ResponseCase {
  const char* name;
  std::string bytes;
  // When false, reading must fail and the fields below are not compared.
  bool ok;
  int status;
  std::string body;
  // The transaction id expected from the X-Request-Id header, found whatever its letter case, or
  // empty when the response has none.
  std::string tx;
};

class ReceiveResponseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(ReceiveResponseTest, ReadsOneResponse) {
  const auto& c = GetParam();
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    MemoryStream s(c.bytes, piece);
    ClientHTTP client(s, s);
    auto r = client.ReceiveResponse();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(r->Status, c.status);
    // A response that was read has its body set even if it is empty, unlike a request, whose body
    // stays unset until asked for.
    ASSERT_TRUE(r->Body.has_value());
    EXPECT_EQ(*r->Body, c.body);
    EXPECT_EQ(r->TransactionID, c.tx);
  }
}

// With neither a length nor chunks the body is all that comes before the stream ends, so that end
// is normal there, but with a declared length of 10 and 3 bytes present it is a failure. A 204 has
// no body whatever the framing. A 404 still counts as a successful read, since ok speaks of the
// transfer and not of the status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveResponseTest,
    testing::Values(ResponseCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nx-request-id: abc\r\n\r\nok",
                                 true, 200, "ok", "abc"},
                    ResponseCase{"Chunked",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1\r\n!\r\n0\r\n\r\n",
                                 true, 200, "ok!", ""},
                    ResponseCase{"ChunkedEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true,
                                 200, "", ""},
                    ResponseCase{"ReadToClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true, 200,
                                 "until the end", ""},
                    ResponseCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", ""},
                    ResponseCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 404, "", ""},
                    ResponseCase{"Http10", "HTTP/1.0 200 OK\r\n\r\nold", true, 200, "old", ""},
                    ResponseCase{"Empty", "", false, 0, "", ""},
                    ResponseCase{"CutBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, "", ""},
                    ResponseCase{"CutHeader", "HTTP/1.1 200 OK\r\nContent-", false, 0, "", ""},
                    ResponseCase{"Garbage", "hello there\r\n\r\n", false, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The declared length is held against the limit before any room is made for
// the body, also when body bytes came in the same read as the header (the
// parser would otherwise go on into the body with its error dropped, and
// make room for whatever length the peer declared).
TEST(ReceiveResponse, DeclaredLengthOverLimitIsRefusedWhateverFollowsTheHeader) {
  for (uint64_t length : {kResponseBodyLimit + 1, uint64_t{10777777777777}}) {
    for (const char* after : {"", "abc"}) {
      // With 4096 bytes the header and "abc" come in one read, and with one byte the header is
      // complete before the body begins. Both have to end in the same error text.
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
        SCOPED_TRACE(std::to_string(length) + " then \"" + after + "\" in pieces of " + std::to_string(piece));
        MemoryStream s("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + after, piece);
        ClientHTTP client(s, s);
        auto r = client.ReceiveResponse();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), "http: message body too large");
      }
    }
  }
}

// ---- both directions ----

TEST(RoundTrip, RequestWrittenByTheClientIsReadByTheServer) {
  // The empty body travels chunked and the other two with a Content-Length, the last one being far
  // longer than a single read of the server.
  for (std::string body : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    Request in = eventReport(body, {"k1", "k2"});
    MemoryStream wire;
    ASSERT_FALSE(ClientHTTP(wire, wire).SendRequest(in));
    // A second stream replays the written bytes to the server, five at a time, so heads and chunk
    // lines are split on the way.
    MemoryStream s(wire.Output(), 5);
    ServerHTTP srv = GetServer(s, s);
    srv.RegisterRoutes({Route{"/eventlog/data", nullptr}});
    auto out = srv.ReceiveRequest();
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out->Path, "/eventlog/data");
    EXPECT_NE(out->Route, nullptr);
    auto read = out->ReadBody();
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(*read, body);
    EXPECT_EQ(out->Headers.GetKeyValues("Brackwell-Plugin-Event-Id"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(out->Headers.GetKeyValue("User-Agent"), "longRunningPlugin");
    EXPECT_EQ(out->Headers.GetKeyValue("Host"), "");
  }
}

TEST(RoundTrip, ResponseWrittenByTheServerIsReadByTheClient) {
  Response in = NewResponse();
  in.SetError(500, MakeError("taskInput is blank"));
  MemoryStream wire;
  ServerHTTP srv(wire, wire);
  ASSERT_FALSE(srv.SendResponse(in));
  auto out = ParseResponse(wire.Output());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->Status, 500);
  // The reply carries no length, so the reader takes the rest of the input as the body.
  EXPECT_EQ(out->Body, "taskInput is blank");
  EXPECT_EQ(out->Headers.GetKeyValue("Brackwell-Plugin-Error-Code"), "taskInput is blank");
  EXPECT_EQ(out->Headers.GetKeyValue("Connection"), "close");
}

TEST(CanonicalHeaderKey, Forms) {
  // The first letter and each letter after a hyphen become upper case and the others lower case. A
  // name with a space is not a valid header name and comes back unchanged, as does the empty one.
  const std::pair<const char*, const char*> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"a", "A"},
      {"-x-", "-X-"},
      {"with space", "with space"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace twk::protocol::http
