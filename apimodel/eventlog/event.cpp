#include "apimodel/eventlog/event.h"

#include <charconv>

#include "lib/json/utf8.h"
#include "lib/json/writer.h"

namespace twk::eventlog {

namespace {

template <class Out, class I>
void AppendInt(Out& out, I v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit value
  out.append(buf, static_cast<size_t>(end - buf));
}

// Keys are fixed ASCII without characters that need escaping, so they are
// written with their quotes and colon as one literal.
template <class Out>
void Key(Out& out, std::string_view quoted_key_colon) {
  out.append(quoted_key_colon);
}

bool AppendTime(std::string& out, const utils::Time& t) { return utils::AppendRFC3339Nano(out, t); }
bool AppendTime(json::ByteCount& out, const utils::Time& t) {
  thread_local std::string scratch;  // a time's text is longer than a short string holds
  scratch.clear();
  if (!utils::AppendRFC3339Nano(scratch, t)) return false;
  out.append(scratch);
  return true;
}

Error YearOutOfRange() { return MakeError("Time.MarshalJSON: year outside of range [0,9999]"); }

template <class Out>
Error AppendJSONTo(Out& out, const EventLogMessage& m) {
  const size_t mark = out.size();
  out.append("{\"hostname\":");
  json::AppendString(out, m.Hostname);
  Key(out, ",\"source\":");
  json::AppendString(out, m.Source);
  Key(out, ",\"legacySourceName\":");
  json::AppendString(out, m.LegacySourceName);
  Key(out, ",\"channel\":");
  json::AppendString(out, m.Channel);
  Key(out, ",\"facility\":");
  AppendInt(out, m.Facility);
  Key(out, ",\"severity\":");
  AppendInt(out, m.Severity);
  Key(out, ",\"logLevel\":");
  json::AppendString(out, m.LogLevel);
  Key(out, ",\"eventID\":");
  AppendInt(out, m.EventID);
  if (m.RecordID != 0) {
    Key(out, ",\"recordID\":");
    AppendInt(out, m.RecordID);
  }
  Key(out, ",\"message\":");
  json::AppendString(out, m.Message);
  Key(out, ",\"xmlView\":");
  json::AppendString(out, m.XMLView);
  Key(out, ",\"createdAt\":\"");
  if (!AppendTime(out, m.CreatedAt)) {
    // A half-written object must never reach a caller that keeps appending.
    out.resize(mark);
    return YearOutOfRange();
  }
  out.push_back('"');
  Key(out, ",\"duplications\":");
  AppendInt(out, m.Duplications);
  if (m.OverlapCopyCount != 0) {
    Key(out, ",\"overlapCopyCount\":");
    AppendInt(out, m.OverlapCopyCount);
  }
  if (!m.OriginID.empty()) {
    Key(out, ",\"originID\":");
    json::AppendString(out, m.OriginID);
  }
  out.push_back('}');
  return {};
}

}  // namespace

Error AppendJSON(std::string& out, const EventLogMessage& m) { return AppendJSONTo(out, m); }
Error AppendJSON(json::ByteCount& out, const EventLogMessage& m) { return AppendJSONTo(out, m); }

Result<std::string> EncodeJSON(const EventLogMessage& m) {
  std::string out;
  out.reserve(256 + m.Message.size() + m.Hostname.size() + m.Source.size());
  RETURN_IF_ERROR(AppendJSON(out, m));
  return out;
}

Result<std::string> EncodeJSONArray(std::span<const EventLogMessage> list) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    RETURN_IF_ERROR(AppendJSON(out, list[i]));
  }
  out.push_back(']');
  return out;
}

void EventLogMessage::Overwrite(const SyslogFields& f) {
  // Every field, in the order of the struct: the binding fails to compile
  // when a field is added to the record, here, where it must be written.
  auto& [hostname, source, legacy_source_name, channel, facility, severity, log_level, event_id, record_id, message,
         xml_view, created_at, duplications, overlap_copy_count, origin_id, hold] = *this;
  hostname.assign(f.Hostname);
  source.assign(f.Source);
  legacy_source_name.clear();
  channel.assign(f.Channel);
  facility = f.Facility;
  severity = f.Severity;
  log_level.clear();
  event_id = 0;
  record_id = 0;
  message.assign(f.Message);
  xml_view.clear();
  created_at = f.CreatedAt;
  duplications = 0;
  overlap_copy_count = 0;
  origin_id.assign(f.OriginID);
  hold = 0;
}

std::string_view AsDelivered(std::string_view text, std::string& scratch) {
  if (json::ValidUtf8(text)) return text;
  scratch.clear();
  json::AppendReplacingInvalidUtf8(scratch, text);
  return scratch;
}

}  // namespace twk::eventlog
