/*
 * Turns a read position into JSON and back, and keeps the position file current while lines are
 * still being worked on. The reading side calls Take for a line that yields a record, then
 * Advance; Release later marks the hold as done. currentLocked derives the position to save from
 * the live holds, the furthest read and the furthest released end, all guarded by mu_. A change
 * sets moved_, which leads the writer thread in run to call save; Finish and the destructor call
 * save directly. On the next start, ReadPositionFile passes the text through ParsePosition, which
 * rejects anything inconsistent.
 */
#include "src/model/position.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/json/file.h"
#include "lib/runtime/sync/thread_name.h"
#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/fileio.h"
#include "lib/utils/hash.h"
#include "src/model/counters.h"
#include "src/model/status.h"

namespace twk::model {

namespace {

// Changing it makes every saved position foreign: see Fingerprint.
constexpr uint64_t kFingerprintSeed = 0x7477'6b70'6f73'0001ULL;

// The position file is small; anything larger is not one of ours.
constexpr size_t kMaxPositionFileBytes = 64 << 10;

// Fills the digits from the last to the first, so small values keep their leading zeros: 0x1f
// becomes "000000000000001f". ParseHex16 relies on this fixed width.
std::string Hex16(uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kHex[v & 15];
  return s;
}

// Accepts just what Hex16 writes: 16 lowercase digits. Sixteen digits of four bits fill the 64
// bits exactly, so the shift loses nothing, and `out` is left alone on failure.
bool ParseHex16(std::string_view s, uint64_t& out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// The RFC 3339 texts this file writes (FormatRFC3339Nano): a date, "T", a
// time, up to nine fraction digits, "Z" or an offset.
bool ParseRFC3339(std::string_view s, utils::Time& out) {
  // Reads exactly n digits at a fixed column and checks the bounds itself, so callers may ask for
  // columns past the end.
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test must come before the first s[...]. Twenty is the shortest form: 19 characters of
  // date and time, then "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t at = 19;
  int32_t nsec = 0;
  if (at < s.size() && s[at] == '.') {
    size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      // A tenth digit is refused, which also keeps nsec at 999999999 or less, within an int32_t.
      if (digits >= 9) return false;
      nsec = nsec * 10 + (s[at] - '0');
    }
    if (digits == 0) return false;
    // Scales the fraction to nanoseconds: ".25" gives 25 after two digits, and seven more tens
    // make it 250000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!num(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !num(at + 4, 2, om) || oh > 23 || om > 59)
      return false;
    // The offset is in seconds, negative west of UTC: "+05:30" gives 19800, "-01:00" gives -3600.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  // Nothing may follow the zone, so a valid time with trailing text is refused.
  if (at != s.size()) return false;
  const int64_t days = utils::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A day the month does not have (February 30) is no date.
  int64_t cy;
  unsigned cm, cd;
  utils::CivilFromDays(days, cy, cm, cd);
  if (cm != static_cast<unsigned>(mo) || cd != static_cast<unsigned>(d)) return false;
  // Subtracting the offset turns local time into UTC: 02:00:00+02:00 and 00:00:00Z of the same day
  // give the same sec.
  out.sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  out.nsec = nsec;
  out.offset = offset;
  return true;
}

}  // namespace

std::string PositionFilePath(const std::string& config_path) {
  return FileBesideConfiguration(config_path, kPositionFileName);
}

uint64_t Fingerprint(std::string_view bytes) { return utils::HashText(bytes, kFingerprintSeed); }

Result<std::string> PositionJSON(const SavedPosition& p) {
  std::string start = utils::FormatRFC3339Nano(p.StartTime);
  std::string saved = utils::FormatRFC3339Nano(p.SavedAt);
  // Both times are checked before the document is built, so a time that cannot be written yields
  // an error, not a file that ParsePosition would refuse.
  if (start.empty() || saved.empty()) return MakeError("position: a time has no RFC 3339 form");
  json::Value::Object doc;
  doc.emplace_back("path", p.Path);
  doc.emplace_back("device", p.At.Device);
  doc.emplace_back("inode", p.At.Inode);
  doc.emplace_back("offset", p.At.Offset);
  doc.emplace_back("length", p.Length);
  doc.emplace_back("headLength", static_cast<uint64_t>(p.At.HeadLength));
  doc.emplace_back("headFingerprint", Hex16(p.At.HeadFingerprint));
  doc.emplace_back("tailLength", static_cast<uint64_t>(p.At.TailLength));
  doc.emplace_back("tailFingerprint", Hex16(p.At.TailFingerprint));
  doc.emplace_back("startTime", std::move(start));
  doc.emplace_back("savedAt", std::move(saved));
  std::string out;
  if (Error e = json::Serialize(out, json::Value(std::move(doc)))) return e;
  return out;
}

Result<SavedPosition> ParsePosition(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto e = parser.parse(padded).get(root)) return MakeError(std::string("not JSON: ") + simdjson::error_message(e));
  simdjson::dom::object obj;
  if (root.get(obj)) return MakeError("not a JSON object");
  SavedPosition p;
  auto text_of = [&](const char* key, std::string_view& v) -> Error {
    // get returns an error code, nonzero both for an absent key and for a value of another type,
    // so one test covers both.
    if (obj[key].get(v)) return MakeError(std::string("no text \"") + key + "\"");
    return {};
  };
  auto number_of = [&](const char* key, uint64_t& v) -> Error {
    // Reading into a uint64_t also fails for negative numbers and fractions.
    if (obj[key].get(v)) return MakeError(std::string("no number \"") + key + "\"");
    return {};
  };
  // These views point into memory the parser owns, so whatever outlives this call has to be copied
  // out, as p.Path is below.
  std::string_view path, head_fp, tail_fp, start, saved;
  uint64_t head_len = 0, tail_len = 0;
  RETURN_IF_ERROR(text_of("path", path));
  RETURN_IF_ERROR(number_of("device", p.At.Device));
  RETURN_IF_ERROR(number_of("inode", p.At.Inode));
  RETURN_IF_ERROR(number_of("offset", p.At.Offset));
  RETURN_IF_ERROR(number_of("length", p.Length));
  RETURN_IF_ERROR(number_of("headLength", head_len));
  RETURN_IF_ERROR(text_of("headFingerprint", head_fp));
  RETURN_IF_ERROR(number_of("tailLength", tail_len));
  RETURN_IF_ERROR(text_of("tailFingerprint", tail_fp));
  RETURN_IF_ERROR(text_of("startTime", start));
  RETURN_IF_ERROR(text_of("savedAt", saved));
  // Both lengths follow from the offset: at offset 10 each must be 10, at offset 1000 each must be
  // 64. This also keeps the casts to uint32_t below from cutting anything off.
  const uint64_t want = std::min<uint64_t>(kFingerprintBytes, p.At.Offset);
  if (head_len != want || tail_len != want) return MakeError("fingerprint lengths do not fit the offset");
  if (p.Length < p.At.Offset) return MakeError("\"length\" is below \"offset\"");
  if (!ParseHex16(head_fp, p.At.HeadFingerprint) || !ParseHex16(tail_fp, p.At.TailFingerprint))
    return MakeError("a fingerprint is not 16 hexadecimal digits");
  if (!ParseRFC3339(start, p.StartTime) || !ParseRFC3339(saved, p.SavedAt))
    return MakeError("a time is not in RFC 3339 form");
  p.Path.assign(path);
  p.At.HeadLength = static_cast<uint32_t>(head_len);
  p.At.TailLength = static_cast<uint32_t>(tail_len);
  return p;
}

PositionFileRead ReadPositionFile(const std::string& path) {
  PositionFileRead r;
  // Non-blocking, and only a regular file: a fifo planted at the name must
  // not hold the start.
  sync::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    // No file is the ordinary case of a first start, so the state stays kMissing and Why stays
    // empty.
    if (err == ENOENT || err == ENOTDIR) return r;
    r.State = PositionFileState::kUnreadable;
    r.Why = std::strerror(err);
    return r;
  }
  // Set ahead of the checks, so each early return below only has to fill in Why; kRead is set once
  // parsing has succeeded.
  r.State = PositionFileState::kUnreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.Why = "not a regular file";
    return r;
  }
  // One byte more than the limit: filling it proves the file is too large without reading the
  // rest.
  std::string text(kMaxPositionFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
    // full buffer.
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.Why = std::strerror(errno);
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (text.size() > kMaxPositionFileBytes) {
    r.Why = "larger than " + std::to_string(kMaxPositionFileBytes) + " bytes";
    return r;
  }
  Result<SavedPosition> p = ParsePosition(text);
  if (!p) {
    r.Why = p.error().Text();
    return r;
  }
  r.State = PositionFileState::kRead;
  r.Position = std::move(*p);
  return r;
}

