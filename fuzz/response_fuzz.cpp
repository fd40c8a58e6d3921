// Fuzz target for reading the agent's response: the first byte chooses how
// the stream is split into reads, the rest is what the agent sent before it
// closed. A response that reads back must survive a write/read round trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/plugin/protocol/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twk::protocol;
  if (size == 0 || size > 256 * 1024) return 0;
  const size_t piece = data[0] == 0 ? 4096 : data[0];
  http::MemoryStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  http::ClientHTTP client(stream, stream);
  auto resp = client.ReceiveResponse();
  if (!resp.ok()) return 0;
  // The reader takes any three digits as a status; the writer refuses what
  // is not a status (below 100), so only those round-trip.
  if (resp->Status < 100) return 0;
  // What we read we can write again, and it reads back the same.
  const std::string wire = http::SerializeResponse(*resp);
  if (wire.empty()) __builtin_trap();
  auto again = http::ParseResponse(wire);
  if (!again.ok()) __builtin_trap();
  const bool bodiless = resp->Status < 200 || resp->Status == 204 || resp->Status == 304;
  if (again->Status != resp->Status) __builtin_trap();
  if (!bodiless && again->Body.value_or("") != resp->Body.value_or("")) __builtin_trap();
  return 0;
}
