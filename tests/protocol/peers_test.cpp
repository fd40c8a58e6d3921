// The stream form against real peers: curl as the agent's client against
// ServerHTTP on a real unix socket, and python's http.server as the agent's
// server against ClientHTTP.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "lib/exception/exception.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/http/http.h"
#include "lib/runtime/sync/cancel.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"
#include "tests/support/sockets.h"

namespace twk::protocol::http {
namespace {

using testing::TempDir;
using testing_support::Child;

// Handlers supply only the body. The status stays at the 200 NewResponse starts with, and the
// content type set here is the one the curl cases expect byte for byte.
Response textReply(std::string body) {
  Response r = NewResponse();
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Body = std::move(body);
  return r;
}

// Serves the plugin's pipe the way the request server does: one request per
// connection, 404 without a route, 500 with ErrEventLogMsgListener when the
// request cannot be read, nothing for a connection closed without bytes.
class PipeServer {
 public:
  // The listener is assigned before the thread starts, so Loop never runs while listener_ is being
  // written.
  explicit PipeServer(const std::string& path) {
    auto l = namedpipes::CreatePipe(path, {});
    EXPECT_TRUE(l.ok()) << l.error().Text();
    if (l.ok()) listener_ = std::move(l).value();
    thread_ = std::jthread([this] { Loop(); });
  }
  // Loop returns only when Accept fails, so the cancel must come before the join; without it the
  // join would wait for a connection that never arrives.
  ~PipeServer() {
    cancel_.Cancel();
    thread_.join();
  }
  // The count is written on the server thread and read from the test thread, hence the lock on
  // both sides.
  int EmptyConnections() {
    std::lock_guard lk(mu_);
    return empty_;
  }

 private:
  void Loop() {
    for (;;) {
      auto conn = listener_.Accept(cancel_.Fd());
      if (!conn.ok()) return;
      // Each connection gets its own ServerHTTP, and the routes are registered before
      // ReceiveRequest so that the request can come back with its Route filled in.
      ServerHTTP srv = GetServer(*conn);
      srv.RegisterRoutes({
          Route{"/eventlog/shutdown", [](Request&) -> Result<Response> { return textReply("STOP NOW"); }},
          Route{"/eventlog/config/refresh", [](Request&) -> Result<Response> { return textReply("RELOADED"); }},
          Route{"/eventlog/add_rule",
                [](Request& r) -> Result<Response> {
                  // Echoes the header and the body around a bar, so one reply shows that both
                  // arrived: header "x" with body "abc" gives "x|abc".
                  return textReply(r.Headers.GetKeyValue("Brackwell-Plugin-Task-Input") + "|" + r.ReadBody().value());
                }},
      });
      auto req = srv.ReceiveRequest();
      // This check has to precede the general error branch, which would answer with a 500. The
      // continue skips sending, so the peer reads zero bytes.
      if (!req.ok() && ServerHTTP::IsEndOfStream(req.error())) {
        std::lock_guard lk(mu_);
        ++empty_;
        continue;
      }
      Response resp = NewResponse();
      // The failed read is handled first because req holds no request then, and the Route test
      // below dereferences it.
      if (!req.ok()) {
        resp.SetError(500, exception::New("ErrEventLogMsgListener", req.error()));
      } else if (req->Route == nullptr) {
        resp.SetError(404, MakeError("ErrInvalidPluginPath"));
      } else {
        auto r = req->Route->Handle(*req);
        resp = r.ok() ? std::move(r).value() : resp;
      }
      // Both calls return a value that tests true on failure, so EXPECT_FALSE here means success.
      EXPECT_FALSE(srv.SendResponse(resp));
      EXPECT_FALSE(conn->Close());
    }
  }

