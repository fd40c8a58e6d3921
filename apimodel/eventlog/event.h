// EventLogMessage: one collected event as the agent receives it. The JSON
// form (keys, order, omitted keys, escaping) is shared with the agent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/utils/timeutil.h"

namespace twk::json {
struct ByteCount;
}

namespace twk::eventlog {

struct EventLogMessage {
  std::string Hostname;
  std::string Source;
  std::string LegacySourceName;
  std::string Channel;
  int32_t Facility = 0;
  int32_t Severity = 0;
  std::string LogLevel;
  int32_t EventID = 0;
  uint64_t RecordID = 0;  // written only when not 0
  std::string Message;
  std::string XMLView;
  utils::Time CreatedAt;
  int32_t Duplications = 0;
  int32_t OverlapCopyCount = 0;  // written only when not 0
  std::string OriginID;          // written only when not empty
  // Never written: the plugin's own mark of the read position this record
  // holds back until the agent has answered for it (0: none).
  uint64_t Hold = 0;
};

// Appends the compact JSON object of one record. Fails (and appends nothing)
// when CreatedAt's year lies outside 0..9999.
Error AppendJSON(std::string& out, const EventLogMessage& m);
// The size of that object, counted without writing it.
Error AppendJSON(json::ByteCount& out, const EventLogMessage& m);
// One record as a JSON object, or a list as a JSON array.
Result<std::string> EncodeJSON(const EventLogMessage& m);
Result<std::string> EncodeJSONArray(std::span<const EventLogMessage> list);

// A record text as the agent reads it back from the JSON: every byte that is
// not valid UTF-8 becomes U+FFFD. Returns `text` itself when it is valid
// (no copy); otherwise the replaced text, built in `scratch`.
std::string_view AsDelivered(std::string_view text, std::string& scratch);

}  // namespace twk::eventlog
