#include "src/model/counters.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "lib/json/writer.h"

namespace twk::model {

uint64_t CountersSnapshot::RecordsSelected() const {
  uint64_t n = 0;
  for (const auto& [origin, count] : SelectedByOrigin) n += count;
  return n;
}

namespace {
std::atomic<uint64_t> next_id{1};
}  // namespace

Counters::Counters(std::string version)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      version_(std::move(version)),
      started_(utils::NowLocal()),
      started_steady_(std::chrono::steady_clock::now()) {}

OwnedCounter* Counters::SelectedSlot(const std::string& origin_id) {
  std::lock_guard lk(mu_);
  if (auto it = by_origin_.find(origin_id); it != by_origin_.end()) return &it->second->count;
  Slot* slot = &slots_.emplace_back();
  by_origin_.emplace(origin_id, slot);
  return &slot->count;
}

void Counters::SetFollowedPath(std::string path) {
  std::lock_guard lk(mu_);
  followed_path_ = std::move(path);
}

void Counters::SetConfinement(uint64_t landlock_abi, bool no_new_privs, std::string capabilities_kept) {
  std::lock_guard lk(mu_);
  landlock_abi_ = landlock_abi;
  no_new_privs_ = no_new_privs;
  capabilities_kept_ = std::move(capabilities_kept);
}

void Counters::NoteExchange(LastExchange outcome, std::string detail) {
  const utils::Time now = outcome == LastExchange::kOK ? utils::Now() : utils::Time{};
  std::lock_guard lk(mu_);
  last_exchange_ = outcome;
  last_exchange_detail_ = std::move(detail);
  if (outcome == LastExchange::kOK) last_delivery_ = now;
}

void Counters::SetPositionStart(bool resumed, std::string how, uint64_t caught_up_bytes, uint64_t bytes_not_found) {
  std::lock_guard lk(mu_);
  position_resumed_ = resumed;
  position_start_ = std::move(how);
  position_caught_up_ = caught_up_bytes;
  position_not_found_ = bytes_not_found;
}

void Counters::NotePositionSaved(uint64_t offset, const utils::Time& at) {
  std::lock_guard lk(mu_);
  position_offset_ = offset;
  position_saved_ = at;
}

namespace {

// The process's figures as Prometheus's client libraries define them, from
// the files of /proc/self (readable under the confinement).
void ReadProcess(CountersSnapshot& s) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: fields are counted
  // from after its last ')'; the first of them (the state) is field 3.
  if (size_t close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0;
    for (int n = 3; in >> field; ++n) {
      if (n == 14) utime = std::strtod(field.c_str(), nullptr);
      if (n == 15) stime = std::strtod(field.c_str(), nullptr);
      if (n == 22) {
        start_ticks = std::strtod(field.c_str(), nullptr);
        break;
      }
    }
    s.ProcessCPUSeconds = (utime + stime) / tick;
    // The start is counted in ticks since boot; the boot's wall-clock time
    // is now less the time since boot, with no need to read /proc/stat.
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double booted = (real.tv_sec - boot.tv_sec) + (real.tv_nsec - boot.tv_nsec) / 1e9;
    s.ProcessStartTimeSeconds = booted + start_ticks / tick;
  }
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages)
    s.ProcessResidentBytes = resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (DIR* d = ::opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    s.ProcessOpenFDs = n > 0 ? n - 1 : 0;  // less the one listing them
  }
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0) s.ProcessMaxFDs = static_cast<uint64_t>(fds.rlim_cur);
}

}  // namespace

