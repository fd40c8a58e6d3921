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

// The fields a syslog line gives a record, as views (into the line and the
// selecting rule); every other field of a record built from a line is zero.
struct SyslogFields {
  std::string_view Hostname;
  std::string_view Source;
  std::string_view Channel;
  int32_t Facility = 0;
  int32_t Severity = 0;
  std::string_view Message;
  utils::Time CreatedAt;
  std::string_view OriginID;
};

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

  // Makes this the record of `f`, whatever it held before: every field is
  // written, those `f` does not name to their zero value. The texts are
  // assigned in place, so a record used before keeps its strings' room and
  // refilling it allocates only where a text outgrows that room. This is how
  // a producer reuses storage the event queue's consumer gave back (a record
  // sent, folded or moved from, in any state). A field added above must be
  // written there: Overwrite names every field in one structured binding,
  // which does not compile until the new field is named in it.
  void Overwrite(const SyslogFields& f);
};

// Appends the compact JSON object of one record. Fails (and appends nothing)
// when CreatedAt's year lies outside 0..9999.
Error AppendJSON(std::string& out, const EventLogMessage& m);
// The size of that object, counted without writing it.
Error AppendJSON(json::ByteCount& out, const EventLogMessage& m);
// One record as a JSON object, or a list as a JSON array.
Result<std::string> EncodeJSON(const EventLogMessage& m);
Result<std::string> EncodeJSONArray(std::span<const EventLogMessage> list);

// Per-thread state: the size count of AppendJSON (json::ByteCount) writes a
// time's text into a buffer kept by each thread, so that counting allocates
// nothing once the buffer has grown. Nothing is carried from one call to the
// next; any thread may call.

// A record text as the agent reads it back from the JSON: every byte that is
// not valid UTF-8 becomes U+FFFD. Returns `text` itself when it is valid
// (no copy); otherwise the replaced text, built in `scratch`.
std::string_view AsDelivered(std::string_view text, std::string& scratch);

}  // namespace twk::eventlog
