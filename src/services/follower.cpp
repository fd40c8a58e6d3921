#include "src/services/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/utils/fileio.h"
#include "src/services/stderr_line.h"

// How the follower stays correct when the file changes under it. Events are
// only hints: every batch of events (and an IN_Q_OVERFLOW, which means some
// were lost) leads to one re-check of the name (stat) against the open file
// (device, inode, size), and the data always comes from read() on the open
// descriptor. The races, step by step:
//
// 1. Append while idle. The follower reads until read() returns 0, drains the
//    inotify queue, and only when that drain found nothing does it block in
//    poll(). An append after the last read leaves an IN_MODIFY in the queue,
//    so poll() wakes; an append before it is found by the read that follows
//    a non-empty drain.
// 2. Move or delete, then re-create (logrotate "create", mv + touch, rm +
//    new file). a) The name disappears: the open descriptor stays valid and
//    writers holding it may still append, so the follower keeps reading it.
//    b) A new file takes the name: the re-check sees another inode. The old
//    descriptor is read until read() returns 0 once more, a held-back last
//    line without line feed is delivered as it is, and only then is the old
//    file closed and the new one read from its start. c) Lines a writer puts
//    into the old file after that final read are not seen: only a writer
//    that ignores the new file can cause this.
// 3. Truncation in place (logrotate "copytruncate"). a) IN_MODIFY arrives;
//    the re-check finds the size below the follower's offset. b) A held-back
//    partial line is delivered as it is and reading starts again at offset
//    0. c) If the writer refills the file beyond the old offset before the
//    re-check runs (the consumer was blocked on a full queue), the sizes no
//    longer show the truncation; step 8 catches it. d) Lines already in the
//    buffer were read before the truncation: they are delivered once, and
//    the new file is read from its start, so nothing is repeated. Lines
//    written between logrotate's copy and its truncate, and lines the
//    follower had not read yet when the file was emptied, are only in the
//    rotated copy: lost to logrotate itself, follower or not.
// 4. The name changes again between stat() and open(): device and inode are
//    taken from the opened descriptor (fstat), so the next re-check compares
//    against the file really open and catches the change.
// 5. The file (or its directory) is created between the first check and
//    the first poll(): the directory, or its deepest existing ancestor, is
//    watched before the first check, so the creation is queued as an event.
// 6. The directory is removed and created again while the old file is still
//    open. a) The open file pins the old directory, so its IN_DELETE_SELF
//    only comes once the file is closed, and the new directory is not
//    watched. b) When the name is missing, the re-check therefore compares
//    the directory at that name with the watched one (device, inode) and
//    moves the watch first.
// 7. A burst of events or IN_Q_OVERFLOW: one drain, one re-check; coalesced
//    or dropped events can delay a switch, never lose a line.
// 8. The file no longer holds what was read (truncated and refilled past the
//    offset, or rewritten in place). a) The follower keeps the first bytes
//    of the file and the bytes just before its offset. b) Before each read
//    at a non-zero offset it reads the first bytes again, then reads the
//    bytes before the offset together with the new data in one readv(), so
//    the data cannot come from another content than the one checked. c) A
//    difference, or a file now shorter than the offset, is a truncation:
//    the buffer is delivered as in 3b and the file is read from its start.
//    d) Checking the start as well as the offset catches a refill whose
//    lines have the same length and tail as the old ones; rsyslog's lines
//    start with a time to the microsecond, so a refill that matches both is
//    one that repeats the old bytes exactly, which no check can tell apart.
//    e) A truncation between the check of the first bytes and the readv()
//    is still caught by the bytes before the offset, which that readv()
//    reads from the new content (or finds missing).
// 9. The file is deleted, then its directory is removed and created again.
//    a) The deletion's event comes first; its re-check finds the directory
//    still in place, so the watch stays on it. b) The directory's removal
//    then sends nothing while the deleted file is still open (6a), and the
//    new directory and file are created where nothing is watched. c) So
//    while the path is missing the follower also looks again once a second,
//    and that re-check moves the watch (6b). Only a missing path costs these
//    wake-ups; a followed file that exists is watched by inotify alone.
// 10. A line longer than MaxLineBytes. a) Once the bytes at hand hold no
//    line feed and exceed the limit, the first MaxLineBytes stay in the
//    buffer and the rest is dropped; every later read is scanned for the
//    line feed and dropped up to it. b) The line feed ends the line: the
//    kept bytes are delivered once and the next line starts after the feed,
//    whole. c) A truncation or replacement before the feed delivers the
//    kept bytes as a held-back partial line (3b, 2b), cut and counted once.
// 11. Few wake-ups and system calls per line on a steady stream (step 1,
//    made cheaper). a) A read that returns fewer bytes than it asked for reached
//    the end of the file, so no second read is made to see it return 0;
//    the inotify queue is drained next, and only a non-empty drain sends
//    the follower back to the file. An append after that read has queued
//    its IN_MODIFY by then (or later, which wakes poll()): nothing is
//    missed. b) An append between the drain and the read is read at once
//    and its event costs one empty read later, never a lost line. c) One
//    read of the inotify queue that leaves room in the buffer took every
//    event queued. d) Once a read has brought lines, the follower, back at
//    the end of the file, sleeps for Gather before it looks at the queue
//    again, watching only the caller's descriptors: what a writer adds
//    meanwhile comes in one drain and one read, and a stream of lines costs
//    one wake-up per Gather, not one per line (a sparse stream, whose reads
//    brought less than SparseBytes since the last sleep, sleeps the longer
//    SparseGather: a line or two per wake-up is what costs the most a line
//    at low rates). Only a sleep that follows
//    lines is so bounded: the first line after a quiet spell is read as
//    soon as its event wakes poll(), an idle follower sleeps in poll()
//    alone, and a backlog is read without a pause.

