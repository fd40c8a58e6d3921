#include "src/model/status.h"

#include <mutex>

#include "lib/exception/exception.h"
#include "lib/json/file.h"

namespace twk::model {
namespace {

constexpr std::string_view kConfigFileName = "tarnwick_cfg.json";
constexpr std::string_view kStatusFileName = "tarnwick_status.json";

// The delivery task and the request server may write at the same time; the
// rename keeps each write whole, the lock keeps them in order.
std::mutex& statusWriteMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string FileBesideConfiguration(const std::string& config_path, std::string_view file_name) {
  // Only the file name is looked at and changed: the file always sits in
  // the configuration's own folder, whatever that folder is called.
  const size_t slash = config_path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string out = config_path;
  const size_t at = config_path.find(kConfigFileName, name_at);
  if (at != std::string::npos) {
    out.replace(at, kConfigFileName.size(), file_name);
  } else {
    out.replace(name_at, std::string::npos, file_name);
  }
  return out;
}

std::string StatusFilePath(const std::string& config_path) {
  return FileBesideConfiguration(config_path, kStatusFileName);
}

Result<json::Value> EvtStatusToJSON(const EvtStatus& status) {
  std::string when = utils::FormatRFC3339Nano(status.LastSuccessEvent);
  if (when.empty()) {
    return exception::New("ErrJSONFailedToSerialize", MakeError("json: error calling MarshalJSON for type time.Time: "
                                                                "Time.MarshalJSON: year outside of range [0,9999]"));
  }
  // Members are built in place: moving scalar Values trips g++ 12's
  // -Wmaybe-uninitialized on the variant.
  json::Value::Object doc;
  doc.emplace_back("lastSuccessEvent", std::move(when));
  if (!status.LastEvtRecordID) {
    doc.emplace_back("lastEvtRecordID", nullptr);
  } else {
    json::Value::Array list;
    for (const auto& e : *status.LastEvtRecordID) {
      json::Value::Object item;
      item.emplace_back("channelName", e.ChannelName);
      item.emplace_back("recordId", e.RecordID);
      list.emplace_back(std::move(item));
    }
    doc.emplace_back("lastEvtRecordID", json::Value(std::move(list)));
  }
  return json::Value(std::move(doc));
}

Error SetLastSuccessEventInEvtStatusFile(const std::string& config_path, const utils::Time& time,
                                         const std::optional<std::vector<LastEvtAccess>>& list) {
  const std::string path = StatusFilePath(config_path);
  if (path == config_path) {
    // Only a configuration file itself named "tarnwick_status.json" gets
    // here; never write over the configuration.
    return exception::New("ErrJSONFileCreateError",
                          MakeError("status file " + path + " would replace the configuration file"));
  }
  ASSIGN_OR_RETURN(json::Value doc, EvtStatusToJSON(EvtStatus{time, list}));
  std::lock_guard lk(statusWriteMutex());
  // Renamed into place but not flushed to disk: a reader always finds a
  // whole file, and nothing is read back after a crash (the plugin never
  // reads it; the next delivery rewrites it). The two flushes were most of
  // the cost of a write, made up to four times a second.
  return json::WriteFile(path, doc, utils::Durability::kRenameOnly);
}

}  // namespace twk::model
