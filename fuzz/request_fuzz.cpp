// Fuzz target for reading a request from the plugin's pipe: the first byte
// chooses how the stream is split into reads, the rest is what the agent sent.
// A request that reads back must survive a write/read round trip unchanged,
// and the request server's push reader must read the same as the pull one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/plugin/protocol/http/http.h"

namespace {
// Targets holding these bytes are written percent-encoded, so they read back changed.
bool needsEscape(const std::string& path) {
  for (unsigned char c : path) {
    if (c >= 0x80 || std::string_view("\"#<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twk::protocol;
  if (size == 0 || size > 256 * 1024) return 0;
  const size_t piece = data[0] == 0 ? 4096 : data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  http::MemoryStream stream(input, piece);
  http::ServerHTTP server = http::GetServer(stream, stream);
  server.RegisterRoutes({Route{"/eventlog/shutdown", nullptr}, Route{"/eventlog/config/refresh", nullptr}});
  auto req = server.ReceiveRequest();

  Response resp = NewResponse();
  // The body is read only when a command asks for it, and may fail then.
  std::optional<twk::Result<std::string>> body;
  if (req.ok()) body = req->ReadBody();
  const bool whole = req.ok() && body->ok();
  if (!req.ok()) {
    resp.SetError(500, req.error());
  } else if (req->Route == nullptr) {
    resp.SetError(404, twk::MakeError("ErrInvalidPluginPath"));
  } else if (!body->ok()) {
    resp.SetError(500, body->error());
  } else {
    resp.Body = **body;
  }
  if (server.SendResponse(resp)) __builtin_trap();

  if (whole) {
    auto wire = http::SerializeRequest(*req);
    if (wire.ok()) {
      http::Limits roomy;
      roomy.HeaderLimit = 1024 * 1024;
      auto again = http::ParseRequest(*wire, roomy);
      if (!again.ok() || again->Body != req->Body) __builtin_trap();
      if (again->Path != req->Path && !needsEscape(req->Path)) __builtin_trap();
    }
  }
  // The request server's own reader, fed the same pieces as they come, makes
  // the same of them: the same failure or request, the same body or none.
  http::RequestReader reader;
  for (size_t at = 0; at < input.size() && !reader.Done(); at += piece) {
    reader.Feed(std::string_view(input).substr(at, piece));
  }
  if (!reader.Done()) reader.FeedEnd();
  auto fed = reader.Take();
  if (fed.ok() != req.ok()) __builtin_trap();
  if (!fed.ok() && http::ServerHTTP::IsEndOfStream(fed.error()) != http::ServerHTTP::IsEndOfStream(req.error())) {
    __builtin_trap();
  }
  if (fed.ok()) {
    if (fed->Path != req->Path || fed->Headers != req->Headers) __builtin_trap();
    auto fed_body = fed->ReadBody();
    if (fed_body.ok() != body->ok()) __builtin_trap();
    if (fed_body.ok() && *fed_body != **body) __builtin_trap();
  }

  // The same bytes read as a response must not crash either.
  (void)http::ParseResponse(input);
  return 0;
}
