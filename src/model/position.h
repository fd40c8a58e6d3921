// The durable read position: "tarnwick_position.json" beside the
// configuration file says up to where the lines of the followed file are
// done, so that a new start goes on where the last one ended instead of
// reading the whole file again and letting the fetch-time windows guess.
//
// A line is done when no rule selected it, when the agent answered the
// report that carried it (any final status), or when it was dropped for a
// reason of its own. A record on its way (on the event queue, in the
// folding table, in a batch, in the outbox, in an exchange) holds the
// position back: the position saved is the start of the oldest line still
// held, or, when nothing is held, the end of the last line read.
//
// The file names the followed path, the identity of the file the position
// lies in (device and inode: after a rotation that may be the rotated copy),
// the offset, and fingerprints of the file's first bytes and of the bytes
// just before the offset. A start trusts the position only where a file
// shows the same fingerprints, so a file emptied and written again is never
// taken for the one the position was saved from.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/exception/result.h"
#include "lib/runtime/sync/brief_mutex.h"
#include "lib/runtime/sync/cadence.h"
#include "lib/utils/timeutil.h"

namespace twk::model {

class Counters;

inline constexpr std::string_view kPositionFileName = "tarnwick_position.json";

// The position file's path: beside the configuration file, named as the
// status file is (FileBesideConfiguration).
std::string PositionFilePath(const std::string& config_path);

// The bytes a fingerprint covers at most, at the start of the file and
// before the offset.
inline constexpr size_t kFingerprintBytes = 64;

// A fingerprint of a few bytes. Stable across versions: a changed function
// would make every saved position look foreign (a fresh start, never a
// wrong one), and a test pins its values.
uint64_t Fingerprint(std::string_view bytes);

// A place in one file.
struct FilePosition {
  // Orders positions across the files one run reads (a rotated copy, the
  // file after it, the file again after a truncation); never saved.
  uint64_t Generation = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Offset = 0;
  // The first HeadLength bytes of the file and the TailLength bytes before
  // Offset; each is min(kFingerprintBytes, Offset) long.
  uint32_t HeadLength = 0;
  uint64_t HeadFingerprint = 0;
  uint32_t TailLength = 0;
  uint64_t TailFingerprint = 0;

  // No file yet: nothing to save.
  bool Empty() const { return Device == 0 && Inode == 0; }
  friend bool operator<(const FilePosition& a, const FilePosition& b) {
    return a.Generation != b.Generation ? a.Generation < b.Generation : a.Offset < b.Offset;
  }
  bool SamePlace(const FilePosition& o) const {
    return Device == o.Device && Inode == o.Inode && Offset == o.Offset && TailFingerprint == o.TailFingerprint;
  }
};

// What the position file holds.
struct SavedPosition {
  std::string Path;  // the followed path
  FilePosition At;
  // Bytes of that file the plugin had read when it saved (at least
  // At.Offset): what is lost when neither the file nor its rotated copy can
  // be found again.
  uint64_t Length = 0;
  // The start time fetch-time windows are measured from: kept by every
  // start that resumes, so the windows select what they would have
  // selected had the plugin never stopped.
  utils::Time StartTime;
  utils::Time SavedAt;
};

// The file's JSON text (the files' indented layout), and back. Parsing
// fails on anything that is not a complete position of this form.
Result<std::string> PositionJSON(const SavedPosition& p);
Result<SavedPosition> ParsePosition(std::string_view text);

// Why a position file gave no position.
enum class PositionFileState { kRead, kMissing, kUnreadable };
struct PositionFileRead {
  PositionFileState State = PositionFileState::kMissing;
  SavedPosition Position;
  std::string Why;  // kUnreadable: what is wrong with it
};
PositionFileRead ReadPositionFile(const std::string& path);
// Through utils::ReplaceFile: the old or the new document, never half.
Error WritePositionFile(const std::string& path, const SavedPosition& p);

// Keeps the positions records hold back and saves the position as it moves.
//
// Threads: the reading task takes holds and advances the read position, in
// the order of the lines; the delivery side releases holds from any thread.
// A writer thread of the tracker's own saves the position at most once per
// interval while it moves; Finish saves it once more, from any thread (an
// exit path calls it just before the process ends).
class PositionTracker {
 public:
  using Hold = uint64_t;  // 0: none
  struct Options {
    std::string FilePath;      // the position file
    std::string FollowedPath;  // what the file names as "path"
    utils::Time StartTime;
    std::chrono::milliseconds Every{250};
    std::function<utils::Time()> Now = utils::Now;
    // Called with the error text of a failed save (at most once per kind of
    // failure in a row, so a full disk does not flood the log).
    std::function<void(const std::string&)> OnSaveError;
  };

  // `first`: where reading starts (the resumed position, or the start of
  // the file); saved as it is until reading moves past it. Each save is
  // noted in `stats`, which outlives the tracker.
  PositionTracker(Options opts, const FilePosition& first, Counters& stats);
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;
  // Stops the writer and saves once more.
  ~PositionTracker();

  // A record made from the line between `start` and `end` is on its way.
  Hold Take(const FilePosition& start, const FilePosition& end);
  // The record (or the report standing for it) no longer needs its line:
  // answered, dropped, or folded into one that holds an older line.
  // Releasing 0 or a hold already released does nothing.
  void Release(Hold h);
  // The same for many holds under one taking of the lock.
  void Release(std::span<const Hold> holds);
  // Every line before `read` has been read and either held or found done.
  void Advance(const FilePosition& read);

  // The position as it would be saved now.
  FilePosition Current() const;
  size_t Holding() const;

  // Saves now (also when nothing moved); the writer keeps running.
  void Finish();

  // The writer thread's sleeps so far (each one ended by a wake-up: a
  // timer's or a move's), and whether it sleeps now. For tests, which count
  // what moves cost in wake-ups.
  uint64_t WriterSleeps() const;
  bool WriterAsleep() const;

 private:
  struct Held {
    Hold id;
    FilePosition start, end;
    bool released;
  };
  void releaseLocked(Hold h, bool& front_moved);
  void compactLocked();
  FilePosition currentLocked() const;
  uint64_t lengthOfLocked(const FilePosition& p) const;
  void save(bool always);
  void run(const std::stop_token& token);

  const Options opts_;
  Counters& stats_;

  mutable sync::BriefMutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  // Holds in the order they were taken, from held_[head_] on; released ones
  // leave from the front at once and from the middle in batches (a record
  // folded into an entry is released long before the entry). A vector
  // reused in place: taking and releasing allocate nothing once warm, and
  // no block is freed by a thread other than the one that took it.
  std::vector<Held> held_;
  size_t head_ = 0;
  size_t live_ = 0;  // holds from head_ on not yet released
  Hold next_ = 1;
  FilePosition read_;      // Advance's latest
  FilePosition released_;  // the furthest end of a released hold
  // The furthest offset read in each of the last few files, for Length.
  std::deque<std::pair<uint64_t, uint64_t>> furthest_;
  bool moved_ = false;
  sync::Cadence cadence_{opts_.Every};       // the writer's loop
  std::condition_variable_any interval_cv_;  // the writer's sleep between saves; only a stop ends it early

  std::mutex save_mu_;  // one save at a time, in order
  std::optional<FilePosition> saved_;
  std::string last_error_;
  std::jthread thread_;  // last: started once everything it uses exists
};

}  // namespace twk::model
