// The only translation unit that includes Boost.Beast: its parser turns bytes
// into messages (fed through put()/put_eof(), never touching a socket); the
// writers below are ours because the bytes on the wire are fixed.
#include "lib/plugin/protocol/http/http.h"

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cstring>
#include <utility>

namespace twk::protocol::http {
namespace beast_http = boost::beast::http;

namespace {

// Input is read in pieces of this size; requests are written in one piece.
constexpr size_t kReadChunk = 4096;

class EndOfStreamError final : public ErrorDetail {
 public:
  std::string Text() const override { return "EOF"; }
};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Framing headers are written by the writer alone. They are skipped whatever
// their letter case: a stray "content-length" from a handler would otherwise
// give the peer two conflicting lengths.
bool excluded(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoreCase(name, n); });
}

// Appends `v` as a header value: CR and LF become spaces (a value never
// starts a new header line), then surrounding blanks go. Written straight
// into `out`: a request's values are made for each report.
void appendCleanValue(std::string& out, std::string_view v) {
  // CR and LF that become spaces count as blanks at either end.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  const size_t at = out.size();
  out.append(v.data() + b, e - b);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// One line per value, "name: value", for headers whose name may be written.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value,
                      std::span<const std::string_view> skip) {
  if (!validHeaderName(name) || excluded(name, skip)) return;
  out += name;
  out += ": ";
  appendCleanValue(out, value);
  out += "\r\n";
}

void appendHeaderLines(std::string& out, const Headers& headers, std::span<const std::string_view> skip) {
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) appendHeaderLine(out, name, v, skip);
  }
}

// The request target as written: an origin-form path, with bytes that may
// not appear in a target percent-encoded.
Result<std::string> requestTarget(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return MakeError("invalid request target \"" + std::string(path) + "\": not an origin-form path");
  }
  std::string out;
  out.reserve(path.size());
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) {
      return MakeError("invalid request target: space or control character in path");
    }
    if (c >= 0x80 || std::strchr("\"#<>\\^`{|}", c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a target, without its query; nullopt when an escape is malformed.
std::optional<std::string> decodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Error parseError(const boost::beast::error_code& ec) {
  if (ec == beast_http::error::header_limit) return MakeError("http: request header too large");
  if (ec == beast_http::error::body_limit) return MakeError("http: message body too large");
  if (ec == beast_http::error::partial_message) return MakeError("unexpected EOF");
  return MakeError("malformed HTTP message: " + ec.message());
}

// A Beast parser and the bytes read for it and not yet consumed. Bytes are
// handed over as they come (append, then consume); the peer's end of stream
// is end(). `buf` carries over from the headers to the body, and holds at
// most one header block (or chunk line) beyond what the parser has consumed,
// so a peer cannot make it grow past the header limit.
template <class Parser>
struct Feeder {
  Parser parser;
  std::string buf;
  bool got_any = false;
  // The parser asked for more than it was given last time.
  bool asked_more = false;

  bool done(bool header_only) const { return header_only ? parser.is_header_done() : parser.is_done(); }

  // Beast 1.74 asserts that once it has read the last chunk line ("0" CRLF)
  // and asked for more, it is given at least five bytes from that line on,
  // though one more byte (a lone CR of the closing CRLF) is a valid short
  // read (boostorg/beast #2861 drops the assertion; the parsing itself is
  // right). So such a rest is held until it has five bytes: the last chunk
  // with its closing CRLF is five bytes, so no complete message is held
  // back, and anything else is handed over as it comes.
  bool held(bool header_only) const {
    return asked_more && !header_only && parser.chunked() && buf.size() < 5 && buf[0] == '0' &&
           buf.find("\r\n") != std::string::npos;
  }

  void append(const char* bytes, size_t n) {
    got_any = true;
    buf.append(bytes, n);
  }

  // Gives the parser what `buf` holds, until the message's headers
  // (header_only) or the whole message is complete. Returns true when it
  // needs more bytes, false when complete, or the parse error.
  //
  // Never eager while the headers are read: body bytes that came with them
  // are left in `buf`, so that a broken body fails only whoever reads it;
  // and an eager parser that refuses a response's declared length goes on
  // into the body in the same call with the refusal dropped, making room
  // for whatever length the peer declared. Eager for the body, once the
  // headers (and the length they declare) have passed.
  Result<bool> consume(const Limits& limits, bool header_only) {
    while (!done(header_only)) {
      if (buf.empty() || held(header_only)) return true;
      parser.eager(!header_only && parser.is_header_done());
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      asked_more = ec == beast_http::error::need_more;
      if (ec && !asked_more) return parseError(ec);
      if (done(header_only)) break;
      if (!ec && used > 0) continue;
      if (buf.size() > limits.HeaderLimit) {
        return parseError(parser.is_header_done() ? beast_http::error::bad_chunk : beast_http::error::header_limit);
      }
      return true;
    }
    return false;
  }

  // The stream ended: the end-of-stream error before the first byte, else
  // whatever the message's framing makes of it.
  Error end() {
    if (!got_any) return Error(std::make_shared<EndOfStreamError>());
    // The parser asked for more than the stream had: the message is cut short.
    if (!buf.empty()) return parseError(beast_http::error::partial_message);
    boost::beast::error_code ec;
    parser.put_eof(ec);
    if (ec) return parseError(ec);
    return {};
  }
};

// Feeds `f` from `reader` until the message's headers (header_only) or the
// whole message is complete.
template <class Parser>
Error feedParser(namedpipes::Reader& reader, Feeder<Parser>& f, const Limits& limits, bool header_only) {
  char chunk[kReadChunk];
  for (;;) {
    ASSIGN_OR_RETURN(bool more, f.consume(limits, header_only));
    if (!more) return {};
    auto n = reader.Read(chunk, sizeof(chunk));
    if (!n.ok()) return n.error();
    if (*n == 0) return f.end();
    f.append(chunk, *n);
  }
}

using RequestParser = beast_http::request_parser<beast_http::string_body>;
using ResponseParser = beast_http::response_parser<beast_http::string_body>;

template <class Parser>
void limitParser(Parser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.HeaderLimit, UINT32_MAX)));
  parser.body_limit(limits.BodyLimit);
  parser.eager(true);
}