namespace twk::services {

namespace {

constexpr uint32_t kDirMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr size_t kMaxWakeFds = 7;

constexpr auto PathError = &utils::SysError;

std::string ParentDir(const std::string& p) {
  if (p == "/" || p == ".") return p;
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool AnyReadable(std::span<const int> fds) {
  std::array<pollfd, kMaxWakeFds> p{};
  size_t n = 0;
  for (int fd : fds) {
    if (fd >= 0 && n < p.size()) p[n++] = {fd, POLLIN, 0};
  }
  if (n == 0) return false;
  int r = ::poll(p.data(), static_cast<nfds_t>(n), 0);
  return r > 0;
}

}  // namespace

Result<std::unique_ptr<Follower>> Follower::Start(std::string path, model::Counters& stats, Options opts) {
  if (path.empty()) return MakeError("follow: empty file path");
  if (path.back() == '/') return MakeError("follow " + path + ": not a file path");
  sync::UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return PathError("inotify_init1 for", path, errno);
  std::unique_ptr<Follower> f(new Follower(std::move(path), stats, std::move(opts), std::move(in)));
  f->ArmDirWatch();
  return f;
}

Result<std::unique_ptr<Follower>> Follower::Start(std::string path, model::Counters& stats, Options opts,
                                                  ResumeAt resume) {
  auto started = Start(std::move(path), stats, std::move(opts));
  if (!started) return started;
  std::unique_ptr<Follower> f = std::move(started).value();
  struct stat st {};
  if (!resume.File || ::fstat(resume.File.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return MakeError("follow " + f->path_ + ": the file to go on from is not a regular file");
  if (static_cast<uint64_t>(st.st_size) < resume.Offset)
    return MakeError("follow " + f->path_ + ": the file to go on from is shorter than its offset");
  f->file_ = std::move(resume.File);
  f->dev_ = st.st_dev;
  f->ino_ = st.st_ino;
  f->offset_ = static_cast<off_t>(resume.Offset);
  ++f->gen_;
  f->LoadPrints();
  f->stats_.Reading.Opened(static_cast<uint64_t>(f->ino_));
  f->stats_.Reading.Read(0, resume.Offset);
  std::string self = "/proc/self/fd/" + std::to_string(f->file_.get());
  f->file_wd_ = ::inotify_add_watch(f->inotify_.get(), self.c_str(), kFileMask);
  return f;
}

void Follower::LoadPrints() {
  print_len_ = static_cast<size_t>(std::min<off_t>(kPrint, offset_));
  // A short read leaves the prints unlike the file: the first read then
  // sees the file changed and starts it again.
  (void)utils::ReadAllAt(file_.get(), head_.data(), print_len_, 0);
  (void)utils::ReadAllAt(file_.get(), tail_.data(), print_len_, offset_ - static_cast<off_t>(print_len_));
  RestartMapping(end_, tail_.data(), print_len_);
}

void Follower::RestartMapping(size_t i, const char* before, size_t n) {
  contig_ = i;
  pre_len_ = std::min(n, kPrint);
  if (pre_len_ > 0) std::memcpy(pre_.data(), before + n - pre_len_, pre_len_);
}

void Follower::BytesBefore(size_t i, size_t n, char* out) const {
  const size_t in_buf = std::min(n, i >= contig_ ? i - contig_ : 0);
  const size_t from_pre = std::min(n - in_buf, pre_len_);
  std::memcpy(out, pre_.data() + pre_len_ - from_pre, from_pre);
  std::memcpy(out + from_pre, buf_.get() + i - in_buf, in_buf);
}

model::FilePosition Follower::MarkAt(size_t i) const {
  model::FilePosition p;
  p.Generation = gen_;
  p.Device = static_cast<uint64_t>(dev_);
  p.Inode = static_cast<uint64_t>(ino_);
  p.Offset = static_cast<uint64_t>(offset_) - (end_ - i);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kPrint, p.Offset));
  p.HeadLength = p.TailLength = static_cast<uint32_t>(n);
  // The head is the same for every position past its first kPrint bytes.
  if (n == kPrint && head_print_gen_ == gen_) {
    p.HeadFingerprint = head_print_;
  } else {
    p.HeadFingerprint = model::Fingerprint(std::string_view(head_.data(), n));
    if (n == kPrint) {
      head_print_ = p.HeadFingerprint;
      head_print_gen_ = gen_;
    }
  }
  std::array<char, kPrint> before;
  BytesBefore(i, n, before.data());
  p.TailFingerprint = model::Fingerprint(std::string_view(before.data(), n));
  return p;
}

model::FilePosition Follower::LineStart() const {
  switch (last_kind_) {
    case LineKind::kCut:
      return cut_start_;
    case LineKind::kPartial:
      return partial_start_;
    case LineKind::kWhole:
      break;
  }
  return MarkAt(last_start_);
}

model::FilePosition Follower::LineEnd() const {
  return last_kind_ == LineKind::kPartial ? partial_end_ : MarkAt(begin_);
}

model::FilePosition Follower::Handed() const {
  if (flush_partial_) return partial_start_;
  if (cutting_) return cut_start_;
  return MarkAt(begin_);
}

Follower::Follower(std::string path, model::Counters& stats, Options opts, sync::UniqueFd inotify)
    : path_(std::move(path)), opts_(std::move(opts)), stats_(stats), inotify_(std::move(inotify)) {
  size_t slash = path_.find_last_of('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    name_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
  opts_.ChunkSize = std::max<size_t>(opts_.ChunkSize, 2);
  opts_.MaxLineBytes = std::max<size_t>(opts_.MaxLineBytes, 1);
  cap_ = opts_.ChunkSize;
  buf_ = std::make_unique<char[]>(cap_);
}

Follower::~Follower() = default;

void Follower::Diag(const std::string& text) const {
  if (opts_.Diag) {
    opts_.Diag(text);
  } else {
    WriteStderrLine(text);
  }
}

void Follower::ArmDirWatch() {
  if (dir_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), dir_wd_);
  dir_wd_ = -1;
  dir_is_ancestor_ = false;
  int wd = ::inotify_add_watch(inotify_.get(), dir_.c_str(), kDirMask);
  if (wd >= 0) {
    dir_wd_ = wd;
    NoteDirIdentity();
    return;
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    Diag(PathError("watch", dir_, errno).Text());
    return;
  }
  // The directory does not exist yet: watch the deepest ancestor that does,
  // and climb down as the missing levels are created.
  std::string p = dir_;
  for (;;) {
    std::string up = ParentDir(p);
    if (up == p) break;
    p = up;
    wd = ::inotify_add_watch(inotify_.get(), p.c_str(), kAncestorMask);
    if (wd >= 0 || (errno != ENOENT && errno != ENOTDIR)) break;
  }
  if (wd < 0) {
    Diag(PathError("watch", p, errno).Text());
    return;
  }
  dir_wd_ = wd;
  dir_is_ancestor_ = true;
  // The directory may have appeared between the two attempts.
  int direct = ::inotify_add_watch(inotify_.get(), dir_.c_str(), kDirMask);
  if (direct >= 0) {
    ::inotify_rm_watch(inotify_.get(), dir_wd_);
    dir_wd_ = direct;
    dir_is_ancestor_ = false;
    NoteDirIdentity();
  }
}

void Follower::NoteDirIdentity() {
  struct stat ds {};
  if (::stat(dir_.c_str(), &ds) == 0) {
    dir_dev_ = ds.st_dev;
    dir_ino_ = ds.st_ino;
  }
}

void Follower::DropFileWatch() {
  if (file_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), file_wd_);
  file_wd_ = -1;
}

bool Follower::DrainEvents() {
  if (!inotify_) return false;
  alignas(inotify_event) char buf[64 * 1024];
  bool any = false;
  bool rearm = false;
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty
    }
    if (n == 0) break;
    any = true;
    const bool emptied = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        recheck_ = true;
        rearm = true;
        continue;
      }
      if (ev->wd == file_wd_) {
        if (ev->mask & IN_IGNORED) file_wd_ = -1;
        recheck_ = true;
      } else if (ev->wd == dir_wd_) {
        if (dir_is_ancestor_ || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
          if (ev->mask & IN_IGNORED) dir_wd_ = -1;
          rearm = true;
          recheck_ = true;
        } else if (ev->len > 0 && name_ == ev->name) {
          recheck_ = true;
        }
      }
    }
    // A read that left room for another event took the whole queue; an
    // event queued since makes the descriptor readable for the next poll().
    if (emptied) break;
  }
  if (rearm || dir_wd_ < 0) ArmDirWatch();
  return any;
}

