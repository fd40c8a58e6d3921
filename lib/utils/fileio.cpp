#include "lib/utils/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/runtime/sync/unique_fd.h"

namespace twk::utils {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(std::strerror(err));
  return MakeError(std::move(text));
}

int WriteAllOrErrno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error WriteAll(int fd, std::string_view bytes, std::string_view path) {
  const int err = WriteAllOrErrno(fd, bytes);
  return err == 0 ? Error() : SysError("write", path, err);
}

namespace {

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The prefix of every temporary of a target named `base`.
std::string TemporaryPrefix(const std::string& base) { return "." + base + ".tmp-"; }

// The file that a write to `path` must replace: the last target of a chain
// of symbolic links (which may not exist yet), or `path` itself.
Result<std::string> FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return SysError("readlink", path, errno);
    link.resize(static_cast<size_t>(n));
    path = !link.empty() && link[0] == '/' ? link : DirOf(path) + "/" + link;
  }
  return SysError("open", path, ELOOP);
}

// Rewrites `target` in place: for files that cannot be renamed over. The
// file keeps its inode, so its mode and owner stay as they are.
Error RewriteInPlace(const std::string& target, std::string_view bytes, mode_t new_file_mode, WriteStage& stage) {
  stage = WriteStage::kCreate;
  sync::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, new_file_mode));
  if (!fd) return SysError("open", target, errno);
  stage = WriteStage::kWrite;
  RETURN_IF_ERROR(WriteAll(fd.get(), bytes, target));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return SysError("truncate", target, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", target, errno);
  if (fd.reset() != 0) return SysError("close", target, errno);
  return {};
}

bool RenameImpossible(int err) { return err == EBUSY || err == EXDEV || err == EPERM; }

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t new_file_mode, WriteStage* failed_at) {
  WriteStage unused = WriteStage::kCreate;
  WriteStage& stage = failed_at ? *failed_at : unused;
  stage = WriteStage::kCreate;

  ASSIGN_OR_RETURN(const std::string target, FollowLinks(path));
  const std::string dir = DirOf(target);
  struct stat old {};
  bool have_old = true;
  if (::stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return SysError("stat", target, errno);
    have_old = false;
  } else if (!S_ISREG(old.st_mode)) {
    return MakeError("open " + target + ": not a regular file");
  }

  static std::atomic<unsigned> counter{0};
  const std::string prefix = dir + "/" + TemporaryPrefix(BaseOf(target)) + std::to_string(::getpid()) + "-";
  std::string tmp;
  sync::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // The kernel applies the umask to a new file's mode; an old file's bits
    // are copied below, after creation, so the umask cannot narrow them.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, have_old ? 0600 : new_file_mode));
    if (!fd && errno != EEXIST) return SysError("open", target, errno);
  }
  if (!fd) return SysError("open", target, EEXIST);

  auto fail = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (have_old) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // A process that may not give the file its owner can still rewrite
      // it in place, which keeps the owner.
      if (errno != EPERM) return fail(SysError("chown", target, errno));
      fail({});
      return RewriteInPlace(target, bytes, new_file_mode, stage);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(SysError("chmod", target, errno));
  }
  stage = WriteStage::kWrite;
  if (Error e = WriteAll(fd.get(), bytes, target)) return fail(e);
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", target, errno));
  if (fd.reset() != 0) return fail(SysError("close", target, errno));
  stage = WriteStage::kReplace;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    fail({});
    if (!RenameImpossible(err)) return SysError("rename", target, err);
    return RewriteInPlace(target, bytes, new_file_mode, stage);
  }
  // Makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported as a failed write.
  sync::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  auto target = FollowLinks(path);
  if (!target) return 0;
  const std::string dir = DirOf(*target);
  const std::string prefix = TemporaryPrefix(BaseOf(*target));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // The rest must be PID-N, both decimal, and nothing else.
    const std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    bool digits = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i != dash && (rest[i] < '0' || rest[i] > '9')) digits = false;
    }
    if (!digits || dash > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    // A live writer's temporary is left alone. Our own process has not
    // begun a write when this runs, so a temporary with our id is stale
    // (a restarted container often gets the id it had before).
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    const std::string full = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace twk::utils