// The body of a request whose headers have been read: the parser and the
// bytes read past the headers wait here until a command asks for the body.
struct PendingRequestBody {
  PendingRequestBody(namedpipes::Reader& r, const Limits& l) : reader(&r), limits(l) {
    limitParser(feeder.parser, limits);
  }

  namedpipes::Reader* reader;
  Limits limits;
  Feeder<RequestParser> feeder;
  std::optional<Error> failed;

  Result<std::string> Read() {
    if (failed) return *failed;
    if (Error e = feedParser(*reader, feeder, limits, false)) {
      // A stream that ends inside the body is a body cut short, not an empty connection.
      if (ServerHTTP::IsEndOfStream(e)) e = parseError(beast_http::error::partial_message);
      failed = e;
      return e;
    }
    return std::move(feeder.parser.get().body());
  }
};

template <class Fields>
void copyHeaders(const Fields& fields, Headers& out) {
  for (const auto& f : fields) {
    out.AddKeyValue(CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size())),
                    std::string(f.value().data(), f.value().size()));
  }
}

}  // namespace

std::string OriginForm(std::string_view target) {
  // "scheme://": letters, digits, "+", "-", "." after a leading letter.
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::string(target);
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::string(target);
    }
  }
  std::string_view rest = target.substr(colon + 3);
  size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

// ---- names ----

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- writers ----

Result<std::string> SerializeRequest(const Request& request) {
  std::string out;
  RETURN_IF_ERROR(AppendRequest(out, request));
  return out;
}

namespace {

constexpr std::string_view kNotRepeatedInRequests[] = {"Host", "User-Agent", "Content-Length", "Transfer-Encoding",
                                                       "Trailer"};

// The request line, the fixed lines and the length, up to the first of the
// other headers; then, after them, appendRequestEnd.
Error appendRequestStart(std::string& out, std::string_view path, std::string_view user_agent, size_t body_size) {
  ASSIGN_OR_RETURN(std::string target, requestTarget(path));
  out += "POST ";
  out += target;
  out += " HTTP/1.1\r\nHost: \r\nUser-Agent: ";
  appendCleanValue(out, user_agent);
  out += "\r\n";
  if (body_size != 0) {
    out += "Content-Length: ";
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, body_size);
    out.append(digits, r.ptr);
    out += "\r\n";
  } else {
    out += "Transfer-Encoding: chunked\r\n";
  }
  return {};
}

void appendRequestEnd(std::string& out, std::string_view body) {
  out += "\r\n";
  if (!body.empty()) {
    out += body;
  } else {
    out += "0\r\n\r\n";
  }
}

}  // namespace

Error AppendRequest(std::string& out, const Request& request) {
  static const std::string kNoBody;
  return AppendRequest(out, request, request.Body ? *request.Body : kNoBody);
}

Error AppendRequest(std::string& out, const Request& request, std::string_view body) {
  out.reserve(out.size() + 256 + body.size());
  RETURN_IF_ERROR(appendRequestStart(out, request.Path, request.Headers.GetKeyValue("User-Agent"), body.size()));
  appendHeaderLines(out, request.Headers, kNotRepeatedInRequests);
  appendRequestEnd(out, body);
  return {};
}