ssize_t Follower::ReadChunk() {
  const size_t min_room = std::max<size_t>(1, opts_.ChunkSize / 2);
  if (begin_ == end_) {
    begin_ = end_ = scan_ = 0;
    RestartMapping(0, tail_.data(), print_len_);
    // A kept line longer than a chunk grew the buffer; give the memory back
    // once it is gone.
    if (cap_ > 4 * opts_.ChunkSize) {
      cap_ = opts_.ChunkSize;
      buf_ = std::make_unique<char[]>(cap_);
    }
  } else if (cap_ - end_ < min_room) {
    if (begin_ > 0) {
      if (begin_ >= contig_) {
        // The bytes before the new start of the buffer are about to go.
        std::array<char, kPrint> before;
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(kPrint, static_cast<uint64_t>(offset_) - (end_ - begin_)));
        BytesBefore(begin_, n, before.data());
        RestartMapping(0, before.data(), n);
      } else {
        contig_ -= begin_;
      }
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= std::min(scan_, begin_);
      begin_ = 0;
    }
    if (cap_ - end_ < min_room) {
      size_t ncap = cap_ * 2;
      auto nbuf = std::make_unique<char[]>(ncap);
      std::memcpy(nbuf.get(), buf_.get(), end_);
      buf_ = std::move(nbuf);
      cap_ = ncap;
    }
  }
  if (offset_ > static_cast<off_t>(kPrint) && !HeadUnchanged()) return kRewritten;
  for (;;) {
    // The bytes before the offset come in the same call as the new data.
    // The descriptor's own position is kept at the offset (seek, then
    // readv rather than preadv): tools that look at /proc/PID/fdinfo see
    // how far the follower has read.
    std::array<char, kPrint> before;
    iovec iov[2] = {{before.data(), print_len_}, {buf_.get() + end_, cap_ - end_}};
    if (::lseek(file_.get(), offset_ - static_cast<off_t>(print_len_), SEEK_SET) < 0) return -errno;
    ssize_t n = ::readv(file_.get(), iov, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) < print_len_ || std::memcmp(before.data(), tail_.data(), print_len_) != 0)
      return kRewritten;
    n -= static_cast<ssize_t>(print_len_);
    // Fewer bytes than asked for: the read reached the end of the file.
    at_end_ = static_cast<size_t>(n) < cap_ - end_;
    Remember(buf_.get() + end_, static_cast<size_t>(n));
    end_ += static_cast<size_t>(n);
    offset_ += n;
    stats_.Reading.Read(static_cast<uint64_t>(n), static_cast<uint64_t>(offset_));
    return n;
  }
}

