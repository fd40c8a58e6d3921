// The record the stage benchmarks move, encode and send: what the rule walk
// makes from a typical sshd line (a message of about 150 bytes, a host, a
// source and the channel name of its facility).
#pragma once

#include "apimodel/eventlog/event.h"

namespace twk::bench {

inline eventlog::EventLogMessage TypicalRecord() {
  eventlog::EventLogMessage m;
  m.Hostname = "vm-prod-web-01";
  m.Source = "sshd";
  m.Channel = "security/authorization messages";
  m.Facility = 4;
  m.Severity = 4;
  m.LogLevel = "Warning";
  m.Message =
      "Failed password for invalid user admin from 198.51.100.23 port 50522 ssh2; "
      "connection closed by authenticating user admin [preauth] \"x\"";
  m.CreatedAt = utils::Time{1797307200, 123456000, 0};
  m.OriginID = "origin-0";
  return m;
}

}  // namespace twk::bench