Error WritePositionFile(const std::string& path, const SavedPosition& p) {
  // If the text cannot be made, this returns before the file on disk is touched.
  ASSIGN_OR_RETURN(std::string text, PositionJSON(p));
  return utils::ReplaceFile(path, text, utils::FileMode::Always(0644));
}

PositionTracker::PositionTracker(Options opts, const FilePosition& first, Counters& stats)
    : opts_(std::move(opts)), stats_(stats), read_(first), released_(first) {
  thread_ = std::jthread([this](std::stop_token token) {
    sync::NameThisThread("twk-position");
    run(token);
  });
}

PositionTracker::~PositionTracker() {
  // The writer is stopped and joined first, so the closing save comes after the writer's last one
  // and records the final state.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  save(true);
}

// The id is drawn and the hold appended under one lock, so held_ stays sorted by id, which the
// binary search in releaseLocked needs. Take the hold before Advance passes the line's end;
// otherwise a save in between would count the line as done.
PositionTracker::Hold PositionTracker::Take(const FilePosition& start, const FilePosition& end) {
  std::lock_guard lk(mu_);
  const Hold h = next_++;
  if (head_ == held_.size()) {
    held_.clear();
    head_ = 0;
  }
  held_.push_back(Held{h, start, end, false});
  ++live_;
  return h;
}