bool Follower::HeadUnchanged() const {
  std::array<char, kPrint> now;
  for (;;) {
    ssize_t n = ::pread(file_.get(), now.data(), print_len_, 0);
    if (n < 0 && errno == EINTR) continue;
    // A read error is left to the read that follows, which reports it.
    if (n < 0) return true;
    return static_cast<size_t>(n) == print_len_ && std::memcmp(now.data(), head_.data(), print_len_) == 0;
  }
}

void Follower::Remember(const char* data, size_t n) {
  if (print_len_ < kPrint) {
    // Still within the first kPrint bytes: the head grows with the tail.
    const size_t add = std::min(n, kPrint - print_len_);
    std::memcpy(head_.data() + print_len_, data, add);
  }
  if (n >= kPrint) {
    std::memcpy(tail_.data(), data + n - kPrint, kPrint);
    print_len_ = kPrint;
    return;
  }
  const size_t keep = std::min(print_len_, kPrint - n);
  std::memmove(tail_.data(), tail_.data() + print_len_ - keep, keep);
  std::memcpy(tail_.data() + keep, data, n);
  print_len_ = keep + n;
}

void Follower::ReadFromStart(const std::string& why) {
  HoldPartialForFlush();
  Diag(path_ + " " + why + "; reading it from the start");
  // Reads seek for themselves; this only keeps the position shown in
  // /proc/PID/fdinfo true while nothing is read.
  if (file_) (void)::lseek(file_.get(), 0, SEEK_SET);
  offset_ = 0;
  print_len_ = 0;
  at_end_ = false;
  ++gen_;
  RestartMapping(end_, nullptr, 0);
  stats_.Reading.ReadFromStart();
}

