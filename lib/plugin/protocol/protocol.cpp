/*
 * Holds the behaviour behind the protocol's header maps, error responses and request bodies. The
 * header getters look up without inserting, while the setters create a missing key. A request body
 * is pulled from its stream at most once successfully, then served from memory.
 */
#include "lib/plugin/protocol/protocol.h"

#include <utility>

#include "lib/utils/utils.h"

namespace twk::protocol {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = map_.find(key);
  // SetKeyValues can store an empty list, and front() on one would be undefined.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  std::vector<std::string> values;
  values.push_back(std::move(value));
  SetKeyValues(key, std::move(values));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(std::string(key), std::move(values));
  } else {
    it->second = std::move(values);
  }
}

void Headers::AddKeyValue(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Headers::Delete(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

void Response::SetError(ResponseStatus status, const twk::Error& err) {
  Status = status;
  Headers.SetKeyValue(kHeaderErrorCode, err.Text());
  Headers.SetKeyValue(kHeaderContentType, std::string(kContentTypeText));
  std::string body = err.Detailed();
  // Encodes the old body before Body is overwritten below; a present but empty body still adds the
  // heading.
  if (Body) {
    body += "\nContent (Base64 Encoded):\n";
    body += utils::Base64Encode(*Body);
  }
  Body = std::move(body);
}

Result<std::string> Request::ReadBody() {
  if (!Body && PendingBody) {
    Result<std::string> read = PendingBody();
    // PendingBody stays set on failure, so the next call tries it again.
    if (!read) return read.error();
    Body = std::move(read).value();
    // Body now answers later calls, even when the body read was empty.
    PendingBody = nullptr;
  }
  return Body.value_or(std::string());
}

Request NewRequest() { return Request{}; }

Response NewResponse() { return Response{}; }

}  // namespace twk::protocol
