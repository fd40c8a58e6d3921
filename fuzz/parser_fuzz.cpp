// libFuzzer target for the RFC 5424 line parser. Besides "no crash", it
// checks the parser's contract on every input: the record's views lie inside
// the considered bytes, the message carries no outer spaces, the priority
// parts agree, and a record built from it encodes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apimodel/eventlog/event.h"
#include "src/services/rfc5424.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckInside(std::string_view considered, std::string_view v) {
  if (v.empty()) return;
  Check(v.data() >= considered.data() && v.data() + v.size() <= considered.data() + considered.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines longer than the considered prefix only add bytes the parser skips.
  if (size > 4 * twk::services::rfc5424::kMaxConsidered) return 0;
  namespace r = twk::services::rfc5424;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  r::Record rec;
  const r::ParseResult res = r::Parse(line, rec);
  Check(res.ok() == res.error.empty());
  if (!res.HeaderOK()) return 0;

  const std::string_view considered = line.substr(0, r::kMaxConsidered);
  for (std::string_view v : {rec.hostname, rec.app_name, rec.proc_id, rec.msg_id, rec.structured_data, rec.message})
    CheckInside(considered, v);
  Check(rec.priority >= 0 && rec.priority <= 999);
  Check(rec.facility == rec.priority / 8 && rec.severity == rec.priority % 8);
  Check(rec.version >= r::kNoVersion && rec.version <= 9);
  Check(rec.app_name.find(' ') == std::string_view::npos && rec.proc_id.size() <= r::kMaxProcID &&
        rec.msg_id.size() <= r::kMaxMsgID);
  Check(rec.message.empty() || (rec.message.front() != ' ' && rec.message.back() != ' '));
  if (res.failure == r::Failure::kStructuredData) Check(rec.structured_data.empty() && rec.message.empty());
  if (res.ok()) {
    Check(rec.structured_data == "-" ||
          (rec.structured_data.size() >= 2 && rec.structured_data.front() == '[' && rec.structured_data.back() == ']'));
  }

  twk::eventlog::EventLogMessage m;
  m.Hostname.assign(rec.hostname);
  m.Source.assign(rec.app_name);
  m.Message.assign(rec.message);
  m.Facility = rec.facility;
  m.Severity = rec.severity;
  m.CreatedAt = rec.timestamp;
  // Parsed years are four digits and offsets under a day, so every parsed
  // time stays within the encodable range.
  auto json = twk::eventlog::EncodeJSON(m);
  Check(json.ok() && json->front() == '{' && json->back() == '}');
  return 0;
}
