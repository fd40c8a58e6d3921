#include "lib/runtime/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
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

// Compresses `src` into `src.gz` with the source's mode and owner; removes
// the source only when the compressed copy is complete.
bool CompressFile(const std::string& src) {
  const std::string dst = src + ".gz";
  sync::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (out < 0) return false;
  ::fchmod(out, mode);
  [[maybe_unused]] int rc = ::fchown(out, st.st_uid, st.st_gid);
  gzFile gz = ::gzdopen(out, "wb");  // owns `out` from here on
  if (gz == nullptr) {
    ::close(out);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (::gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options opts) : opts_(std::move(opts)) {}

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
  std::lock_guard lk(mu_);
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
  return fd_.reset();
}

::twk::Error RotatingFileWriter::openExistingOrNew(size_t write_len) {
  requestCleanup();
  struct stat st;
  if (::stat(opts_.FileName.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return MakeError("error getting log file info: " + OpError("stat", opts_.FileName, errno));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= opts_.MaxSizeBytes) return rotate();
  sync::UniqueFd fd(::open(opts_.FileName.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC));
  if (!fd) return openNew();
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

::twk::Error RotatingFileWriter::openNew() {
  const NameParts parts = Split(opts_.FileName);
  int err = 0;
  if (!MakeDirs(parts.dir, err)) {
    return MakeError("can't make directories for new logfile: " + OpError("mkdir", parts.dir, err));
  }
  mode_t mode = 0600;
  bool keep_owner = false;
  struct stat st;
  if (::stat(opts_.FileName.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_owner = true;
    // Two rotations within one millisecond would give the same backup name
    // and the second rename would destroy the first backup: step forward.
    utils::Time t = utils::Now();
    std::string backup = BackupName(opts_.FileName, t);
    for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + ".gz")); ++i) {
      t = t.AddNanos(1000000);
      backup = BackupName(opts_.FileName, t);
    }
    if (::rename(opts_.FileName.c_str(), backup.c_str()) != 0) {
      return MakeError("can't rename log file: " + OpError("rename", opts_.FileName, errno));
    }
  }
  sync::UniqueFd fd(::open(opts_.FileName.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return MakeError("can't open new logfile: " + OpError("open", opts_.FileName, errno));
  ::fchmod(fd.get(), mode);
  // Best effort, as for any process that is not the file's owner.
  if (keep_owner) {
    [[maybe_unused]] int rc = ::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

::twk::Error RotatingFileWriter::rotate() {
  fd_.reset();
  size_ = 0;
  RETURN_IF_ERROR(openNew());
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
  const std::string dir = parts.dir.empty() ? std::string(".") : parts.dir;
  struct Backup {
    std::string name;
    int64_t ms;
    bool gz;
  };
  std::vector<Backup> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      bool gz = false;
      std::string_view core = n;
      if (core.size() > 3 && core.substr(core.size() - 3) == ".gz") {
        core.remove_suffix(3);
        gz = true;
      }
      if (core.size() != parts.prefix.size() + kStampLen + parts.ext.size()) continue;
      if (core.substr(0, parts.prefix.size()) != parts.prefix) continue;
      if (core.substr(core.size() - parts.ext.size()) != parts.ext) continue;
      int64_t ms;
      if (!ParseStamp(core.substr(parts.prefix.size(), kStampLen), ms)) continue;
      struct stat st;
      const std::string path = parts.dir + std::string(n);
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      backups.push_back({path, ms, gz});
    }
    ::closedir(d);
  } else {
    return;
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.ms > b.ms; });

  std::vector<Backup> kept;
  if (opts_.MaxBackups > 0) {
    std::set<std::string> names;  // a backup and its compressed twin are one name
    for (const Backup& b : backups) {
      std::string key = b.gz ? b.name.substr(0, b.name.size() - 3) : b.name;
      names.insert(key);
      if (static_cast<int>(names.size()) > opts_.MaxBackups) {
        ::unlink(b.name.c_str());
      } else {
        kept.push_back(b);
      }
    }
  } else {
    kept = backups;
  }
  if (opts_.MaxAgeDays > 0) {
    const utils::Time now = utils::Now();
    const int64_t cutoff = now.sec * 1000 + now.nsec / 1000000 - int64_t{opts_.MaxAgeDays} * 86400 * 1000;
    std::vector<Backup> young;
    for (const Backup& b : kept) {
      if (b.ms < cutoff) {
        ::unlink(b.name.c_str());
      } else {
        young.push_back(b);
      }
    }
    kept = std::move(young);
  }
  if (opts_.Compress) {
    for (const Backup& b : kept) {
      if (!b.gz) CompressFile(b.name);
    }
  }
}

}  // namespace twk::logger