// Marks one hold as done; the position moves only if it was the oldest. With holds 1, 2 and 3,
// releasing 2 moves nothing; releasing 1 then takes head_ past both, and the position becomes the
// start of 3. So held_[head_], when there is one, is live.
void PositionTracker::releaseLocked(Hold h, bool& front_moved) {
  if (h == 0 || head_ == held_.size() || h < held_[head_].id || h > held_.back().id) return;
  auto first = held_.begin() + static_cast<std::ptrdiff_t>(head_);
  // Ids can have gaps once compactLocked has erased from the middle, so the hold is searched for,
  // not computed from its id.
  auto it = std::lower_bound(first, held_.end(), h, [](const Held& a, Hold id) { return a.id < id; });
  if (it == held_.end() || it->id != h || it->released) return;
  it->released = true;
  --live_;
  // Holds may be released out of order, so only the furthest end is kept.
  if (released_ < it->end) released_ = it->end;
  if (it != first) return;
  front_moved = true;
  while (head_ < held_.size() && held_[head_].released) ++head_;
}

void PositionTracker::compactLocked() {
  // Released holds behind a live one are dropped once they outnumber the
  // live ones, and the front's room is given back once it is half the
  // vector: the search stays short and the memory bounded.
  const size_t in_use = held_.size() - head_;
  // With 10 live holds the sweep waits until more than 1044 entries are in use, then leaves 10.
  // Each sweep thus drops over half of them, which keeps its cost per hold small. Order is kept,
  // and so is the live front at head_.
  if (in_use > 2 * live_ + 1024) {
    auto first = held_.begin() + static_cast<std::ptrdiff_t>(head_);
    held_.erase(std::remove_if(first, held_.end(), [](const Held& x) { return x.released; }), held_.end());
  }
  if (head_ > 1024 && head_ * 2 > held_.size()) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void PositionTracker::Release(Hold h) { Release(std::span<const Hold>(&h, 1)); }

void PositionTracker::Release(std::span<const Hold> holds) {
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    for (Hold h : holds) releaseLocked(h, moved);
    compactLocked();
    if (moved) moved_ = true;
    // The flag is read under the lock but the wake-up is sent after it is let go. When the writer
    // is not idle none is sent; moved_ stays set for it to find.
    moved = moved && cadence_.idle;
  }
  if (moved) cv_.notify_all();
}