Error AppendRequest(std::string& out, std::string_view path, std::span<HeaderLine> headers, std::string_view body) {
  // The order of a Headers map: names in ascending byte order, the values
  // of one name in the order given.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const HeaderLine& a, const HeaderLine& b) { return a.Name < b.Name; });
  std::string_view user_agent;
  for (const HeaderLine& h : headers) {
    if (h.Name == "User-Agent") {
      user_agent = h.Value;
      break;
    }
  }
  out.reserve(out.size() + 256 + body.size());
  RETURN_IF_ERROR(appendRequestStart(out, path, user_agent, body.size()));
  for (const HeaderLine& h : headers) appendHeaderLine(out, h.Name, h.Value, kNotRepeatedInRequests);
  appendRequestEnd(out, body);
  return {};
}

namespace {
constexpr std::string_view kNotRepeatedInResponses[] = {"Content-Length", "Transfer-Encoding", "Trailer"};
}  // namespace

std::string SerializeResponse(const Response& response) {
  if (response.Status < 100 || response.Status > 999) return {};
  Headers headers = response.Headers;
  headers.SetKeyValue("X-Request-Id", response.TransactionID);
  std::string out;
  out.reserve(256 + (response.Body ? response.Body->size() : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(response.Status);
  out += ' ';
  std::string_view reason = StatusText(response.Status);
  if (reason.empty()) {
    out += "status code ";
    out += std::to_string(response.Status);
  } else {
    out += reason;
  }
  out += "\r\nConnection: close\r\n";
  appendHeaderLines(out, headers, kNotRepeatedInResponses);
  out += "\r\n";
  if (response.Body) out += *response.Body;
  return out;
}

// ---- readers ----

Result<Request> ReadRequest(namedpipes::Reader& reader, const Limits& limits) {
  Feeder<RequestParser> f;
  limitParser(f.parser, limits);
  RETURN_IF_ERROR(feedParser(reader, f, limits, false));
  auto& msg = f.parser.get();
  Request req = NewRequest();
  req.Path = OriginForm(std::string_view(msg.target().data(), msg.target().size()));
  copyHeaders(msg, req.Headers);
  req.Body = std::move(msg.body());
  return req;
}

Result<Response> ReadResponse(namedpipes::Reader& reader, const Limits& limits) {
  Feeder<ResponseParser> f;
  limitParser(f.parser, limits);
  RETURN_IF_ERROR(feedParser(reader, f, limits, false));
  auto& msg = f.parser.get();
  Response resp = NewResponse();
  resp.Status = static_cast<int>(msg.result_int());
  copyHeaders(msg, resp.Headers);
  resp.Body = std::move(msg.body());
  resp.TransactionID = resp.Headers.GetKeyValue("X-Request-Id");
  return resp;
}

Result<Request> ParseRequest(std::string_view bytes, const Limits& limits) {
  MemoryStream s{std::string(bytes)};
  return ReadRequest(s, limits);
}

Result<Response> ParseResponse(std::string_view bytes, const Limits& limits) {
  MemoryStream s{std::string(bytes)};
  return ReadResponse(s, limits);
}

// ---- MemoryStream ----

Result<size_t> MemoryStream::Read(char* buf, size_t len) {
  size_t n = std::min({len, max_read_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error MemoryStream::Write(std::string_view bytes) {
  output_.append(bytes);
  return {};
}

// ---- ServerHTTP ----

ServerHTTP::ServerHTTP(namedpipes::Reader& reader, namedpipes::Writer& writer, Limits limits)
    : reader_(&reader), writer_(&writer), limits_(limits) {}

bool ServerHTTP::IsEndOfStream(const twk::Error& err) { return err.As<EndOfStreamError>() != nullptr; }

void ServerHTTP::SetReqRespStream(namedpipes::Reader& reader, namedpipes::Writer& writer) {
  reader_ = &reader;
  writer_ = &writer;
}

void ServerHTTP::RegisterRoutes(std::vector<Route> routes) {
  router_ = true;
  for (auto& r : routes) routes_.push_back(std::move(r));
}

const Route* ServerHTTP::Match(std::string_view target) const {
  if (!router_) return nullptr;
  auto path = decodedPath(target);
  if (!path) return nullptr;
  for (const Route& r : routes_) {
    if (!r.Path.empty() && r.Path.front() != '/') continue;
    if (r.Path == *path) return &r;
  }
  return nullptr;
}

Result<Request> ServerHTTP::ReceiveRequest() {
  auto pending = std::make_shared<PendingRequestBody>(*reader_, limits_);
  RETURN_IF_ERROR(feedParser(*reader_, pending->feeder, limits_, true));
  auto& msg = pending->feeder.parser.get();
  Request req = NewRequest();
  req.Path = OriginForm(std::string_view(msg.target().data(), msg.target().size()));
  copyHeaders(msg, req.Headers);
  if (pending->feeder.parser.is_done()) {
    // No body, or all of it came with the headers.
    req.Body = std::move(msg.body());
  } else {
    req.PendingBody = [pending] { return pending->Read(); };
  }
  if (const Route* r = Match(req.Path)) {
    req.Route = r;
    req.PathParams = {};
  }
  return req;
}

Error ServerHTTP::SendResponse(const Response& response) {
  std::string bytes = SerializeResponse(response);
  if (bytes.empty()) return MakeError("invalid response status " + std::to_string(response.Status));
  return writer_->Write(bytes);
}

ServerHTTP GetServer(namedpipes::Conn& conn) { return ServerHTTP(conn, conn); }
ServerHTTP GetServer(namedpipes::Reader& reader, namedpipes::Writer& writer) { return ServerHTTP(reader, writer); }

// ---- RequestReader ----

struct RequestReader::State {
  explicit State(const Limits& l) : limits(l) { limitParser(feeder.parser, limits); }

  Limits limits;
  Feeder<RequestParser> feeder;
  // The request as its head gave it. Taken when the head is whole: the
  // fields of a chunked body's trailer, which the parser adds to the same
  // fields later, are not headers of the request (as for ReceiveRequest).
  std::optional<Request> head;
  bool head_done = false;
  std::optional<Error> head_failed;
  std::optional<Error> body_failed;
  bool done = false;

  // A failure while the head is read fails the request; after it, its body.
  void fail(Error err) {
    (head_done ? body_failed : head_failed) = std::move(err);
    done = true;
  }

  // Consumes what has been fed: the head, then the body.
  void step() {
    for (;;) {
      const bool in_head = !feeder.parser.is_header_done();
      Result<bool> more = feeder.consume(limits, in_head);
      if (!more.ok()) return fail(more.error());
      if (*more) return;
      if (!in_head) {
        done = true;
        return;
      }
      takeHead();
    }
  }

  void takeHead() {
    auto& msg = feeder.parser.get();
    Request req = NewRequest();
    req.Path = OriginForm(std::string_view(msg.target().data(), msg.target().size()));
    copyHeaders(msg, req.Headers);
    head = std::move(req);
    head_done = true;
  }
};

RequestReader::RequestReader(Limits limits) : st_(std::make_unique<State>(limits)) {}
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;
RequestReader::~RequestReader() = default;

void RequestReader::Feed(std::string_view bytes) {
  if (st_->done || bytes.empty()) return;
  st_->feeder.append(bytes.data(), bytes.size());
  st_->step();
}

void RequestReader::FeedEnd() {
  if (st_->done) return;
  Error e = st_->feeder.end();
  // Inside the body the end of the stream is a body cut short.
  if (e && st_->head_done && ServerHTTP::IsEndOfStream(e)) e = parseError(beast_http::error::partial_message);
  if (e) return st_->fail(e);
  st_->done = true;
}

void RequestReader::Fail(const Error& err) {
  if (!st_->done) st_->fail(err);
}

bool RequestReader::Done() const { return st_->done; }
bool RequestReader::HeadDone() const { return st_->head_done; }
bool RequestReader::GotAny() const { return st_->feeder.got_any; }

Result<Request> RequestReader::Take() {
  if (st_->head_failed) return *st_->head_failed;
  if (!st_->done || !st_->head) return MakeError("request read before it was whole");
  Request req = std::move(*st_->head);
  st_->head.reset();
  if (st_->body_failed) {
    req.PendingBody = [err = *st_->body_failed]() -> Result<std::string> { return err; };
  } else {
    req.Body = std::move(st_->feeder.parser.get().body());
  }
  return req;
}

// ---- ClientHTTP ----

namespace {

// One buffer per thread, kept between requests: a report of hundreds of
// kilobytes would otherwise be written into fresh pages every time, and on
// a virtual machine the page faults cost more than the copy.
std::string& requestBuffer() {
  thread_local std::string bytes;
  bytes.clear();
  return bytes;
}

}  // namespace

Error ClientHTTP::SendRequest(const Request& request) {
  std::string& bytes = requestBuffer();
  RETURN_IF_ERROR(AppendRequest(bytes, request));
  return writer_->Write(bytes);
}

Error ClientHTTP::SendRequest(std::string_view path, std::span<HeaderLine> headers, std::string_view body) {
  std::string& bytes = requestBuffer();
  RETURN_IF_ERROR(AppendRequest(bytes, path, headers, body));
  return writer_->Write(bytes);
}

Result<Response> ClientHTTP::ReceiveResponse() { return ReadResponse(*reader_, ResponseLimits()); }

ClientHTTP GetClient(namedpipes::Conn& conn) { return ClientHTTP(conn, conn); }

}  // namespace twk::protocol::http