CountersSnapshot Counters::Take(uint64_t queue_depth, uint64_t queue_depth_max, uint64_t queue_capacity) const {
  CountersSnapshot s;
  s.Version = version_;
  s.StartTime = started_;
  s.UptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady_).count();
  s.ConfigGeneration = Control.ConfigGeneration.Get();

  s.LinesRead = Reading.LinesRead.Get();
  s.BytesRead = Reading.BytesRead.Get();
  s.HeaderFailures = Reading.HeaderFailures.Get();
  s.StructuredDataFailures = Reading.StructuredDataFailures.Get();
  s.OutsideFetchWindow = Reading.OutsideFetchWindow.Get();
  s.Truncations = Reading.Truncations.Get();
  s.Replacements = Reading.Replacements.Get();
  s.LinesCut = Reading.LinesCut.Get();
  s.FollowedInode = Reading.Inode.load(std::memory_order_relaxed);
  s.ReadOffset = Reading.Offset.load(std::memory_order_relaxed);

  s.RecordsFolded = Delivery.RecordsFolded.Get();
  s.FoldingEntries = Delivery.FoldingEntries.Now();
  s.FoldingEntriesMax = Delivery.FoldingEntries.Max();
  s.EventQueueDepth = queue_depth;
  s.EventQueueDepthMax = queue_depth_max;
  s.EventQueueCapacity = queue_capacity;
  s.RequestsSent = Delivery.RequestsSent.Get();
  s.Answers200 = Delivery.Answers200.Get();
  s.AnswersOther = Delivery.AnswersOther.Get();
  s.ExchangeFailures = Delivery.ExchangeFailures.Get();
  s.DialFailures = Delivery.DialFailures.Get();
  s.ReportsSentAgain = Delivery.ReportsSentAgain.Get();
  s.StatusFileWrites = Delivery.StatusFileWrites.Get();
  s.RecordsDelivered = Delivery.RecordsDelivered.Get();
  s.RecordsDroppedRefused = Delivery.RecordsDroppedRefused.Get();
  s.RecordsDroppedUnencodable = Delivery.RecordsDroppedUnencodable.Get();
  s.RecordsDroppedNoAnswer = Delivery.RecordsDroppedNoAnswer.Get();
  s.RecordsDroppedNoRule = Reading.NoRule.Get();
  s.DropInDirectoriesMissing = drop_in_missing_.load(std::memory_order_relaxed);

  s.ReloadsAccepted = Control.ReloadsAccepted.Get();
  s.ReloadsRefused = Control.ReloadsRefused.Get();
  s.RuleEditsAccepted = Control.RuleEditsAccepted.Get();
  s.RuleEditsRefused = Control.RuleEditsRefused.Get();
  s.ControlConnectionsTimedOut = Control.ConnectionsTimedOut.Get();
  s.ControlConnectionsEvicted = Control.ConnectionsEvicted.Get();

  {
    std::lock_guard lk(mu_);
    s.FollowedPath = followed_path_;
    s.LandlockABI = landlock_abi_;
    s.NoNewPrivs = no_new_privs_;
    s.CapabilitiesKept = capabilities_kept_;
    s.LastExchangeOutcome = last_exchange_;
    s.LastExchangeDetail = last_exchange_detail_;
    s.LastDelivery = last_delivery_;
    s.PositionOffset = position_offset_;
    s.PositionSavedTime = position_saved_;
    s.PositionResumed = position_resumed_;
    s.PositionStart = position_start_;
    s.PositionCaughtUpBytes = position_caught_up_;
    s.PositionBytesNotFound = position_not_found_;
    for (const auto& [origin, slot] : by_origin_) s.SelectedByOrigin.emplace(origin, slot->count.Get());
  }

  // The size of what is at the path now. While the follower still reads a
  // file that another one replaced, the new file is all unread; the rest
  // of the old one is not counted.
  struct stat st {};
  if (!s.FollowedPath.empty() && ::stat(s.FollowedPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    s.FollowedSize = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_ino) == s.FollowedInode) {
      s.UnreadBytes = s.FollowedSize > s.ReadOffset ? s.FollowedSize - s.ReadOffset : 0;
    } else {
      s.UnreadBytes = s.FollowedSize;
    }
  }
  ReadProcess(s);
  return s;
}

