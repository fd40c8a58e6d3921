/*
 * Builds the text of log records by appending to a single string, in three shapes. The
 * AppendObject overloads nest inside one another to form JSON records. DeclaredForm writes the
 * same content with other keys and stricter escaping, and returns an error when the date cannot be
 * written. PlainDump prints the seconds and nanoseconds as numbers, so it has no such failure.
 * Both JSON shapes go through ObjectWriter, whose constructor and destructor write the braces, so
 * the scope of a writer decides where its object ends.
 */
#include "lib/runtime/logger/records.h"

#include <charconv>

namespace twk::logger {

namespace {

// Writes the members of one object: a separator before every member but the
// first, keys and texts in the string form `Append` gives them.
template <void (*Append)(std::string&, std::string_view)>
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written only here, so a nested writer must be destroyed before its parent
  // writes another key, and the string must outlive the writer.
  ~ObjectWriter() { out_.push_back('}'); }
  // Returns the output string so that the caller can append the value at once. Exactly one value
  // must follow each call, because the next Key puts its comma straight after whatever is there.
  std::string& Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    Append(out_, k);
    out_.push_back(':');
    return out_;
  }
  void Str(std::string_view k, std::string_view v) {
    // An empty text drops the key as well. The test comes before Key, which would already have
    // written the separator and the name.
    if (!v.empty()) Append(Key(k), v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendDeclString(std::string& out, std::string_view s) { json::AppendString(out, s); }

// Object form: the record core's escaping. Declared form: the HTML-safe JSON writer.
using Obj = ObjectWriter<AppendCoreString>;
using DeclObj = ObjectWriter<AppendDeclString>;

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendCoreValue(std::string& out, const json::Value& v) {
  json::EncodeOptions o;
  // Keeps values consistent with AppendCoreString around them: "<", ">" and "&" are not escaped.
  o.escape_html = false;
  json::Encode(out, v, o);
}

}  // namespace

void AppendCoreString(std::string& out, std::string_view s) { json::AppendLogString(out, s); }

void AppendObject(std::string& out, const ::twk::logger::Error& e) {
  Obj o(out);
  o.Str("ID", e.ID);
  o.Str("Message", e.Message);
  o.Str("Type", e.Type);
  o.Str("StackTrace", e.StackTrace);
}

void AppendObject(std::string& out, const Event& e) {
  Obj o(out);
  std::string date;
  utils::AppendRFC3339Nano(date, e.Date);
  // Goes through Key rather than Str, so the Date member is present in every event.
  AppendCoreString(o.Key("Date"), date);
  o.Str("Source", e.Source);
  o.Str("Type", e.LogLevel);
  o.Str("Message", e.Message);
  o.Str("Id", e.ID);
  o.Str("Description", e.Description);
  // Only zero counts as unset; a negative duration is still written.
  if (e.Duration != 0) AppendInt(o.Key("Duration"), e.Duration);
  if (e.Error) AppendObject(o.Key("Error"), *e.Error);
  // The entries become members of the event object itself, beside Source and Message, whereas
  // DeclaredForm groups them under a "Data" key.
  for (const auto& [k, v] : e.Data) AppendCoreValue(o.Key(k), v);
  if (e.Audit) AppendCoreValue(o.Key("Audit"), *e.Audit);
}

void AppendObject(std::string& out, const Host& h) {
  Obj o(out);
  o.Str("HostName", h.Name);
}

void AppendObject(std::string& out, const Service& s) {
  Obj o(out);
  o.Str("Name", s.Name);
  o.Str("Version", s.Version);
  o.Str("Owner", s.Owner);
  o.Str("BuildNumber", s.BuildNumber);
  o.Str("CommitId", s.CommitSHA);
  o.Str("BuildVersion", s.BuildVersion);
  o.Str("Environment", s.Environment);
}

void AppendObject(std::string& out, const Resource& r) {
  Obj o(out);
  o.Str("ClientId", r.ClientID);
  o.Str("PartnerId", r.PartnerID);
  o.Str("CorrelationId", r.CorrelationID);
  o.Str("UserId", r.UserID);
  o.Str("CompanyId", r.CompanyID);
  o.Str("SiteId", r.SiteID);
  o.Str("AgentId", r.AgentID);
  o.Str("EndpointId", r.EndpointID);
  o.Str("RequestId", r.RequestID);
  o.Str("ClientAddress", r.ClientAddress);
}

void AppendObject(std::string& out, const LogContent& c) {
  Obj o(out);
  // Event and Resource are written even when they have nothing to say: a Resource with no
  // identifiers becomes "Resource":{}.
  AppendObject(o.Key("Event"), c.Event);
  AppendObject(o.Key("Resource"), c.Resource);
}

Result<std::string> DeclaredForm(const LogContent& c) {
  std::string date;
  // The date is tried before any output is started, so a failure returns the error alone and no
  // half-built object.
  if (!utils::AppendRFC3339Nano(date, c.Event.Date)) {
    return MakeError("Time.MarshalJSON: year outside of range [0,9999]");
  }
  std::string out;
  {
    DeclObj top(out);
    {
      const Event& e = c.Event;
      // This writer ends with its block, which puts the event's brace in place before top adds the
      // comma and the "Resource" key: {"Event":{"Date":"..."},"Resource":{}}.
      DeclObj o(top.Key("Event"));
      json::AppendString(o.Key("Date"), date);
      o.Str("Source", e.Source);
      o.Str("Type", e.LogLevel);
      o.Str("Message", e.Message);
      o.Str("Id", e.ID);
      o.Str("Description", e.Description);
      if (e.Duration != 0) AppendInt(o.Key("Duration"), e.Duration);
      if (e.Error) {
        // Closed at the end of the if, before the Data key is added to the event.
        DeclObj eo(o.Key("Error"));
        eo.Str("Id", e.Error->ID);
        eo.Str("Message", e.Error->Message);
        eo.Str("Type", e.Error->Type);
        eo.Str("StackTrace", e.Error->StackTrace);
      }
      if (!e.Data.empty()) {
        DeclObj d(o.Key("Data"));
        for (const auto& [k, v] : e.Data) json::Encode(d.Key(k), v);  // std::map: ascending keys
      }
      if (e.Audit) json::Encode(o.Key("Audit"), *e.Audit);
    }
    {
      const Resource& r = c.Resource;
      DeclObj o(top.Key("Resource"));
      o.Str("ClientID", r.ClientID);
      o.Str("PartnerID", r.PartnerID);
      o.Str("CorrelationID", r.CorrelationID);
      o.Str("RequestID", r.RequestID);
      o.Str("ClientAddress", r.ClientAddress);
      o.Str("UserID", r.UserID);
      o.Str("CompanyID", r.CompanyID);
      o.Str("SiteID", r.SiteID);
      o.Str("AgentID", r.AgentID);
      o.Str("EndpointID", r.EndpointID);
    }
  }  // closes the top object before the text leaves
  return out;
}

std::string PlainDump(const LogContent& c) {
  const Event& e = c.Event;
  const Resource& r = c.Resource;
  std::string out = "{Event:{Date:";
  // Raw numbers need no calendar conversion, so a year that DeclaredForm rejects can still be
  // shown: 5 seconds and 7 nanoseconds give "5s+7ns".
  out += std::to_string(e.Date.sec) + "s+" + std::to_string(e.Date.nsec) + "ns";
  // Texts are copied without quotes or escapes, and empty ones keep their label, so the result is
  // for reading and not for parsing.
  out += " Source:" + e.Source + " Type:" + e.LogLevel + " Message:" + e.Message + " Id:" + e.ID +
         " Description:" + e.Description + " Duration:" + std::to_string(e.Duration) + " Error:";
  if (e.Error) {
    out += "{ID:" + e.Error->ID + " Message:" + e.Error->Message + " Type:" + e.Error->Type +
           " StackTrace:" + e.Error->StackTrace + "}";
  } else {
    out += "<nil>";
  }
  out += " Data:map[";
  bool first = true;
  for (const auto& [k, v] : e.Data) {
    // Entries are parted by a space, with none before the first: a=1 and b=2 give "map[a:1 b:2]".
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":" + json::Encode(v);
  }
  out += "] Audit:" + (e.Audit ? json::Encode(*e.Audit) : std::string("<nil>"));
  out += "} Resource:{ClientID:" + r.ClientID + " PartnerID:" + r.PartnerID + " CorrelationID:" + r.CorrelationID +
         " RequestID:" + r.RequestID + " ClientAddress:" + r.ClientAddress + " UserID:" + r.UserID +
         " CompanyID:" + r.CompanyID + " SiteID:" + r.SiteID + " AgentID:" + r.AgentID + " EndpointID:" + r.EndpointID +
         "}}";
  return out;
}

}  // namespace twk::logger
