/*
 * Turns a Config into core settings and writes records as one JSON object per line. BuildCore
 * makes a sampled core on a standard descriptor, while buildLoggerSyncWriter makes an unsampled
 * one around the writer it is given. Write filters by level and then by sampling, builds the whole
 * line, and hands it to the writer in one call.
 */
#include "lib/runtime/logger/json_core.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/runtime/logger/text_line.h"

namespace twk::logger {

namespace {}  // namespace

CoreLevel CoreLevelOf(const LogLevel& l) {
  if (l == TRACE || l == DEBUG) return CoreLevel::kDebug;
  if (l == INFO) return CoreLevel::kInfo;
  if (l == WARN) return CoreLevel::kWarn;
  if (l == ERROR) return CoreLevel::kError;
  if (l == FATAL) return CoreLevel::kCritical;
  return CoreLevel::kInfo;
}

// Reads the raw fields, not the accessors, so fallbacks count only if they were written back
// before. An empty LogFormat leaves json_encoder false, and FILE and DISCARD leave the target at
// its default.
CoreSettings GetCoreConfig(const Config& cfg) {
  CoreSettings s;
  s.threshold = CoreLevelOf(cfg.Level);  // OFF and the zero record fall to info
  s.json_encoder = cfg.LogFormat == kJSONFormat;
  if (cfg.Dest == STDOUT_DEST) {
    s.target = CoreTarget::kStdout;
  } else if (cfg.Dest == STDERR_DEST) {
    s.target = CoreTarget::kStderr;
  } else if (cfg.Dest == MEMORY_DEST) {
    s.target = CoreTarget::kMemory;
  }
  return s;
}

JsonCore::JsonCore(const CoreSettings& settings, std::shared_ptr<Writer> out, bool sampled)
    : settings_(settings), out_(std::move(out)), sampled_(sampled) {}

// Counts records per level within one clock second: the first 100 pass, then every hundredth. Of
// 250 records at one level in a second, numbers 1 to 100 and 200 pass, 101 in all. The lock keeps
// the reset and the count together.
bool JsonCore::Sample(CoreLevel l) {
  const utils::Time now = utils::Now();
  std::lock_guard lk(sample_mu_);
  if (now.sec != sample_tick_) {
    sample_tick_ = now.sec;
    sample_counts_.fill(0);
  }
  // The added 1 makes a level value of -1 land on index 0; no level may be lower.
  const int64_t n = ++sample_counts_[static_cast<size_t>(static_cast<int>(l) + 1)];
  return n <= 100 || (n - 100) % 100 == 0;
}

void JsonCore::Write(CoreLevel l, std::string_view caller, const Event& event, const Host& host, const Service& service,
                     const Resource& resource) {
  if (!Enabled(l)) return;
  // Sampling comes after the level check, so disabled records do not use up the count.
  if (sampled_ && !Sample(l)) return;
  std::string line;
  line.reserve(256 + event.Message.size());
  line.push_back('{');
  if (!caller.empty()) {
    line.append("\"Caller\":");
    AppendCoreString(line, caller);
    line.push_back(',');
  }
  line.append("\"Event\":");
  AppendObject(line, event);
  line.append(",\"Host\":");
  AppendObject(line, host);
  line.append(",\"Service\":");
  AppendObject(line, service);
  line.append(",\"Resource\":");
  AppendObject(line, resource);
  line.append("}\n");
  // A core built for kNone has no writer, and its records end here without an error.
  if (!out_) return;
  // A failed write is reported straight to descriptor 2, not through the logger, which could fail
  // again the same way. The result of that write is dropped, as nothing is left to report it to.
  if (::twk::Error e = out_->WriteRecord(line)) {
    std::string msg;
    utils::AppendRFC3339Nano(msg, utils::Now());
    msg.append(" write error: ").append(e.Text()).push_back('\n');
    [[maybe_unused]] auto n = ::write(2, msg.data(), msg.size());
  }
}

std::shared_ptr<JsonCore> buildLoggerSyncWriter(std::shared_ptr<Writer> out, const CoreSettings& settings) {
  return std::make_shared<JsonCore>(settings, std::move(out), false);
}

Result<std::shared_ptr<JsonCore>> BuildCore(const CoreSettings& settings) {
  std::shared_ptr<Writer> out;
  switch (settings.target) {
    case CoreTarget::kStdout:
      out = std::make_shared<FdWriter>(1);
      break;
    case CoreTarget::kStderr:
      out = std::make_shared<FdWriter>(2);
      break;
    case CoreTarget::kMemory:
      return MakeError("no sink found for scheme \"memory\"");
    case CoreTarget::kNone:
      break;
  }
  return std::make_shared<JsonCore>(settings, std::move(out), true);
}

}  // namespace twk::logger