namespace {

std::string Seconds(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Seconds since the epoch with milliseconds; 0 for the zero time.
std::string EpochSeconds(const utils::Time& t) {
  if (t.IsZero()) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%03d", static_cast<long long>(t.sec), t.nsec / 1'000'000);
  return buf;
}

}  // namespace

std::string StatsJSON(const CountersSnapshot& s) {
  using json::Value;
  Value o = Value::MakeObject();
  o.Add("version", s.Version);
  o.Add("startTime", utils::FormatRFC3339Nano(s.StartTime));
  o.Add("uptimeSeconds", Value::Raw{Seconds(s.UptimeSeconds)});
  o.Add("configGeneration", s.ConfigGeneration);
  o.Add("linesRead", s.LinesRead);
  o.Add("bytesRead", s.BytesRead);
  o.Add("headerFailures", s.HeaderFailures);
  o.Add("structuredDataFailures", s.StructuredDataFailures);
  o.Add("outsideFetchWindow", s.OutsideFetchWindow);
  o.Add("recordsSelected", s.RecordsSelected());
  Value by_origin = Value::MakeObject();
  for (const auto& [origin, count] : s.SelectedByOrigin) by_origin.Add(origin, count);
  o.Add("recordsSelectedByOrigin", std::move(by_origin));
  o.Add("recordsFolded", s.RecordsFolded);
  o.Add("foldingEntries", s.FoldingEntries);
  o.Add("foldingEntriesMax", s.FoldingEntriesMax);
  o.Add("eventQueueDepth", s.EventQueueDepth);
  o.Add("eventQueueDepthMax", s.EventQueueDepthMax);
  o.Add("eventQueueCapacity", s.EventQueueCapacity);
  o.Add("requestsSent", s.RequestsSent);
  o.Add("answers200", s.Answers200);
  o.Add("answersOther", s.AnswersOther);
  o.Add("exchangeFailures", s.ExchangeFailures);
  o.Add("dialFailures", s.DialFailures);
  o.Add("reportsSentAgain", s.ReportsSentAgain);
  o.Add("statusFileWrites", s.StatusFileWrites);
  o.Add("followedPath", s.FollowedPath);
  o.Add("followedInode", s.FollowedInode);
  o.Add("followedSize", s.FollowedSize);
  o.Add("readOffset", s.ReadOffset);
  o.Add("unreadBytes", s.UnreadBytes);
  o.Add("truncations", s.Truncations);
  o.Add("replacements", s.Replacements);
  o.Add("linesCut", s.LinesCut);
  o.Add("reloadsAccepted", s.ReloadsAccepted);
  o.Add("reloadsRefused", s.ReloadsRefused);
  o.Add("ruleEditsAccepted", s.RuleEditsAccepted);
  o.Add("ruleEditsRefused", s.RuleEditsRefused);
  o.Add("controlConnectionsTimedOut", s.ControlConnectionsTimedOut);
  o.Add("controlConnectionsEvicted", s.ControlConnectionsEvicted);
  o.Add("landlockAbi", s.LandlockABI);
  o.Add("noNewPrivs", s.NoNewPrivs);
  o.Add("capabilitiesKept", s.CapabilitiesKept);
  o.Add("recordsDelivered", s.RecordsDelivered);
  o.Add("recordsDroppedRefused", s.RecordsDroppedRefused);
  o.Add("recordsDroppedUnencodable", s.RecordsDroppedUnencodable);
  o.Add("recordsDroppedNoAnswer", s.RecordsDroppedNoAnswer);
  o.Add("recordsDroppedNoRule", s.RecordsDroppedNoRule);
  o.Add("lastDeliveryTime", s.LastDelivery.IsZero() ? std::string() : utils::FormatRFC3339Nano(s.LastDelivery));
  o.Add("dropInDirectoriesMissing", s.DropInDirectoriesMissing);
  o.Add("positionOffset", s.PositionOffset);
  o.Add("positionSavedTime",
        s.PositionSavedTime.IsZero() ? std::string() : utils::FormatRFC3339Nano(s.PositionSavedTime));
  o.Add("positionResumed", static_cast<uint64_t>(s.PositionResumed ? 1 : 0));
  o.Add("positionStart", s.PositionStart);
  o.Add("positionCaughtUpBytes", s.PositionCaughtUpBytes);
  o.Add("positionBytesNotFound", s.PositionBytesNotFound);
  o.Add("processCpuSeconds", Value::Raw{Seconds(s.ProcessCPUSeconds)});
  o.Add("processResidentMemoryBytes", s.ProcessResidentBytes);
  o.Add("processOpenFds", s.ProcessOpenFDs);
  o.Add("processMaxFds", s.ProcessMaxFDs);
  o.Add("processStartTimeSeconds", Value::Raw{Seconds(s.ProcessStartTimeSeconds)});
  std::string out = json::Encode(o);
  out.push_back('\n');
  return out;
}

namespace {

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

class Exposition {
 public:
  // Starts a metric family; `help` is plain text without line feeds.
  Exposition& Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    name_ = name;
    return *this;
  }
  // One sample of the current family; `labels` is "" or name="value" pairs
  // already escaped.
  Exposition& Sample(const std::string& value, const std::string& labels = {}) {
    out_.append(name_);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
    return *this;
  }
  Exposition& Sample(uint64_t value, const std::string& labels = {}) { return Sample(std::to_string(value), labels); }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

std::string Label(std::string_view name, std::string_view value) {
  std::string l(name);
  l += "=\"";
  AppendLabelValue(l, value);
  l += "\"";
  return l;
}

}  // namespace

std::string PrometheusText(const CountersSnapshot& s) {
  Exposition e;
  e.Family("tarnwick_build_info", "gauge", "The plugin's version, as a label; always 1.")
      .Sample(1, Label("version", s.Version));
  char start[64];
  std::snprintf(start, sizeof start, "%lld.%03d", static_cast<long long>(s.StartTime.sec),
                s.StartTime.nsec / 1'000'000);
  e.Family("tarnwick_start_time_seconds", "gauge", "When the run started, in seconds since the Unix epoch.")
      .Sample(start);
  e.Family("tarnwick_uptime_seconds", "gauge", "Seconds since the run started.").Sample(Seconds(s.UptimeSeconds));
  e.Family("tarnwick_config_generation", "gauge",
           "Configurations in force so far: 1 at start, one more for every reload or rule edit that took effect.")
      .Sample(s.ConfigGeneration);

  e.Family("tarnwick_lines_read_total", "counter", "Lines read from the followed file.").Sample(s.LinesRead);
  e.Family("tarnwick_read_bytes_total", "counter", "Bytes read from the followed file.").Sample(s.BytesRead);
  e.Family("tarnwick_header_failures_total", "counter", "Lines whose RFC 5424 header could not be read.")
      .Sample(s.HeaderFailures);
  e.Family("tarnwick_structured_data_failures_total", "counter",
           "Records whose structured data could not be read (matched with an empty message).")
      .Sample(s.StructuredDataFailures);
  e.Family("tarnwick_records_selected_total", "counter", "Records a rule selected, by the rule's origin id.");
  for (const auto& [origin, count] : s.SelectedByOrigin) e.Sample(count, Label("origin_id", origin));
  e.Family("tarnwick_records_folded_total", "counter", "Records counted into another as duplications.")
      .Sample(s.RecordsFolded);
  e.Family("tarnwick_folding_entries", "gauge", "Entries waiting in the folding table.").Sample(s.FoldingEntries);
  e.Family("tarnwick_folding_entries_max", "gauge", "The most entries the folding table has held.")
      .Sample(s.FoldingEntriesMax);
  e.Family("tarnwick_event_queue_depth", "gauge", "Records waiting on the event queue.").Sample(s.EventQueueDepth);
  e.Family("tarnwick_event_queue_depth_max", "gauge", "The most records the event queue has held.")
      .Sample(s.EventQueueDepthMax);
  e.Family("tarnwick_event_queue_capacity", "gauge", "Records the event queue holds before reading waits.")
      .Sample(s.EventQueueCapacity);

  e.Family("tarnwick_agent_requests_total", "counter", "Requests sent to the agent.").Sample(s.RequestsSent);
  e.Family("tarnwick_agent_answers_total", "counter", "Answers of the agent, by status: 200 or other.")
      .Sample(s.Answers200, Label("status", "200"))
      .Sample(s.AnswersOther, Label("status", "other"));
  e.Family("tarnwick_agent_exchange_failures_total", "counter",
           "Requests that got no answer: the exchange with the agent failed.")
      .Sample(s.ExchangeFailures);
  e.Family("tarnwick_agent_dial_failures_total", "counter", "Failed attempts to connect to the agent's socket.")
      .Sample(s.DialFailures);
  e.Family("tarnwick_agent_reports_sent_again_total", "counter",
           "Reports sent to the agent again: the exchange got no answer, or the agent answered 503 or 429.")
      .Sample(s.ReportsSentAgain);
  e.Family("tarnwick_status_file_writes_total", "counter", "Writes of the status file after accepted deliveries.")
      .Sample(s.StatusFileWrites);

  e.Family("tarnwick_followed_file_info", "gauge",
           "The followed path and the inode of the file being read (empty while none is open), as labels; always "
           "1.")
      .Sample(1, Label("path", s.FollowedPath) + "," +
                     Label("inode", s.FollowedInode == 0 ? std::string() : std::to_string(s.FollowedInode)));
  e.Family("tarnwick_followed_file_size_bytes", "gauge", "Size of the file now at the followed path.")
      .Sample(s.FollowedSize);
  e.Family("tarnwick_followed_file_read_offset_bytes", "gauge", "Bytes read from the open file.").Sample(s.ReadOffset);
  e.Family("tarnwick_followed_file_unread_bytes", "gauge", "Bytes at the followed path not read yet.")
      .Sample(s.UnreadBytes);
  e.Family("tarnwick_file_truncations_total", "counter", "Times the followed file was read again from its start.")
      .Sample(s.Truncations);
  e.Family("tarnwick_file_replacements_total", "counter", "Times another file took the followed path.")
      .Sample(s.Replacements);
  e.Family("tarnwick_lines_cut_total", "counter",
           "Lines longer than the bytes the parser reads, delivered cut to them; the rest was skipped.")
      .Sample(s.LinesCut);

  e.Family("tarnwick_reloads_total", "counter", "Reload requests, by result.")
      .Sample(s.ReloadsAccepted, Label("result", "accepted"))
      .Sample(s.ReloadsRefused, Label("result", "refused"));
  e.Family("tarnwick_rule_edits_total", "counter", "Add-rule and delete-rule requests, by result.")
      .Sample(s.RuleEditsAccepted, Label("result", "accepted"))
      .Sample(s.RuleEditsRefused, Label("result", "refused"));
  e.Family("tarnwick_control_connections_closed_total", "counter",
           "Control connections closed unanswered, by reason: no whole request by the deadline, or room for a "
           "newer one.")
      .Sample(s.ControlConnectionsTimedOut, Label("reason", "deadline"))
      .Sample(s.ControlConnectionsEvicted, Label("reason", "room"));

  e.Family("tarnwick_landlock_abi", "gauge", "The Landlock ABI of the ruleset in force; 0 when none is.")
      .Sample(s.LandlockABI);
  e.Family("tarnwick_no_new_privs", "gauge", "1 when no_new_privs is set: nothing executed can gain privileges.")
      .Sample(s.NoNewPrivs ? 1 : 0);
  e.Family("tarnwick_capabilities_info", "gauge",
           "The capabilities the plugin kept after start-up, as a label (empty for none); always 1.")
      .Sample(1, Label("kept", s.CapabilitiesKept));

  e.Family("tarnwick_records_delivered_total", "counter",
           "Records in reports the agent accepted (answered 200); a folded report counts 1 + its duplications.")
      .Sample(s.RecordsDelivered);
  e.Family("tarnwick_records_dropped_total", "counter",
           "Records this run will not get to the agent, by reason: the agent refused the report (answered other "
           "than 200, 503 and 429), no JSON form, the report was given up without an answer (after its last "
           "attempt, or once the run was cancelled), too old for the fetch window of a rule that would have "
           "selected it, or no rule selects it.")
      .Sample(s.RecordsDroppedRefused, Label("reason", "refused_answer"))
      .Sample(s.RecordsDroppedUnencodable, Label("reason", "unencodable"))
      .Sample(s.RecordsDroppedNoAnswer, Label("reason", "no_answer"))
      .Sample(s.OutsideFetchWindow, Label("reason", "outside_fetch_window"))
      .Sample(s.RecordsDroppedNoRule, Label("reason", "no_rule"));
  e.Family("tarnwick_last_delivery_timestamp_seconds", "gauge",
           "When the agent last accepted a report, in seconds since the Unix epoch; 0 before the first.")
      .Sample(EpochSeconds(s.LastDelivery));
  e.Family("tarnwick_drop_in_directories_missing", "gauge",
           "Drop-in directories (rsyslog.d, logrotate.d) the set-up found missing at start: nothing was installed.")
      .Sample(s.DropInDirectoriesMissing);
  e.Family("tarnwick_position_offset_bytes", "gauge",
           "The read position last saved: bytes of its file whose lines are done.")
      .Sample(s.PositionOffset);
  e.Family("tarnwick_position_saved_timestamp_seconds", "gauge",
           "When the read position was last saved, in seconds since the Unix epoch; 0 before the first.")
      .Sample(EpochSeconds(s.PositionSavedTime));
  e.Family("tarnwick_position_resumed", "gauge",
           "1 when this start went on from the saved read position, else 0; the label says how it started.")
      .Sample(s.PositionResumed ? 1 : 0, Label("start", s.PositionStart));
  e.Family("tarnwick_position_caught_up_bytes", "gauge",
           "Bytes this start read from the rotated copy of the followed file before the file itself.")
      .Sample(s.PositionCaughtUpBytes);
  e.Family("tarnwick_position_bytes_not_found", "gauge",
           "Bytes past the saved read position that this start found neither in the file nor in its rotated copy.")
      .Sample(s.PositionBytesNotFound);

  e.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
      .Sample(Seconds(s.ProcessCPUSeconds));
  e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").Sample(s.ProcessResidentBytes);
  e.Family("process_open_fds", "gauge", "Number of open file descriptors.").Sample(s.ProcessOpenFDs);
  e.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.").Sample(s.ProcessMaxFDs);
  e.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
      .Sample(Seconds(s.ProcessStartTimeSeconds));
  return e.Take();
}

Health HealthOf(const CountersSnapshot& s) {
  std::string wrong;
  auto add = [&wrong](const std::string& why) { wrong.append(wrong.empty() ? "" : "; ").append(why); };
  if (s.FollowedInode == 0) {
    std::string why = "waiting for " + s.FollowedPath + " to appear";
    if (s.DropInDirectoriesMissing > 0) why += " (a drop-in directory is missing: is rsyslog installed?)";
    add(why);
  }
  switch (s.LastExchangeOutcome) {
    case LastExchange::kNone:
    case LastExchange::kOK:
      break;
    case LastExchange::kRefused:
      add("the agent refused the last report (" + s.LastExchangeDetail + ")");
      break;
    case LastExchange::kNoAnswer:
      add("the last report got no answer from the agent (" + s.LastExchangeDetail + ")");
      break;
    case LastExchange::kNoDial:
      add("the agent's socket cannot be reached (" + s.LastExchangeDetail + ")");
      break;
  }
  Health h;
  h.Healthy = wrong.empty();
  if (!h.Healthy) {
    h.Reason = "unhealthy: " + wrong;
  } else {
    h.Reason = "ok: following " + s.FollowedPath + "; ";
    h.Reason += s.LastExchangeOutcome == LastExchange::kNone
                    ? std::string("nothing sent to the agent yet")
                    : "the agent accepted the last report at " + utils::FormatRFC3339Nano(s.LastDelivery);
  }
  // One line whatever the path or an error text holds.
  for (char& c : h.Reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  h.Reason.push_back('\n');
  return h;
}

}  // namespace twk::model
