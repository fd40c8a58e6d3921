// The HTTP/1.1 form of the plugin protocol. ServerHTTP reads one request and
// writes one response (the plugin's pipe); ClientHTTP writes one request and
// reads one response (the agent's pipe). The writers are our own because the
// bytes on the wire are fixed; parsing is done by Boost.Beast, kept inside
// http.cpp.
//
// A ServerHTTP or ClientHTTP is made for one connection and used by one task.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"
#include "lib/namedpipes/pipes.h"
#include "lib/plugin/protocol/protocol.h"

namespace twk::protocol::http {

// A request carries at most one rule (a few KB): anything larger is refused,
// a declared length before a byte of the body is read.
inline constexpr uint64_t kRequestBodyLimit = 1024 * 1024;
// The agent's answers are trusted further; their bodies are not used.
inline constexpr uint64_t kResponseBodyLimit = 16 * 1024 * 1024;

// What one incoming message may make the reader hold.
struct Limits {
  size_t HeaderLimit = 64 * 1024;          // request or status line plus header lines
  uint64_t BodyLimit = kRequestBodyLimit;  // decoded body
};
inline Limits ResponseLimits() { return Limits{64 * 1024, kResponseBodyLimit}; }

class ServerHTTP final : public protocol::Server {
 public:
  ServerHTTP(namedpipes::Reader& reader, namedpipes::Writer& writer, Limits limits = {});

  // Reads exactly one request's line and headers; bytes after the request
  // are not used. The body stays on the stream (Request::PendingBody) unless
  // it arrived with the headers; a declared length over the body limit is
  // refused here, before any of it is read. A stream that ends before its
  // first byte gives the end-of-stream error (IsEndOfStream); any other
  // syntax, limit or read error is returned as it is.
  Result<Request> ReceiveRequest() override;
  static bool IsEndOfStream(const twk::Error& err);
  void RegisterRoutes(std::vector<Route> routes) override;
  Error SendResponse(const Response& response) override;
  void SetReqRespStream(namedpipes::Reader& reader, namedpipes::Writer& writer);

  // The first registered route whose path equals the decoded path of `target`
  // (query left out), or nullptr.
  const Route* Match(std::string_view target) const;

 private:
  namedpipes::Reader* reader_;
  namedpipes::Writer* writer_;
  Limits limits_;
  // A list, so that Request::Route pointers stay valid as routes are added.
  std::list<Route> routes_;
  bool router_ = false;
};

// One request read from bytes as they come, touching no socket: the request
// server feeds each connection's bytes into one of these, so that it can read
// many connections at once. It parses as ReceiveRequest does and reads the
// body too: a request is done once its head and body are whole, or once it
// has failed. A failure after the head keeps the request, with the failure
// as its body's read error (a command that ignores the body never fails on
// it); a failure before it is the error Take returns.
class RequestReader {
 public:
  explicit RequestReader(Limits limits = {});
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;
  ~RequestReader();

  // Bytes from the peer, in order; ignored once Done.
  void Feed(std::string_view bytes);
  // The peer's end of stream.
  void FeedEnd();
  // Ends the read where it stands (a read error, or no time left).
  void Fail(const Error& err);

  bool Done() const;
  // Whether the request's line and headers have come whole.
  bool HeadDone() const;
  // Whether the peer has sent a byte.
  bool GotAny() const;
  // The request once Done (no route looked up), or the failure before its
  // head was whole: the end-of-stream error (ServerHTTP::IsEndOfStream) when
  // the stream ended before its first byte. Called once.
  Result<Request> Take();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

ServerHTTP GetServer(namedpipes::Conn& conn);
ServerHTTP GetServer(namedpipes::Reader& reader, namedpipes::Writer& writer);

// One header line of a request written from views (AppendRequest below):
// for a sender that makes a request per message and needs no Headers map.
struct HeaderLine {
  std::string_view Name;
  std::string_view Value;
};

class ClientHTTP {
 public:
  ClientHTTP(namedpipes::Reader& reader, namedpipes::Writer& writer) : reader_(&reader), writer_(&writer) {}

  // Writes the request (SerializeRequest); an invalid target is refused
  // before anything is written.
  Error SendRequest(const Request& request);
  // Writes the request of `path`, `headers` and `body` (AppendRequest
  // below), in the same bytes as a Request holding them.
  Error SendRequest(std::string_view path, std::span<HeaderLine> headers, std::string_view body);
  // Reads one whole response, body included, waiting for the peer to close
  // when the response has no length.
  Result<Response> ReceiveResponse();

 private:
  namedpipes::Reader* reader_;
  namedpipes::Writer* writer_;
};

ClientHTTP GetClient(namedpipes::Conn& conn);

// Writers, usable without a socket. SerializeRequest refuses a target that is
// not an origin-form path ("/...", no space or control character).
Result<std::string> SerializeRequest(const Request& request);
// SerializeRequest appended to `out`; on an error `out` may hold part of it.
Error AppendRequest(std::string& out, const Request& request);
// The same with `body` as the request's body (request.Body is not read).
Error AppendRequest(std::string& out, const Request& request, std::string_view body);
// The same for a request given as its path, its header lines and its body:
// the bytes a Request with those headers (each line one value, in the order
// given for one name) and that body gives. Sorts `headers` by name.
Error AppendRequest(std::string& out, std::string_view path, std::span<HeaderLine> headers, std::string_view body);
// "" when the status lies outside 100..999 (nothing may be written then).
std::string SerializeResponse(const Response& response);

// Readers, usable without a socket: `bytes` is everything the peer sent
// before it closed. The route of a parsed request is not looked up.
Result<Request> ParseRequest(std::string_view bytes, const Limits& limits = {});
Result<Response> ParseResponse(std::string_view bytes, const Limits& limits = ResponseLimits());

// Reads one whole request, body included, from `reader`.
Result<Request> ReadRequest(namedpipes::Reader& reader, const Limits& limits = {});
// Reads one response from `reader` (the core of ClientHTTP::ReceiveResponse).
Result<Response> ReadResponse(namedpipes::Reader& reader, const Limits& limits = ResponseLimits());

// The origin form of a request target: an absolute-form target
// ("http://host/path?q") loses its scheme and authority ("/path?q", "/"
// when it names no path); any other target is returned as it is.
std::string OriginForm(std::string_view target);

// An in-memory stream: reads come from `input` (at most `max_read` bytes per
// call, to split messages at every byte in tests), writes append to Output().
class MemoryStream final : public namedpipes::Reader, public namedpipes::Writer {
 public:
  explicit MemoryStream(std::string input = {}, size_t max_read = 4096)
      : input_(std::move(input)), max_read_(max_read == 0 ? 1 : max_read) {}
  Result<size_t> Read(char* buf, size_t len) override;
  Error Write(std::string_view bytes) override;
  const std::string& Output() const { return output_; }
  // Bytes of the input not read yet.
  size_t Remaining() const { return input_.size() - pos_; }

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t max_read_;
  std::string output_;
};

// "X-REQUEST-id" -> "X-Request-Id"; names holding a non-token byte are kept as they are.
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason phrase of a status ("OK", "Not Found", ...); "" when unknown.
std::string_view StatusText(int status);

}  // namespace twk::protocol::http
