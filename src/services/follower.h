// The file follower: delivers the lines of one file, named by path, as they
// are written, across truncation, moves, deletion and re-creation.
//
// It has no thread of its own. The consumer calls Wait(), which hands over
// the next whole line or blocks (poll(), no CPU) until one is written, the
// file changes, or one of the caller's wake descriptors becomes readable.
// The file is only read while the consumer asks for lines, so a consumer
// that blocks holds the file where it is: back-pressure costs no memory.
//
// Behaviour: reading starts at the beginning of the file; a missing file is
// waited for (also when its directory does not exist yet); lines are
// delivered without their line feed; a last line without its line feed is
// held back until the feed arrives. Only the first MaxLineBytes of a line
// are kept: the rest, up to its line feed, is read and dropped, and the
// line is delivered cut, once, with the next line whole. Whatever a writer
// puts in the file, the follower holds at most about ChunkSize +
// MaxLineBytes of it. Changes are noticed through inotify only. Before
// each read the follower checks that the file still holds what it has
// already read (its first bytes and the bytes just before its offset); a
// file truncated or rewritten behind its back is read again from its
// beginning, even when it has grown past the old offset in the meantime.
//
// Owned by one thread: every member is called from the consumer's thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/runtime/sync/unique_fd.h"
#include "src/model/counters.h"
#include "src/model/position.h"
#include "src/services/rfc5424.h"

namespace twk::services {

struct FollowerOptions {
  // Bytes asked of each read(). 256 KiB keeps reads rare (about a thousand
  // lines each) while leaving most of the plugin's memory budget to the
  // rest.
  size_t ChunkSize = 256 << 10;
  // The bytes of a line that are kept (at least 1): the parser reads no
  // further, so a longer line is delivered cut to this length and counted.
  // Any local user can put a line of any length in the file through
  // syslog; without the cut one such line would be held whole.
  size_t MaxLineBytes = rfc5424::kMaxConsidered;
  // The follower's own diagnostics (waiting for the file, re-opening it):
  // standard error with a date-and-time prefix when not set.
  std::function<void(std::string_view)> Diag;
  // Called whenever the lines already read are used up, before the
  // follower reads more or waits: the moment for the consumer to hand on
  // what it has gathered from them.
  std::function<void()> OnDrained;
  // How long the follower sleeps, once it has read lines and caught up,
  // before it looks for more: lines a writer adds meanwhile come in one
  // read. Zero looks at once. A line after a quiet spell is read as soon as
  // it is noticed, and a backlog without a pause.
  std::chrono::microseconds Gather{0};
  // A sparse stream gathers longer: when the reads since the last sleep
  // brought fewer than SparseBytes, the sleep is SparseGather (if that is
  // longer than Gather). Each sleep costs a wake-up of this task and of the
  // one that takes the lines, and a stream of a line or two per Gather pays
  // that for every line or two; a busier one keeps the short sleep.
  std::chrono::microseconds SparseGather{0};
  size_t SparseBytes = 0;
};

class Follower {
 public:
  using Options = FollowerOptions;

  enum class Next {
    kLine,    // `line` holds the next line, valid until the next call
    kWoken,   // a wake descriptor is readable; no line was consumed
    kFailed,  // the file cannot be opened or read: Failure() says why. The
              // follower keeps going and retries when the file or its
              // directory changes; each new failure is reported once.
  };

  // Fails only when the follower cannot be set up at all (empty path,
  // no inotify instance). Counts into `stats` (bytes read, the open file
  // and its offset, truncations, replacements, lines cut) from the
  // consumer's thread only; `stats` outlives the follower.
  static Result<std::unique_ptr<Follower>> Start(std::string path, model::Counters& stats, Options opts = {});

  // Where reading goes on instead of the start of the file: an open file
  // (the file at the path, or its rotated copy) and the offset in it. The
  // file is read from there as if the follower had read it so far; when it
  // is not the file at the path, it is read to its end and then the file
  // at the path from its start, as after any move.
  struct ResumeAt {
    sync::UniqueFd File;
    uint64_t Offset = 0;
  };
  static Result<std::unique_ptr<Follower>> Start(std::string path, model::Counters& stats, Options opts,
                                                 ResumeAt resume);

  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower();

  // The next line, or kWoken as soon as one of `wake_fds` is readable while
  // the follower would otherwise block or read. Lines already in the buffer
  // are handed over without looking at `wake_fds`; the caller checks its
  // own cheap conditions between lines.
  Next Wait(std::string_view& line, std::span<const int> wake_fds);

  // The failure behind the last kFailed; empty once reading works again.
  // Wait writes it: only the thread that calls Wait may read it.
  const Error& Failure() const { return failure_; }

  // Releases the file and the inotify instance. Returns the failure the
  // follower is still in, if any.
  Error Stop();

  const std::string& Path() const { return path_; }