void Follower::CountCut() { stats_.Reading.LinesCut.Add(); }

void Follower::HoldPartialForFlush() {
  flush_partial_ = begin_ < end_;
  if (!flush_partial_) return;
  // Taken now: once the file is read again from its start, or another file
  // is opened, the buffer no longer maps to the file this line came from.
  partial_start_ = cutting_ ? cut_start_ : MarkAt(begin_);
  partial_end_ = MarkAt(end_);
}

Follower::Check Follower::Fail(Error e) {
  failed_ = true;
  failure_ = std::move(e);
  if (failure_reported_) return Check::kFailedAgain;
  failure_reported_ = true;
  return Check::kFailedNew;
}

Follower::Check Follower::OpenByName() {
  sync::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      if (!waiting_reported_) Diag("waiting for " + path_ + " to appear");
      waiting_reported_ = true;
      return Check::kNothing;
    }
    return Fail(PathError("open", path_, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return Fail(MakeError("follow " + path_ + ": not a regular file"));

  DropFileWatch();
  file_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  print_len_ = 0;
  at_end_ = false;
  ++gen_;
  RestartMapping(end_, nullptr, 0);
  stats_.Reading.Opened(static_cast<uint64_t>(ino_));
  // Watch the inode really opened, not whatever the name points to by now.
  std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  file_wd_ = ::inotify_add_watch(inotify_.get(), self.c_str(), kFileMask);
  if (file_wd_ < 0) file_wd_ = ::inotify_add_watch(inotify_.get(), path_.c_str(), kFileMask);
  if (waiting_reported_) Diag("following " + path_);
  waiting_reported_ = false;
  failed_ = false;
  failure_ = Error{};
  failure_reported_ = false;
  return Check::kChanged;
}

bool Follower::DirWatchStale() const {
  if (dir_wd_ < 0 || dir_is_ancestor_) return false;
  struct stat ds {};
  return ::stat(dir_.c_str(), &ds) != 0 || ds.st_dev != dir_dev_ || ds.st_ino != dir_ino_;
}

Follower::Check Follower::Recheck() {
  struct stat st {};
  int rc = ::stat(path_.c_str(), &st);
  if (rc != 0 && (errno == ENOENT || errno == ENOTDIR) && DirWatchStale()) {
    // The watched directory was removed, but the open file still pins it, so
    // its IN_DELETE_SELF will not come while the file is open: move the
    // watch to the directory now at that name (or its ancestor) first.
    ArmDirWatch();
    rc = ::stat(path_.c_str(), &st);
  }
  if (rc != 0) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return Fail(PathError("stat", path_, err));
    if (!file_) {
      if (!waiting_reported_) Diag("waiting for " + path_ + " to appear");
      waiting_reported_ = true;
    } else if (!waiting_reported_) {
      // Writers that still hold the old file may append to it: keep reading
      // it until another file takes the name.
      Diag(path_ + " was moved or deleted; reading the open file until a new one appears");
      waiting_reported_ = true;
    }
    return Check::kNothing;
  }
  if (!file_) return OpenByName();

  if (st.st_dev != dev_ || st.st_ino != ino_) {
    ssize_t r = ReadChunk();
    // The old file emptied as well: nothing more to take from it.
    if (r == kRewritten) r = 0;
    if (r < 0) return Fail(PathError("read", path_, static_cast<int>(-r)));
    if (r > 0) {
      recheck_ = true;  // switch once the old file is read to its end
      return Check::kChanged;
    }
    HoldPartialForFlush();
    Diag(path_ + " was replaced; re-opening it and reading it from the start");
    stats_.Reading.Replacements.Add();
    DropFileWatch();
    file_.reset();
    waiting_reported_ = false;
    Check c = OpenByName();
    return c == Check::kNothing ? Check::kChanged : c;
  }
  if (st.st_size < offset_) {
    ReadFromStart("was truncated");
    return Check::kChanged;
  }
  return Check::kNothing;
}

