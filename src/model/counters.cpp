/*
 * Holds the run's counters and turns one reading of them into the three answers. Tasks count on
 * relaxed atomics, while texts, times and the origin map sit behind mu_. TakeForHealth copies both
 * kinds into a CountersSnapshot, and Take adds the queue levels, the followed file's size and the
 * process's figures. StatsJSON and PrometheusText walk the table of CounterRows over such a
 * snapshot, and HealthOf judges it by a few fields. The writers of answers touch only the
 * snapshot, so they need no lock.
 */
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
#include "src/model/counter_table.h"

namespace twk::model {

uint64_t CountersSnapshot::RecordsSelected() const {
  uint64_t n = 0;
  for (const auto& [origin, count] : SelectedByOrigin) n += count;
  return n;
}

namespace {
// Starts at 1, so no object gets the id 0. Relaxed order is enough because the ids only have to
// differ.
std::atomic<uint64_t> next_id{1};
}  // namespace

// Two clocks are read: the wall clock gives the start time to show, the steady clock gives an
// uptime that a change of the system's time cannot bend.
Counters::Counters(std::string version)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      version_(std::move(version)),
      started_(utils::NowLocal()),
      started_steady_(std::chrono::steady_clock::now()) {}

// The lookup and the insertion happen under one lock, so two callers with the same id get the same
// slot. The returned pointer is used after the lock is released, which works because the deque
// leaves its elements in place when it grows.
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
  // The clock is read before the lock is taken, to hold it briefly. A failed exchange leaves
  // last_delivery_ alone, so it keeps the time of the latest success.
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
  // sysconf gives -1 on failure; the test for tick > 0 below then skips the whole block, and with
  // it the divisions.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: fields are counted
  // from after its last ')'; the first of them (the state) is field 3.
  if (size_t close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0;
    // For "7 (my app) S 1 ..." the stream begins at "S", which is why n starts at 3. Fields 14 and
    // 15 are the user and system time, 22 the start, all in clock ticks. One that is not reached
    // stays 0.
    for (int n = 3; in >> field; ++n) {
      if (n == 14) utime = std::strtod(field.c_str(), nullptr);
      if (n == 15) stime = std::strtod(field.c_str(), nullptr);
      if (n == 22) {
        start_ticks = std::strtod(field.c_str(), nullptr);
        break;
      }
    }
    // With 100 ticks a second, a utime of 250 and an stime of 50 give 3 seconds.
    s.ProcessCPUSeconds = (utime + stime) / tick;
    // The start is counted in ticks since boot; the boot's wall-clock time
    // is now less the time since boot, with no need to read /proc/stat.
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    // The nanosecond difference may be negative and needs no borrow: 1000.2 less 100.7 is 900 -
    // 0.5 = 899.5.
    const double booted = (real.tv_sec - boot.tv_sec) + (real.tv_nsec - boot.tv_nsec) / 1e9;
    s.ProcessStartTimeSeconds = booted + start_ticks / tick;
  }
  std::ifstream statm("/proc/self/statm");
  // Both figures are in pages. The total size is read only to get past it to the resident size.
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages)
    s.ProcessResidentBytes = resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (DIR* d = ::opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The directory stream holds a descriptor of its own, which appears in the listing. The test
    // keeps an empty listing from wrapping below zero.
    s.ProcessOpenFDs = n > 0 ? n - 1 : 0;  // less the one listing them
  }
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0) s.ProcessMaxFDs = static_cast<uint64_t>(fds.rlim_cur);
}

}  // namespace

namespace {

// One overload for each class a live counter may have, so the macros below need not know which one
// a row uses. A counter of a new class needs an overload here. A gauge yields its present level;
// its maximum is copied separately.
uint64_t ValueOf(const OwnedCounter& c) { return c.Get(); }
uint64_t ValueOf(const SharedCounter& c) { return c.Get(); }
uint64_t ValueOf(const OwnedGauge& g) { return g.Now(); }
uint64_t ValueOf(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); }

}  // namespace

CountersSnapshot Counters::TakeForHealth() const {
  CountersSnapshot s;
// Each row of the three live groups becomes one assignment, so a counter added to the table is
// read here with no further edit. These loads happen outside the lock.
#define TWK_READING(Class, Live, Field, row) s.Field = ValueOf(Reading.Live);
#define TWK_DELIVERY(Class, Live, Field, row) s.Field = ValueOf(Delivery.Live);
#define TWK_CONTROL(Class, Live, Field, row) s.Field = ValueOf(Control.Live);
#include "src/model/counter_table.def"

  // The values that are not live counters.
  s.Version = version_;
  s.StartTime = started_;
  s.UptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady_).count();
  s.FoldingEntriesMax = Delivery.FoldingEntries.Max();
  s.DropInDirectoriesMissing = drop_in_missing_.load(std::memory_order_relaxed);

  {
    // One hold of the lock covers all of these, so the outcome and detail of an exchange come from
    // the same NoteExchange call, and a saved offset goes with its own time.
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
    // The map is walked under the lock because SelectedSlot may be inserting into it. The counts
    // are atomics that their writer may still be raising meanwhile.
    for (const auto& [origin, slot] : by_origin_) s.SelectedByOrigin.emplace(origin, slot->count.Get());
  }
  return s;
}

