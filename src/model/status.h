// The status file: "tarnwick_status.json" beside the configuration file,
// rewritten after every delivery the agent accepts and at shutdown. The
// plugin never reads it back; it is there for the agent and for people.
//
// Writes are serialised and atomic (temporary file renamed over the old one),
// so concurrent writers (delivery task, request server) and crashes never
// leave a half-written file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "lib/utils/timeutil.h"

namespace twk::model {

struct LastEvtAccess {
  std::string ChannelName;
  uint64_t RecordID = 0;
};

struct EvtStatus {
  utils::Time LastSuccessEvent;
  std::optional<std::vector<LastEvtAccess>> LastEvtRecordID;  // null when absent
};

// Writes {time, list} to the status file of the configuration file
// `config_path` (see StatusFilePath).
Error SetLastSuccessEventInEvtStatusFile(const std::string& config_path, const utils::Time& time,
                                         const std::optional<std::vector<LastEvtAccess>>& list);

// The plugin keeps no record position per channel (a syslog file has no
// record numbers), so both writers pass no list: "lastEvtRecordID" is null
// in every status file it writes.
inline constexpr std::nullopt_t kNoRecordPositions = std::nullopt;

// The status file's path for a configuration path, always in the
// configuration file's folder: only the file name changes. A name holding
// "tarnwick_cfg.json" has its first occurrence replaced by
// "tarnwick_status.json" ("prod-tarnwick_cfg.json" gives
// "prod-tarnwick_status.json"); any other name gives "tarnwick_status.json",
// so the configuration is never overwritten. The folder part is kept as
// written, even when it holds the name ("a/tarnwick_cfg.json.d/x.json" gives
// "a/tarnwick_cfg.json.d/tarnwick_status.json").
std::string StatusFilePath(const std::string& config_path);
// The same rule for any file the plugin keeps beside its configuration:
// `file_name` in place of "tarnwick_cfg.json" (or of the whole name).
std::string FileBesideConfiguration(const std::string& config_path, std::string_view file_name);

// The JSON form: keys "lastSuccessEvent", "lastEvtRecordID" ("channelName",
// "recordId"). Fails with "ErrJSONFailedToSerialize" when the time has no
// RFC 3339 form (year outside 0..9999).
Result<json::Value> EvtStatusToJSON(const EvtStatus& status);

}  // namespace twk::model