Follower::Next Follower::Wait(std::string_view& line, std::span<const int> wake_fds) {
  for (;;) {
    if (begin_ < end_) {
      if (scan_ < begin_) scan_ = begin_;
      const char* base = buf_.get();
      const void* nl = std::memchr(base + scan_, '\n', end_ - scan_);
      if (nl) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        // A line cut while it was read has its kept bytes at begin_ and the
        // line feed further on, past the bytes dropped in between.
        const bool cut = cutting_ || at - begin_ > opts_.MaxLineBytes;
        line = std::string_view(base + begin_, cut ? opts_.MaxLineBytes : at - begin_);
        last_kind_ = cutting_ ? LineKind::kCut : LineKind::kWhole;
        last_start_ = begin_;
        begin_ = scan_ = at + 1;
        cutting_ = false;
        if (cut) CountCut();
        return Next::kLine;
      }
      scan_ = end_;
      if (!cutting_ && end_ - begin_ > opts_.MaxLineBytes) {
        cutting_ = true;
        // A held-back line of a file read again from its start no longer
        // maps to the buffer: its start was taken before the switch.
        cut_start_ = flush_partial_ ? partial_start_ : MarkAt(begin_);
      }
      if (cutting_) {
        // Only the kept bytes stay; the next read lands right after them,
        // and the bytes of the file before it are the last ones read.
        end_ = scan_ = begin_ + opts_.MaxLineBytes;
        RestartMapping(end_, tail_.data(), print_len_);
      }
      if (flush_partial_) {
        last_kind_ = LineKind::kPartial;
        line = std::string_view(base + begin_, end_ - begin_);
        begin_ = end_;
        flush_partial_ = false;
        if (cutting_) CountCut();
        cutting_ = false;
        return Next::kLine;
      }
    }
    flush_partial_ = false;
    if (opts_.OnDrained) opts_.OnDrained();

    // A read that came short found the end of the file: only a change
    // notice (or a re-check) sends the follower back to it (step 11).
    if (file_ && !failed_ && !at_end_) {
      // Between chunks of a long catch-up the caller's descriptors get a
      // look; right after a poll() that watched them they need none.
      if (!wake_fds_seen_ && AnyReadable(wake_fds)) return Next::kWoken;
      wake_fds_seen_ = false;
      ssize_t r = ReadChunk();
      if (r == kRewritten) {
        ReadFromStart("no longer holds the lines already read (truncated or rewritten)");
        continue;
      }
      if (r > 0) {
        if (failure_) {
          failure_ = Error{};
          failure_reported_ = false;
        }
        gather_due_ = opts_.Gather.count() > 0;
        gathered_bytes_ += static_cast<uint64_t>(r);
        continue;
      }
      if (r == 0) at_end_ = true;
      if (r < 0 && Fail(PathError("read", path_, static_cast<int>(-r))) == Check::kFailedNew) return Next::kFailed;
    }

    bool events = DrainEvents();
    if (events) at_end_ = false;
    if (events && failed_) {
      // Something changed: worth another attempt.
      failed_ = false;
      recheck_ = true;
    }
    if (recheck_) {
      recheck_ = false;
      Check c = Recheck();
      if (c == Check::kFailedNew) return Next::kFailed;
      if (c == Check::kChanged) {
        at_end_ = false;
        continue;
      }
    }
    if (events) continue;

    std::array<pollfd, kMaxWakeFds + 1> p{};
    size_t n = 0;
    p[n++] = {inotify_.get(), POLLIN, 0};
    for (int fd : wake_fds) {
      if (fd >= 0 && n < p.size()) p[n++] = {fd, POLLIN, 0};
    }
    if (gather_due_) {
      // Lines came since the last sleep: a writer is at work. Let it add
      // more before the next read (step 11d), watching only the caller's
      // descriptors, then look at the queue again.
      gather_due_ = false;
      const bool sparse = gathered_bytes_ < opts_.SparseBytes && opts_.SparseGather > opts_.Gather;
      gathered_bytes_ = 0;
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(sparse ? opts_.SparseGather : opts_.Gather).count();
      const timespec gather{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int g = ::ppoll(p.data() + 1, static_cast<nfds_t>(n - 1), &gather, nullptr);
      if (g > 0) return Next::kWoken;
      wake_fds_seen_ = true;
      continue;
    }
    // While the path is missing, a look every second backs up inotify: see
    // step 9 above.
    const int timeout_ms = waiting_reported_ ? static_cast<int>(kMissingPathRecheck.count()) : -1;
    int r = ::poll(p.data(), static_cast<nfds_t>(n), timeout_ms);
    if (r == 0) {
      recheck_ = true;
      at_end_ = false;
      continue;
    }
    if (r < 0 && errno != EINTR) {
      if (Fail(MakeError(std::string("poll: ") + std::strerror(errno))) == Check::kFailedNew) return Next::kFailed;
      return Next::kWoken;  // nothing left to wait on safely; let the caller decide
    }
    for (size_t i = 1; i < n; ++i) {
      if (p[i].revents) return Next::kWoken;
    }
    wake_fds_seen_ = true;
  }
}

Error Follower::Stop() {
  DropFileWatch();
  file_.reset();
  if (dir_wd_ >= 0 && inotify_) ::inotify_rm_watch(inotify_.get(), dir_wd_);
  dir_wd_ = -1;
  inotify_.reset();
  return failure_;
}

}  // namespace twk::services