  namedpipes::Listener listener_;
  sync::Canceller cancel_;
  std::mutex mu_;
  int empty_ = 0;
  // Declared last so that everything Loop uses is constructed before the thread and destroyed
  // after it.
  std::jthread thread_;
};

struct CurlCase {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> args;  // after the socket option
  std::string want;               // curl -i output, byte for byte
};

class CurlTest : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlTest, GetsTheRoutedReply) {
  TempDir dir;
  const std::string sock = dir / "plugin.sock";
  PipeServer server(sock);
  // The -i flag puts the status line and headers into the captured output, -s drops the progress
  // meter while -S keeps error messages, and --max-time ends a hung exchange after 30 seconds.
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "30", "--unix-socket", sock};
  for (const auto& a : GetParam().args) argv.push_back(a);
  auto r = testing_support::run(argv);
  // Holds for the 404 case too: curl exits with 0 on an HTTP error status unless it is told to
  // fail.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, GetParam().want);
}

// The first two cases show that neither the method nor a query string affects routing, while
// UnknownPath shows that a trailing slash does. The lower-case header must still be found under
// the handler's canonical spelling, although Headers itself compares keys exactly. None of the
// requests carries an id, so X-Request-Id comes back with an empty value and its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurlTest,
    ::testing::Values(
        CurlCase{"ReloadWithGetAndQuery",
                 {"http://localhost/eventlog/config/refresh?x=1"},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nRELOADED"},
        CurlCase{"ShutdownWithPut",
                 {"-X", "PUT", "http://localhost/eventlog/shutdown"},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nSTOP NOW"},
        CurlCase{"LowerCaseTaskInputHeader",
                 {"-H", "brackwell-plugin-task-input: eyJydWxlSUQiOjF9", "--data-binary", "body",
                  "http://localhost/eventlog/add_rule"},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\n"
                 "eyJydWxlSUQiOjF9|body"},
        CurlCase{"ChunkedUpload",
                 {"-H", "Transfer-Encoding: chunked", "-H", "Brackwell-Plugin-Task-Input: x", "--data-binary", "abc",
                  "http://localhost/eventlog/add_rule"},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nx|abc"},
        CurlCase{"UnknownPath",
                 {"-X", "POST", "http://localhost/eventlog/shutdown/"},
                 "HTTP/1.1 404 Not Found\r\nConnection: close\r\nBrackwell-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
                 "Content-Type: text/plain\r\nX-Request-Id: \r\n\r\nErrInvalidPluginPath"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends raw bytes, ends its side, and returns everything the server answers.
std::string rawExchange(const std::string& sock, const std::string& bytes) {
  auto conn = namedpipes::DialPipe(sock, std::chrono::seconds(10));
  EXPECT_TRUE(conn.ok());
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
  // above and the function leaves by hand.
  if (!conn.ok()) return {};
  // With no bytes the connection is opened and then only half-closed. Shutting down just the
  // sending side lets the server see the end of input while its answer can still be read.
  if (!bytes.empty()) {
    EXPECT_FALSE(conn->Write(bytes));
  }
  ::shutdown(conn->Fd(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof(buf));
    // A server that stops reading early resets the connection after its answer.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct BadRequestCase {
  const char* name;
  std::string bytes;
};

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequestTest, AnsweredWithListenerError) {
  TempDir dir;
  const std::string sock = dir / "plugin.sock";
  PipeServer server(sock);
  std::string out = rawExchange(sock, GetParam().bytes);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the two tabs is the underlying error, which differs from case to case.
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                      "Brackwell-Plugin-Error-Code: ErrEventLogMsgListener\r\nContent-Type: text/plain\r\n"
                      "X-Request-Id: \r\n\r\nErrEventLogMsgListener\n\t\t",
                      0),
            0u)
      << out.substr(0, 400);
}

// Two cases use /x, which has no route, yet expect 500 rather than 404: the read fails before
// routing matters. CutShort lacks the blank line that ends the headers. BodyTooLarge declares 16 *
// 1024 * 1024 + 1 = 16777217 bytes but sends three, so the declared length alone must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequestTest,
    ::testing::Values(BadRequestCase{"Garbage", "\x16\x03\x01\x00\xa5 not http\r\n\r\n"},
                      // A body cut short fails only the command that reads it; headers cut short fail every request.
                      BadRequestCase{"CutShort", "POST /eventlog/shutdown HTTP/1.1\r\nContent-Length: 9\r\n"},
                      BadRequestCase{"HeaderBlockTooLarge",
                                     "POST /x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
                      BadRequestCase{"BodyTooLarge", "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nabc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeServer, ConnectionClosedWithoutBytesGetsNothing) {
  TempDir dir;
  const std::string sock = dir / "plugin.sock";
  PipeServer server(sock);
  EXPECT_EQ(rawExchange(sock, ""), "");
  // The count changes on the server thread, so it is polled. Reaching 1 shows the connection was
  // accepted and took the end-of-stream branch.
  EXPECT_TRUE(testing::WaitUntil([&] { return server.EmptyConnections() == 1; }));
}

// ---- ClientHTTP against python's http.server ----

class AgentStubTest : public ::testing::TestWithParam<const char*> {};

TEST_P(AgentStubTest, ReadsEveryResponseFraming) {
  TempDir dir;
  const std::string sock = dir / "agent.sock";
  const char* src = std::getenv("TWK_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  // Declared after dir, so the child is stopped before dir is destroyed, including when an ASSERT
  // leaves the test early.
  Child agent({"python3", std::string(src) + "/tests/protocol/agent_stub.py", sock});
  // Python binds before it listens: the file alone is too early.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Listening(sock); }));

  // The second body is present but empty, which is not the same as unset, and it is framed
  // differently on the wire. Each pass dials its own connection.
  for (const std::string body : {"[{\"message\":\"hello\"}]", ""}) {
    auto conn = namedpipes::DialPipe(sock, std::chrono::seconds(10));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    Request req = NewRequest();
    req.Path = std::string("/eventlog/") + GetParam();
    req.Body = body;
    req.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
    req.Headers.SetKeyValue("X-Request-Id", "rid-1");
    req.Headers.SetKeyValues("Brackwell-Plugin-Event-Id", {"k1", "k2"});
    ClientHTTP client = GetClient(*conn);
    ASSERT_FALSE(client.SendRequest(req));
    auto resp = client.ReceiveResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->TransactionID, "rid-1");
    ASSERT_TRUE(resp->Body);
    const std::string& echo = *resp->Body;
    // The reply body is the request as the stub saw it: request line, one header per line, a blank
    // line, then the body.
    EXPECT_EQ(echo.rfind("POST /eventlog/" + std::string(GetParam()) + " HTTP/1.1\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("\nUser-Agent: longRunningPlugin\n"), std::string::npos) << echo;
    // A key with two values must go out as two header lines, in order, not as one joined line.
    EXPECT_NE(echo.find("\nBrackwell-Plugin-Event-Id: k1\nBrackwell-Plugin-Event-Id: k2\n"), std::string::npos);
    if (body.empty()) {
      // An empty body is sent chunked, whereas the 21-byte JSON body is sent with "Content-Length:
      // 21".
      EXPECT_NE(echo.find("\nTransfer-Encoding: chunked\n"), std::string::npos) << echo;
    } else {
      EXPECT_NE(echo.find("\nContent-Length: " + std::to_string(body.size()) + "\n"), std::string::npos) << echo;
    }
    EXPECT_EQ(echo.substr(echo.size() - body.size()), body);
    // For the empty body the comparison above holds trivially; this one shows that nothing follows
    // the blank line.
    EXPECT_EQ(echo.substr(echo.size() - body.size() - 2, 2), "\n\n");
    EXPECT_FALSE(conn->Close());
  }
}

// The parameter is the last path segment of the request. The expectations are the same for each
// value, since ReceiveResponse must hide how the reply was framed.
INSTANTIATE_TEST_SUITE_P(Framings, AgentStubTest, ::testing::Values("length", "chunked", "close"));

}  // namespace
}  // namespace twk::protocol::http