  // Where the line the last kLine handed over starts and ends in its file
  // (the end is past its line feed), for a record that holds the read
  // position back.
  model::FilePosition LineStart() const;
  model::FilePosition LineEnd() const;
  // Where the lines handed over so far end: the next line starts here.
  model::FilePosition Handed() const;

  // Bytes the follower's buffer takes now, for tests and diagnostics.
  size_t BufferCapacity() const { return cap_; }

 private:
  enum class Check { kNothing, kChanged, kFailedNew, kFailedAgain };

  Follower(std::string path, model::Counters& stats, Options opts, sync::UniqueFd inotify);

  Check Recheck();
  Check OpenByName();
  Check Fail(Error e);
  void Diag(const std::string& text) const;
  // > 0 bytes added to the buffer, 0 at the end of the file, kRewritten when
  // the file no longer holds what was read from it, otherwise -errno.
  static constexpr ssize_t kRewritten = -1'000'000;
  // How often the path is looked at again while it is missing.
  static constexpr std::chrono::milliseconds kMissingPathRecheck{1000};
  ssize_t ReadChunk();
  bool HeadUnchanged() const;
  void Remember(const char* data, size_t n);
  void ReadFromStart(const std::string& why);
  bool DrainEvents();
  void ArmDirWatch();
  void NoteDirIdentity();
  bool DirWatchStale() const;
  void DropFileWatch();
  void HoldPartialForFlush();
  void CountCut();
  // The position of buffer index i, which must lie at or after contig_.
  model::FilePosition MarkAt(size_t i) const;
  // Copies the n bytes of the file just before buffer index i (i >= contig_,
  // n <= min(kPrint, the file offset of i)) to `out`.
  void BytesBefore(size_t i, size_t n, char* out) const;
  // The buffer's bytes before `i` no longer map to the file the way they
  // did: the bytes of the file before index i are `before` (n of them).
  void RestartMapping(size_t i, const char* before, size_t n);
  void LoadPrints();

  std::string path_, dir_, name_;
  Options opts_;
  model::Counters& stats_;
  sync::UniqueFd inotify_;
  int dir_wd_ = -1;  // the file's directory, or its deepest existing ancestor
  bool dir_is_ancestor_ = false;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  int file_wd_ = -1;  // the inode currently open

  sync::UniqueFd file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;  // bytes read from the open file

  // A short fingerprint of what was read: the first bytes of the file and
  // the bytes just before offset_ (each min(kPrint, offset_) long). Together
  // they tell a file that was only appended to from one that was emptied and
  // written again, whatever its size is now.
  static constexpr size_t kPrint = 64;
  std::array<char, kPrint> head_{};
  std::array<char, kPrint> tail_{};
  size_t print_len_ = 0;  // min(kPrint, offset_)
  // The fingerprint of a whole head_, for the file of generation
  // head_print_gen_ (0: none yet).
  mutable uint64_t head_print_ = 0;
  mutable uint64_t head_print_gen_ = 0;

  // Counts the files (and the truncations of one file) this follower has
  // read, so that positions in them can be ordered.
  uint64_t gen_ = 0;

  // From buffer index contig_ on, the buffer holds the bytes of the file
  // just before offset_, in order: index i stands for file offset offset_ -
  // (end_ - i). pre_ holds the pre_len_ bytes of the file before contig_
  // (min(kPrint, its offset)). Together they give the bytes before any
  // line's start or end without reading the file again.
  size_t contig_ = 0;
  std::array<char, kPrint> pre_{};
  size_t pre_len_ = 0;

  // How the last line handed over maps to its file.
  enum class LineKind { kWhole, kCut, kPartial };
  LineKind last_kind_ = LineKind::kWhole;
  size_t last_start_ = 0;  // kWhole: its buffer index
  // kCut: where the line being cut started, taken when the cut began.
  model::FilePosition cut_start_;
  // kPartial: a held-back line handed over as it is when its file was
  // truncated or replaced, with the positions it had in that file.
  model::FilePosition partial_start_, partial_end_;
  model::FilePosition last_end_;  // kCut and kPartial: where the line ends

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
  size_t scan_ = 0;  // [begin_, scan_) is known to hold no line feed
  bool flush_partial_ = false;
  // The line at begin_ is longer than MaxLineBytes: [begin_, begin_ +
  // MaxLineBytes) is kept, and what follows up to its line feed is dropped
  // as it is read.
  bool cutting_ = false;

  // The last read came short: the file ended there. Cleared by a change
  // notice, a re-check, or a switch to another file or to the start.
  bool at_end_ = false;
  // The caller's wake descriptors were just watched by a poll() that found
  // none of them readable.
  bool wake_fds_seen_ = false;
  // A read brought lines since the last sleep: the next sleep is the
  // bounded one of Options::Gather.
  bool gather_due_ = false;
  // What the reads brought since the last gather: picks its length.
  uint64_t gathered_bytes_ = 0;
  bool recheck_ = true;
  bool failed_ = false;
  bool failure_reported_ = false;
  bool waiting_reported_ = false;
  Error failure_;
};

}  // namespace twk::services