void PositionTracker::Advance(const FilePosition& read) {
  {
    std::lock_guard lk(mu_);
    // Repeated or backward positions are ignored; a higher Generation counts as forward even when
    // its offset is smaller.
    if (!(read_ < read)) return;
    read_ = read;
    if (furthest_.empty() || furthest_.back().first != read.Generation) {
      furthest_.emplace_back(read.Generation, read.Offset);
      if (furthest_.size() > 8) furthest_.pop_front();
    } else {
      furthest_.back().second = read.Offset;
    }
    // While a hold is live, the position is that hold's start, so reading further does not move
    // it; releasing the front sets moved_ later.
    if (live_ > 0) return;
    moved_ = true;
    if (!cadence_.idle) return;
  }
  cv_.notify_all();
}

FilePosition PositionTracker::currentLocked() const {
  if (live_ > 0) return held_[head_].start;
  // A hold can be released before Advance reaches its line's end: with read_ at 100 and a released
  // line from 100 to 150, the position is 150.
  return read_ < released_ ? released_ : read_;
}

// Falls back to the position's own offset, so the result is never below it, as ParsePosition
// demands. With a line held at 300 and reading at 900 in the same file, it is 900.
uint64_t PositionTracker::lengthOfLocked(const FilePosition& p) const {
  for (const auto& [gen, offset] : furthest_) {
    if (gen == p.Generation && offset > p.Offset) return offset;
  }
  return p.Offset;
}

FilePosition PositionTracker::Current() const {
  std::lock_guard lk(mu_);
  return currentLocked();
}

size_t PositionTracker::Holding() const {
  std::lock_guard lk(mu_);
  return live_;
}

void PositionTracker::Finish() { save(true); }

void PositionTracker::save(bool always) {
  // save_mu_ is taken before mu_ and held through the write, so an older position cannot overwrite
  // a newer one. mu_ covers only the snapshot, so readers and releasers do not wait for the disk.
  std::lock_guard s(save_mu_);
  SavedPosition p;
  {
    std::lock_guard lk(mu_);
    p.At = currentLocked();
    p.Length = lengthOfLocked(p.At);
    // Cleared under the same lock as the snapshot: a move after it sets the flag again and gets a
    // save of its own.
    moved_ = false;
  }
  // Nothing read from any file yet: the file keeps what it says (a start
  // that found no file must not forget a position it could use later).
  if (p.At.Empty()) return;
  if (!always && saved_ && saved_->SamePlace(p.At)) return;
  p.Path = opts_.FollowedPath;
  p.StartTime = opts_.StartTime;
  p.SavedAt = opts_.Now();
  if (Error e = WritePositionFile(opts_.FilePath, p)) {
    // The same error text in a row is reported once. A successful save clears last_error_, so a
    // failure that returns later is reported again.
    if (e.Text() != last_error_ && opts_.OnSaveError) opts_.OnSaveError(e.Text());
    last_error_ = e.Text();
    return;
  }
  last_error_.clear();
  // Set only after a successful write, so a failed save cannot make the next one look unnecessary.
  saved_ = p.At;
  stats_.NotePositionSaved(p.At.Offset, p.SavedAt);
}

uint64_t PositionTracker::WriterSleeps() const {
  std::lock_guard lk(mu_);
  return cadence_.sleeps;
}

bool PositionTracker::WriterAsleep() const {
  std::lock_guard lk(mu_);
  return cadence_.asleep;
}

void PositionTracker::run(const std::stop_token& token) {
  // The first callback reads moved_ and needs mu_ held; the second locks mu_ itself inside save,
  // so it has to run with lk released.
  std::unique_lock lk(mu_);
  // At most one save per interval: a move within it is saved at its end.
  cadence_.Run(
      lk, token, cv_, interval_cv_, [&] { return moved_; }, [&] { save(false); });
}

}  // namespace twk::model
