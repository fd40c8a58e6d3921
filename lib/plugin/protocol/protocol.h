// The plugin protocol in memory: requests and responses with their header
// maps, the routes that tie a path to a handler, and the transport interface.
// How these travel on a stream is lib/plugin/protocol/http.
//
// A Request or Response owns its headers and body and belongs to one task.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"

namespace twk::protocol {

using HeaderKey = std::string;

// Header names of the plugin protocol.
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
inline constexpr std::string_view kHeaderRequestID = "X-Request-Id";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderBrokerPath = "Brackwell-Plugin-Broker-Path";
inline constexpr std::string_view kHeaderPersistData = "Brackwell-Plugin-Persist-Data";
inline constexpr std::string_view kHeaderEventID = "Brackwell-Plugin-Event-Id";
inline constexpr std::string_view kHeaderTaskInput = "Brackwell-Plugin-Task-Input";
inline constexpr std::string_view kHeaderErrorCode = "Brackwell-Plugin-Error-Code";

// Values the plugin puts in them.
inline constexpr std::string_view kUserAgentLongRunningPlugin = "longRunningPlugin";
inline constexpr std::string_view kContentTypeJSON = "text/json";
inline constexpr std::string_view kContentTypeText = "text/plain";

// A map from header name to its ordered values. Keys are exact byte strings:
// "x-request-id" and "X-Request-Id" are two keys. Iteration is in ascending
// byte order of the names, the order the stream writers need.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // First value under `key`; "" when absent or its list is empty.
  std::string GetKeyValue(std::string_view key) const;
  // The whole list; empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces whatever is stored under `key` by [value].
  void SetKeyValue(std::string_view key, std::string value);
  // Replaces whatever is stored under `key` by `values`.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);

  // Appends one value under `key` (the stream readers build maps this way).
  void AddKeyValue(std::string_view key, std::string value);
  bool Has(std::string_view key) const { return map_.find(key) != map_.end(); }
  void Delete(std::string_view key);
  bool Empty() const { return map_.empty(); }
  size_t Size() const { return map_.size(); }
  const Map& All() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const Headers& a, const Headers& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Route;

struct Request {
  // Request target: path, and "?" with the query when one was sent.
  std::string Path;
  protocol::Headers Headers;
  // The body when it is in memory: set on requests built in memory, and on
  // requests read from a stream whose body was already read (or absent).
  std::optional<std::string> Body;
  // A body still on the stream the request came from, read only when asked
  // for (ReadBody): a command that ignores the body never fails on it.
  // Valid while the server that read the request and its stream live.
  std::function<Result<std::string>()> PendingBody;
  Parameters Params;
  // The registered route that matched Path (owned by the server that read
  // the request, valid while it lives), or nullptr.
  const protocol::Route* Route = nullptr;
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;

  // The body, read from the stream on first use and kept in Body; "" when
  // the request has none. A body that cannot be read gives the read error
  // (again on every call).
  Result<std::string> ReadBody();
};

struct Response {
  protocol::Headers Headers;
  std::optional<std::string> Body;
  ResponseStatus Status = 200;
  // Written as the response's "X-Request-Id".
  std::string TransactionID;

  // Turns this response into an error response: `status`, the error code
  // header, "text/plain", and the error's detailed form as body; a body the
  // response already had is kept after it, base64-encoded.
  void SetError(ResponseStatus status, const twk::Error& err);
};

// Empty headers and parameters, no body, no route.
Request NewRequest();
// Status 200, empty headers, no body, empty TransactionID.
Response NewResponse();

// When the error is set the response is ignored.
using HandleRoute = std::function<Result<Response>(Request&)>;

struct Route {
  std::string Path;
  HandleRoute Handle;
};

// What a transport of the protocol offers; http::ServerHTTP is the one in use.
class Server {
 public:
  virtual ~Server() = default;
  // The next request, with Route set when its path matches a registered route.
  virtual Result<Request> ReceiveRequest() = 0;
  // Adds routes, in the order given, after those already registered.
  virtual void RegisterRoutes(std::vector<Route> routes) = 0;
  virtual Error SendResponse(const Response& response) = 0;
};

}  // namespace twk::protocol