CountersSnapshot Counters::Take(uint64_t queue_depth, uint64_t queue_depth_max, uint64_t queue_capacity) const {
  CountersSnapshot s = TakeForHealth();
  s.EventQueueDepth = queue_depth;
  s.EventQueueDepthMax = queue_depth_max;
  s.EventQueueCapacity = queue_capacity;

  // The size of what is at the path now. While the follower still reads a
  // file that another one replaced, the new file is all unread; the rest
  // of the old one is not counted.
  struct stat st {};
  // When the path is empty, is missing or is not a regular file, the size and the unread bytes
  // both stay 0.
  if (!s.FollowedPath.empty() && ::stat(s.FollowedPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    s.FollowedSize = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_ino) == s.FollowedInode) {
      // A size of 1000 read up to 400 leaves 600 unread. If the file was cut to 100 while the
      // offset is still 400, the result is 0, not a wrapped huge number.
      s.UnreadBytes = s.FollowedSize > s.ReadOffset ? s.FollowedSize - s.ReadOffset : 0;
    } else {
      // Also reached when no file has been opened yet and the inode is still 0: everything at the
      // path is then unread.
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

// Seconds since the epoch with milliseconds, whatever the time.
std::string EpochMillis(const utils::Time& t) {
  char buf[64];
  // The milliseconds are cut, not rounded, and padded to three digits: 5,000,000 ns at second 12
  // gives "12.005", where an unpadded "12.5" would mean half a second.
  std::snprintf(buf, sizeof buf, "%lld.%03d", static_cast<long long>(t.sec), t.nsec / 1'000'000);
  return buf;
}

// The same, but 0 for the zero time: a time that has not come yet.
std::string EpochSeconds(const utils::Time& t) { return t.IsZero() ? "0" : EpochMillis(t); }

}  // namespace

namespace {

// The cast is unchecked. It holds because the table's compile-time check ties each form to one
// field type, so every case below must name the type that its form requires.
template <class T>
const T& FieldOf(const CounterRow& r, const CountersSnapshot& s) {
  return *static_cast<const T*>(r.at(s));
}

uint64_t TotalOf(const OriginCounts& counts) {
  uint64_t n = 0;
  for (const auto& [origin, count] : counts) n += count;
  return n;
}

json::Value JSONOf(const CounterRow& r, const CountersSnapshot& s) {
  using json::Value;
  switch (r.form) {
    case CounterForm::kCount:
      return FieldOf<uint64_t>(r, s);
    case CounterForm::kSeconds:
      // The text is formatted beforehand to fix the number of decimals: 12.5 is given as 12.500.
      return Value::Raw{Seconds(FieldOf<double>(r, s))};
    case CounterForm::kFlag:
      return FieldOf<bool>(r, s);
    case CounterForm::kFlagAsNumber:
      return static_cast<uint64_t>(FieldOf<bool>(r, s) ? 1 : 0);
    case CounterForm::kText:
      return FieldOf<std::string>(r, s);
    case CounterForm::kTime:
      return utils::FormatRFC3339Nano(FieldOf<utils::Time>(r, s));
    case CounterForm::kTimeOrNone: {
      const utils::Time& t = FieldOf<utils::Time>(r, s);
      return t.IsZero() ? std::string() : utils::FormatRFC3339Nano(t);
    }
    case CounterForm::kPerOrigin: {
      // With no origin yet, this remains an empty object.
      Value by_origin = Value::MakeObject();
      for (const auto& [origin, count] : FieldOf<OriginCounts>(r, s)) by_origin.Add(origin, count);
      return by_origin;
    }
    case CounterForm::kTotal:
      return TotalOf(FieldOf<OriginCounts>(r, s));
  }
  return Value();
}

}  // namespace

std::string StatsJSON(const CountersSnapshot& s) {
  json::Value o = json::Value::MakeObject();
  for (const CounterRow& r : CounterRows()) {
    // A row without a JSON key belongs to the metrics answer alone. The others are added in table
    // order.
    if (!r.json.empty()) o.Add(std::string(r.json), JSONOf(r, s));
  }
  std::string out = json::Encode(o);
  out.push_back('\n');
  return out;
}

namespace {

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  // An unescaped quote or line feed in a value, such as a path, would end the label or the sample
  // line early.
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

// Gathers the text of the metrics answer. Family must come before its samples, since Sample writes
// the name that Family stored. That name is kept as a view, so its text must outlive the family's
// samples. Take moves the text out and so comes last.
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

namespace {

// A row's value as a sample's value.
std::string SampleValue(const CounterRow& r, const CountersSnapshot& s) {
  switch (r.form) {
    case CounterForm::kCount:
      return std::to_string(FieldOf<uint64_t>(r, s));
    case CounterForm::kSeconds:
      return Seconds(FieldOf<double>(r, s));
    case CounterForm::kFlag:
    case CounterForm::kFlagAsNumber:
      return FieldOf<bool>(r, s) ? "1" : "0";
    case CounterForm::kTime:
      return EpochMillis(FieldOf<utils::Time>(r, s));
    case CounterForm::kTimeOrNone:
      return EpochSeconds(FieldOf<utils::Time>(r, s));
    case CounterForm::kTotal:
      return std::to_string(TotalOf(FieldOf<OriginCounts>(r, s)));
    case CounterForm::kText:
    case CounterForm::kPerOrigin:
      break;  // not a number: the table has no such sample
  }
  return "0";
}

// A row's value as a label's value; a count of 0 is none, and empty.
std::string LabelValue(const CounterRow& r, const CountersSnapshot& s) {
  if (r.form == CounterForm::kText) return FieldOf<std::string>(r, s);
  if (r.form == CounterForm::kCount) {
    const uint64_t v = FieldOf<uint64_t>(r, s);
    return v == 0 ? std::string() : std::to_string(v);
  }
  return SampleValue(r, s);
}

// One family: the rows of the table that name it, in order.
void WriteFamily(Exposition& e, std::span<const CounterRow> rows, const CountersSnapshot& s) {
  // Needs at least one row. Type and help come from the first row alone, so reordering a family's
  // rows can lose its help text.
  e.Family(rows.front().metric, rows.front().type == MetricType::kCounter ? "counter" : "gauge", rows.front().help);
  std::string labels;
  const CounterRow* value = nullptr;
  // This first pass only finds out which shape the family has: it joins the labels that rows give
  // and remembers the last plain sample row, whose value the labels will accompany.
  for (const CounterRow& r : rows) {
    if (r.part == MetricPart::kLabel) {
      labels.append(labels.empty() ? "" : ",").append(Label(r.label, LabelValue(r, s)));
    } else if (r.part == MetricPart::kSample) {
      value = &r;
    }
  }
  // Labels that rows give make one sample of the family, worth the value
  // of its sample row, or 1 when it is only there to carry them.
  if (!labels.empty()) {
    // Label rows a and b with the values "x" and 0, and no sample row, give the line
    // name{a="x",b=""} 1, provided b is a count.
    e.Sample(value != nullptr ? SampleValue(*value, s) : std::string("1"), labels);
    return;
  }
  // Reached only when no row gives a label, so each row writes samples of its own. A per-key row
  // with an empty map writes none, leaving just the HELP and TYPE lines.
  for (const CounterRow& r : rows) {
    if (r.part == MetricPart::kPerKey) {
      for (const auto& [key, count] : FieldOf<OriginCounts>(r, s)) e.Sample(count, Label(r.label, key));
    } else {
      e.Sample(SampleValue(r, s), r.label.empty() ? std::string() : Label(r.label, r.label_value));
    }
  }
}

}  // namespace

std::string PrometheusText(const CountersSnapshot& s) {
  Exposition e;
  const std::span<const CounterRow> rows = CounterRows();
  for (std::size_t i = 0; i < rows.size();) {
    // Takes the longest run of neighbours with the same metric name. For the names a, a, "", b the
    // runs are rows 0-1, 2 and 3, and the unnamed one is skipped. Rows of a family must stay
    // adjacent in the table, or its header would be written twice.
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].metric == rows[i].metric) ++end;
    if (!rows[i].metric.empty()) WriteFamily(e, rows.subspan(i, end - i), s);
    i = end;
  }
  return e.Take();
}

Health HealthOf(const CountersSnapshot& s) {
  std::string wrong;
  // Every complaint is kept, joined by "; ", so a missing file does not hide a failing agent.
  auto add = [&wrong](const std::string& why) { wrong.append(wrong.empty() ? "" : "; ").append(why); };
  // An inode of 0 is taken to mean that the follower has not opened a file yet.
  if (s.FollowedInode == 0) {
    std::string why = "waiting for " + s.FollowedPath + " to appear";
    if (s.DropInDirectoriesMissing > 0) why += " (a drop-in directory is missing: is rsyslog installed?)";
    add(why);
  }
  switch (s.LastExchangeOutcome) {
    // No exchange yet counts as healthy: a fresh start may have had nothing to report.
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
  // Added after the loop above, which would otherwise turn this closing line feed into a space.
  h.Reason.push_back('\n');
  return h;
}

}  // namespace twk::model
