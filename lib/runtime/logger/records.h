// The records JSON log output carries, with their two key sets: the object
// form written into JSON records ("Id" of an error is "ID", resource keys end
// in "Id") and the declared form that a text-format LogEvent writes ("Id",
// "ClientID", ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "lib/utils/timeutil.h"

namespace twk::logger {

// The error part of an Event.
struct Error {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;
};

struct Event {
  utils::Time Date;
  std::string Source;
  std::string LogLevel;  // the level word
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;
  std::shared_ptr<const ::twk::logger::Error> Error;
  std::map<std::string, json::Value> Data;
  std::optional<json::Value> Audit;  // an object
};

struct Host {
  std::string Name;
};

struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;
};

// The identifiers of the request a record belongs to.
struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string ClientAddress;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;
};

struct LogContent {
  ::twk::logger::Event Event;
  ::twk::logger::Resource Resource;
};

// Object forms (MarshalLogObject): empty texts and zero numbers are left out;
// strings escape only what JSON requires, "<", ">" and "&" stay as they are.
void AppendObject(std::string& out, const Event& e);
void AppendObject(std::string& out, const ::twk::logger::Error& e);
void AppendObject(std::string& out, const Host& h);
void AppendObject(std::string& out, const Service& s);
void AppendObject(std::string& out, const Resource& r);
void AppendObject(std::string& out, const LogContent& c);

// A JSON string as the record core writes it.
void AppendCoreString(std::string& out, std::string_view s);

// The declared form (standard JSON encoding, HTML-safe). Fails when the
// event's date cannot be written as an RFC 3339 date-time.
Result<std::string> DeclaredForm(const LogContent& c);
// The fallback of a content that cannot be encoded: "{Event:{Date:... } Resource:{...}}".
std::string PlainDump(const LogContent& c);

}  // namespace twk::logger
