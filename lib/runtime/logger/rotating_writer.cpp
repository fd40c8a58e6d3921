#include "lib/runtime/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "lib/runtime/sync/thread_name.h"
#include "lib/utils/fileio.h"

namespace twk::logger {

namespace {

// "permission denied": the lower-case form the error texts carry.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string OpError(std::string_view op, std::string_view path, int e) {
  std::string s(op);
  s.push_back(' ');
  s.append(path).append(": ").append(ErrnoText(e));
  return s;
}

struct NameParts {
  std::string dir;     // with a trailing slash, or empty
  std::string prefix;  // stem and hyphen
  std::string ext;     // from the last dot of the base name, or empty
};

NameParts Split(std::string_view file_name) {
  NameParts p;
  auto slash = file_name.rfind('/');
  std::string_view base = file_name;
  if (slash != std::string_view::npos) {
    p.dir = std::string(file_name.substr(0, slash + 1));
    base = file_name.substr(slash + 1);
  }
  auto dot = base.rfind('.');
  std::string_view stem = base;
  if (dot != std::string_view::npos) {
    p.ext = std::string(base.substr(dot));
    stem = base.substr(0, dot);
  }
  p.prefix = std::string(stem) + "-";
  return p;
}

std::string DirOf(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(file_name.substr(0, slash + 1));
}

std::string BaseOf(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  return std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
}

constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

void AppendStamp(std::string& out, const utils::Time& t) {
  utils::AppendDateTime(out, utils::ToCivil(t.UTC()), '-', 'T', '-');
  out.push_back('.');
  utils::AppendPadded(out, t.nsec / 1000000, 3);
}

// Milliseconds since the epoch of a stamp in the exact backup form, or false.
bool ParseStamp(std::string_view s, int64_t& ms) {
  if (s.size() != kStampLen) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  const int64_t days = utils::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  ms = ((days * 86400 + h * 3600 + mi * 60 + se) * 1000) + num(20, 3);
  return true;
}

// Creates the missing directories of `dir` with permissions 0755.
bool MakeDirs(const std::string& dir, int& err) {
  if (dir.empty()) return true;
  std::string cur;
  size_t i = 0;
  while (i < dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;  // the root
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      err = errno;
      return false;
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  return true;
}

// Flags for opening a name in the log's directory: a symbolic link in its
// place fails (ELOOP), a fifo does not block the open, and nothing becomes
// our controlling terminal.
constexpr int kNoSurprises = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Why what `st` describes (never followed) is not a regular file of ours, or
// empty. Ours: a regular file with one link, owned by us or by the
// directory's owner (who could replace it anyway), or by `also` (the owner
// of the log file we opened, whose backups carry it).
std::string NotOurs(const struct stat& st, uid_t dir_owner, int64_t also) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  if (st.st_uid != ::geteuid() && st.st_uid != dir_owner && static_cast<int64_t>(st.st_uid) != also) {
    return "a file owned by uid " + std::to_string(st.st_uid);
  }
  return {};
}

std::string Refusal(std::string_view path, std::string_view why) {
  std::string s(path);
  s.append(": ").append(why).append(", not a regular file of ours; left as it is");
  return s;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` only while it is still the file `ours` describes: the
// directory may have changed since.
void UnlinkIfSame(int dirfd, const std::string& name, const struct stat& ours) {
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, ours)) {
    ::unlinkat(dirfd, name.c_str(), 0);
  }
}

// Makes `name` in the directory exclusively; O_EXCL with O_NOFOLLOW fails on
// anything already there, a dangling link included.
int CreateExclusive(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | kNoSurprises, 0600);
}

// Gives a file the writer has just created the mode and owner it should
// have; umask plays no part. The mode first, while the file is still ours:
// a confined plugin may give a file away (CAP_CHOWN) without the right to
// change the mode of another user's file (CAP_FOWNER). A change of owner
// clears only the set-user and set-group bits, which `mode` never holds.
void TakeOver(int fd, mode_t mode, const struct stat* owner_of) {
  ::fchmod(fd, mode & 0777);
  if (owner_of != nullptr) {
    // Best effort, as for any process that is not the file's owner.
    [[maybe_unused]] int rc = ::fchown(fd, owner_of->st_uid, owner_of->st_gid);
  }
}

using Notices = std::vector<RotatingFileWriter::Options::Notice>;

// A backup is compressed a piece at a time, each piece a gzip member of its
// own: a gzip file is a series of members, and gzip -d, zcat and zlib read
// them as one stream. The compressor works on whole buffers, which is what
// makes it fast; pieces keep its memory small however large a backup is
// (tens of megabytes with the usual settings). A piece of 256 KiB
// compresses about as fast as a whole megabyte, to a copy 3% larger on the
// log of a steady stream.
constexpr size_t kPiece = 256 * 1024;

// The level: the fastest. A plugin that logs every report at info level
// rotates a busy log several times a minute, and a backup is read far less
// often than it is written. On the log of a steady stream the fastest level
// of this compressor takes about two thirds of the time of zlib's fastest
// and makes a copy a tenth smaller (17.6x smaller than the log, zlib 16x).
constexpr int kLevel = 1;

// The piece read and its compressed form, mapped for one backup and
// unmapped after it, so that the clean-up task holds no memory between
// rotations.
class Scratch {
 public:
  explicit Scratch(size_t out_size) : out_size_(out_size) {
    void* p = ::mmap(nullptr, kPiece + out_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) base_ = static_cast<char*>(p);
  }
  ~Scratch() {
    if (base_ != nullptr) ::munmap(base_, kPiece + out_size_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  explicit operator bool() const { return base_ != nullptr; }
  char* in() const { return base_; }
  char* out() const { return base_ + kPiece; }
  size_t out_size() const { return out_size_; }

 private:
  const size_t out_size_;
  char* base_ = nullptr;
};

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Reads up to `n` bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadUpTo(int fd, char* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Writes the gzip form of what `in` holds from its current offset to `out`.
bool CompressInto(int in, int out) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> c(libdeflate_alloc_compressor(kLevel));
  if (!c) return false;
  Scratch buf(libdeflate_gzip_compress_bound(c.get(), kPiece));
  if (!buf) return false;
  bool first = true;
  for (;;) {
    const ssize_t n = ReadUpTo(in, buf.in(), kPiece);
    if (n < 0) return false;
    // An empty backup still becomes one (empty) member: an empty file is
    // not a gzip file.
    if (n == 0 && !first) return true;
    first = false;
    const size_t m = libdeflate_gzip_compress(c.get(), buf.in(), static_cast<size_t>(n), buf.out(), buf.out_size());
    if (m == 0) return false;
    if (utils::WriteAllOrErrno(out, std::string_view(buf.out(), m)) != 0) return false;
    if (static_cast<size_t>(n) < kPiece) return true;
  }
}

// The name a backup's compressed copy is written under until it is whole:
// hidden, and never taken for a backup or its copy.
std::string PartName(const std::string& gz) { return "." + gz + ".part"; }
constexpr std::string_view kPartSuffix = ".part";

// Gives the whole copy `part` its name `gz`, never replacing a file there.
int Publish(int dirfd, const std::string& part, const std::string& gz) {
  if (::renameat2(dirfd, part.c_str(), dirfd, gz.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: the name was free a moment ago.
  struct stat taken;
  if (::fstatat(dirfd, gz.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dirfd, part.c_str(), dirfd, gz.c_str()) == 0 ? 0 : errno;
}

// Compresses the backup `src` into `src.gz` with the backup's mode and
// owner; removes the backup only when the compressed copy is complete. The
// copy is written under a hidden name and renamed once whole, so that a
// plugin killed half-way leaves no half copy under the name operators read.
bool CompressFile(int dirfd, const std::string& dir, const std::string& src, uid_t dir_owner, int64_t live_uid,
                  Notices& notices) {
  const std::string dst = src + ".gz";
  const std::string part = PartName(dst);
  sync::UniqueFd in(::openat(dirfd, src.c_str(), O_RDONLY | kNoSurprises));
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  if (std::string why = NotOurs(st, dir_owner, live_uid); !why.empty()) {
    notices.push_back({Refusal(dir + src, why), false, SourceLocation::current()});
    return false;
  }
  struct stat old;
  if (::fstatat(dirfd, dst.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // Our own copy beside its backup (left by an earlier pass that did not
    // finish) is redone; anything else stays.
    if (std::string why = NotOurs(old, dir_owner, live_uid); !why.empty()) {
      notices.push_back(
          {Refusal(dir + dst, why) + ", and " + dir + src + " stays uncompressed", false, SourceLocation::current()});
      return false;
    }
    UnlinkIfSame(dirfd, dst, old);
  }
  sync::UniqueFd out(CreateExclusive(dirfd, part));
  if (!out) {
    // The pass started by removing our own leftovers: what is there now is not ours to remove.
    if (errno == EEXIST && ::fstatat(dirfd, part.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::string why = NotOurs(old, dir_owner, live_uid); !why.empty()) {
        notices.push_back({Refusal(dir + part, why) + ", and " + dir + src + " stays uncompressed", false,
                           SourceLocation::current()});
      }
    }
    return false;
  }
  struct stat made;
  if (::fstat(out.get(), &made) != 0) return false;  // the next pass removes it
  TakeOver(out.get(), st.st_mode & 0777, &st);
  const bool ok = CompressInto(in.get(), out.get()) && out.reset() == 0 && Publish(dirfd, part, dst) == 0;
  if (!ok) {
    UnlinkIfSame(dirfd, part, made);
    return false;
  }
  UnlinkIfSame(dirfd, src, st);
  return true;
}

void TellStderr(std::string_view text) {
  std::string msg;
  utils::AppendRFC3339Nano(msg, utils::Now());
  msg.append(" log file: ").append(text).push_back('\n');
  [[maybe_unused]] auto n = ::write(2, msg.data(), msg.size());
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options opts)
    : opts_(std::move(opts)), dir_(DirOf(opts_.FileName)), base_(BaseOf(opts_.FileName)) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
  Close();
}

std::string RotatingFileWriter::BackupName(std::string_view file_name, const utils::Time& t) {
  NameParts p = Split(file_name);
  std::string out = p.dir + p.prefix;
  AppendStamp(out, t);
  out.append(p.ext);
  return out;
}

::twk::Error RotatingFileWriter::WriteRecord(std::string_view bytes) {
  ::twk::Error result;
  Notices notices;
  {
    std::lock_guard lk(mu_);
    result = writeLocked(bytes);
    notices.swap(pending_);
  }
  // Told without the lock: the receiver may log through this writer.
  for (auto& n : notices) notify(std::move(n));
  return result;
}

::twk::Error RotatingFileWriter::writeLocked(std::string_view bytes) {
  const auto len = static_cast<int64_t>(bytes.size());
  if (len > opts_.MaxSizeBytes) {
    return MakeError("write length " + std::to_string(len) + " exceeds maximum file size " +
                     std::to_string(opts_.MaxSizeBytes));
  }
  if (!fd_) {
    RETURN_IF_ERROR(openExistingOrNew(bytes.size()));
  } else if (size_ + len > opts_.MaxSizeBytes) {
    RETURN_IF_ERROR(rotate());
  }
  const int err = utils::WriteAllOrErrno(fd_.get(), bytes);
  const bool ok = err == 0;
  // The file grows by what reached it, even on a short write.
  struct stat st;
  if (ok) {
    size_ += len;
  } else if (::fstat(fd_.get(), &st) == 0) {
    size_ = st.st_size;
  }
  if (!ok) return MakeError(OpError("write", opts_.FileName, err));
  return {};
}

int RotatingFileWriter::Close() {
  std::lock_guard lk(mu_);
  size_ = 0;
  live_uid_.store(-1);
  return fd_.reset();
}

void RotatingFileWriter::notify(Options::Notice n) {
  if (opts_.OnNotice) {
    opts_.OnNotice(n);
  } else {
    TellStderr(n.text);
  }
}

::twk::Error RotatingFileWriter::openDir(Dir& d, bool make) {
  const NameParts parts = Split(opts_.FileName);
  int err = 0;
  if (make && !MakeDirs(parts.dir, err)) {
    return MakeError("can't make directories for new logfile: " + OpError("mkdir", parts.dir, err));
  }
  d.fd.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!d.fd || ::fstat(d.fd.get(), &st) != 0) {
    return MakeError("can't open new logfile: " + OpError("open", dir_, errno));
  }
  d.owner = st.st_uid;
  return {};
}

// The name of the log file is taken by something that is not ours: no record
// can be written until it is gone. Told once per refusal, not per record.
::twk::Error RotatingFileWriter::refuseLive(std::string why) {
  std::string text = Refusal(opts_.FileName, why);
  if (text != refused_live_) {
    refused_live_ = text;
    pending_.push_back({text, true, SourceLocation::current()});
  }
  return MakeError("can't open new logfile: " + text);
}

::twk::Error RotatingFileWriter::openExistingOrNew(size_t write_len) {
  requestCleanup();
  Dir d;
  RETURN_IF_ERROR(openDir(d, true));
  sync::UniqueFd fd(::openat(d.fd.get(), base_.c_str(), O_WRONLY | O_APPEND | kNoSurprises));
  struct stat st;
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return createLive(d, 0600, nullptr);
    if (::fstatat(d.fd.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return createLive(d, 0600, nullptr);
      return MakeError("error getting log file info: " + OpError("stat", opts_.FileName, errno));
    }
    if (std::string why = NotOurs(st, d.owner, -1); !why.empty()) return refuseLive(why);
    return MakeError("can't open new logfile: " + OpError("open", opts_.FileName, err));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return MakeError("error getting log file info: " + OpError("stat", opts_.FileName, errno));
  }
  if (std::string why = NotOurs(st, d.owner, -1); !why.empty()) return refuseLive(why);
  ::fcntl(fd.get(), F_SETFL, O_APPEND);  // a regular file: blocking writes, as ever
  refused_live_.clear();
  fd_ = std::move(fd);
  size_ = st.st_size;
  live_uid_.store(st.st_uid);
  if (st.st_size + static_cast<int64_t>(write_len) >= opts_.MaxSizeBytes) return rotate();
  return {};
}

// Makes the log file anew in `d`, with `mode` and, when given, the owner of
// the file it replaces.
::twk::Error RotatingFileWriter::createLive(const Dir& d, mode_t mode, const struct stat* owner_of) {
  sync::UniqueFd fd(CreateExclusive(d.fd.get(), base_));
  if (!fd) {
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::fstatat(d.fd.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A file of ours made under the name meanwhile (another writer of the
      // same file) is opened as found by the next record.
      if (std::string why = NotOurs(st, d.owner, -1); !why.empty()) return refuseLive(why);
    }
    return MakeError("can't open new logfile: " + OpError("open", opts_.FileName, err));
  }
  TakeOver(fd.get(), mode, owner_of);
  struct stat st;
  refused_live_.clear();
  live_uid_.store(::fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_uid) : -1);
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

::twk::Error RotatingFileWriter::rotate() {
  struct stat ours;
  const bool known = ::fstat(fd_.get(), &ours) == 0;
  fd_.reset();
  size_ = 0;
  live_uid_.store(-1);
  Dir d;
  RETURN_IF_ERROR(openDir(d, true));
  if (!known) return MakeError("error getting log file info: " + OpError("stat", opts_.FileName, errno));
  struct stat there;
  if (::fstatat(d.fd.get(), base_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only the file we wrote is renamed to a backup; whatever took its name since is left alone.
    if (!SameFile(there, ours)) {
      if (std::string why = NotOurs(there, d.owner, -1); !why.empty()) return refuseLive(why);
      return MakeError("can't rename log file: " + opts_.FileName + ": replaced by another file");
    }
    // Two rotations within one millisecond would give the same backup name:
    // step forward. The rename never replaces a name, so a backup (or
    // anything planted under a backup's name) is never lost to it.
    utils::Time t = opts_.Clock();
    int err = EEXIST;
    for (int i = 0; i <= 1000 && err == EEXIST; ++i, t = t.AddNanos(1000000)) {
      const std::string backup = BackupName(base_, t);
      struct stat taken;
      if (i < 1000 && ::fstatat(d.fd.get(), (backup + ".gz").c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      err = ::renameat2(d.fd.get(), base_.c_str(), d.fd.get(), backup.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (err == EINVAL) {  // a file system without RENAME_NOREPLACE
        err = ::fstatat(d.fd.get(), backup.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : 0;
        if (err == 0 && ::renameat(d.fd.get(), base_.c_str(), d.fd.get(), backup.c_str()) != 0) err = errno;
      }
    }
    if (err != 0) return MakeError("can't rename log file: " + OpError("rename", opts_.FileName, err));
  }
  RETURN_IF_ERROR(createLive(d, ours.st_mode & 0777, &ours));
  requestCleanup();
  return {};
}

void RotatingFileWriter::requestCleanup() {
  std::lock_guard lk(cleanup_mu_);
  cleanup_pending_ = true;  // a request while one is pending merges with it
  if (!cleanup_.joinable()) {
    cleanup_ = std::jthread([this](std::stop_token st) {
      sync::NameThisThread("twk-log-clean");
      std::unique_lock l(cleanup_mu_);
      while (cleanup_cv_.wait(l, st, [this] { return cleanup_pending_; })) {
        cleanup_pending_ = false;
        l.unlock();
        cleanupPass();
        l.lock();
      }
    });
  } else {
    cleanup_cv_.notify_one();
  }
}

void RotatingFileWriter::cleanupPass() {
  const NameParts parts = Split(opts_.FileName);
  Dir d;
  if (openDir(d, false)) return;
  const int dirfd = d.fd.get();
  const int64_t live_uid = live_uid_.load();
  Notices notices;
  struct Backup {
    std::string name;  // in the directory
    int64_t ms;
    bool gz;
  };
  std::vector<Backup> backups;
  // The time stamp of a backup's name (without ".gz"), or false.
  auto stamp_of = [&parts](std::string_view core, int64_t& ms) {
    if (core.size() != parts.prefix.size() + kStampLen + parts.ext.size()) return false;
    if (core.substr(0, parts.prefix.size()) != parts.prefix) return false;
    if (core.substr(core.size() - parts.ext.size()) != parts.ext) return false;
    return ParseStamp(core.substr(parts.prefix.size(), kStampLen), ms);
  };
  {
    DIR* dir = ::fdopendir(::dup(dirfd));  // owns the duplicate
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      int64_t ms;
      struct stat st;
      // A compressed copy left half-written under its hidden name by a
      // killed plugin: removed. (Passes of one writer run one at a time; a
      // copy that another writer of the same log is making loses its name
      // and is made again by a later pass.) What is not ours stays.
      if (n.size() > 1 + 3 + kPartSuffix.size() && n[0] == '.' && n.ends_with(kPartSuffix) &&
          n.substr(0, n.size() - kPartSuffix.size()).ends_with(".gz") &&
          stamp_of(n.substr(1, n.size() - 1 - 3 - kPartSuffix.size()), ms)) {
        const std::string name(n);
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && NotOurs(st, d.owner, live_uid).empty()) {
          UnlinkIfSame(dirfd, name, st);
        }
        continue;
      }
      bool gz = false;
      std::string_view core = n;
      if (core.size() > 3 && core.substr(core.size() - 3) == ".gz") {
        core.remove_suffix(3);
        gz = true;
      }
      if (!stamp_of(core, ms)) continue;
      std::string name(n);
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      // Not counted, aged or compressed: a planted name is nobody's backup.
      if (std::string why = NotOurs(st, d.owner, live_uid); !why.empty()) {
        notices.push_back({Refusal(parts.dir + name, why), false, SourceLocation::current()});
        continue;
      }
      backups.push_back({std::move(name), ms, gz});
    }
    ::closedir(dir);
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.ms > b.ms; });

  std::vector<Backup> kept;
  if (opts_.MaxBackups > 0) {
    std::set<std::string> names;  // a backup and its compressed twin are one name
    for (const Backup& b : backups) {
      std::string key = b.gz ? b.name.substr(0, b.name.size() - 3) : b.name;
      names.insert(key);
      if (static_cast<int>(names.size()) > opts_.MaxBackups) {
        ::unlinkat(dirfd, b.name.c_str(), 0);
      } else {
        kept.push_back(b);
      }
    }
  } else {
    kept = backups;
  }
  if (opts_.MaxAgeDays > 0) {
    const utils::Time now = opts_.Clock();
    const int64_t cutoff = now.sec * 1000 + now.nsec / 1000000 - int64_t{opts_.MaxAgeDays} * 86400 * 1000;
    std::vector<Backup> young;
    for (const Backup& b : kept) {
      if (b.ms < cutoff) {
        ::unlinkat(dirfd, b.name.c_str(), 0);
      } else {
        young.push_back(b);
      }
    }
    kept = std::move(young);
  }
  if (opts_.Compress) {
    for (const Backup& b : kept) {
      if (!b.gz) CompressFile(dirfd, parts.dir, b.name, d.owner, live_uid, notices);
    }
  }
  for (auto& n : notices) notify(std::move(n));
}

}  // namespace twk::logger
