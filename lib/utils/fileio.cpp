#include "lib/utils/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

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

bool ReadAllAt(int fd, char* to, size_t n, off_t at) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, to + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

Error WriteAll(int fd, std::string_view bytes, std::string_view path) {
  const int err = WriteAllOrErrno(fd, bytes);
  return err == 0 ? Error() : SysError("write", path, err);
}

std::string WritePlace::Path() const { return dir_path == "/" ? "/" + name : dir_path + "/" + name; }

namespace {

using sync::UniqueFd;

// Symbolic links followed in one walk, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Why a directory or link could be changed by a user other than root and
// this process's own; empty when it cannot.
std::string Untrusted(const struct stat& st, bool is_link) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  // A link's own bits are always 0777 and mean nothing; only its directory
  // decides who may replace it.
  if (!is_link && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string ParentOf(const std::string& dir) {
  const auto slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The components of `path`, empty ones and "." left out, in front of `rest`.
void PushComponents(std::string_view path, std::vector<std::string>& rest) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // `rest` is a stack: its back is the next component.
  rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

// The prefix of every temporary of a file named `base`.
std::string TemporaryPrefix(const std::string& base) { return "." + base + ".tmp-"; }

// Rewrites the file `place` names in place: for a file that cannot be
// renamed over. It keeps its inode, so its mode and owner stay as they are.
// Only the file that was examined (`old`) is written, and only while it has
// no other name: a hard link planted there by another user would otherwise
// carry the bytes into a file elsewhere.
Error RewriteInPlace(const WritePlace& place, const struct stat& old, std::string_view bytes, WriteStage& stage,
                     Durability durability) {
  const std::string target = place.Path();
  stage = WriteStage::kCreate;
  // Non-blocking, so that a FIFO swapped in cannot hold the open.
  UniqueFd fd(::openat(place.dir.get(), place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return SysError("open", target, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", target, errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
    return MakeError("open " + target + ": the file changed while it was being replaced");
  }
  if (st.st_nlink != 1) return MakeError("open " + target + ": refusing to rewrite a file that has other names");
  stage = WriteStage::kWrite;
  RETURN_IF_ERROR(WriteAll(fd.get(), bytes, target));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return SysError("truncate", target, errno);
  if (durability == Durability::kSynced && ::fsync(fd.get()) != 0) return SysError("sync", target, errno);
  if (fd.reset() != 0) return SysError("close", target, errno);
  return {};
}

bool RenameImpossible(int err) { return err == EBUSY || err == EXDEV || err == EPERM; }

}  // namespace

Result<WritePlace> ResolveWritePlace(const std::string& path) {
  if (path.empty()) return SysError("open", path, ENOENT);
  std::vector<std::string> rest;
  PushComponents(path, rest);
  if (path.front() != '/') {
    // The working directory's own path is walked too: a link below it is
    // trusted only as far as every directory above it is.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return SysError("getcwd", path, errno);
    PushComponents(cwd, rest);
    ::free(cwd);
  }

  WritePlace place;
  place.dir_path = "/";
  // Directories are held by O_PATH descriptors: they name a directory for
  // the *at calls without opening it for reading, which a process confined
  // to a few directories could not do for those on the way to them.
  place.dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir) return SysError("open", "/", errno);
  struct stat st {};
  if (::fstat(place.dir.get(), &st) != 0) return SysError("stat", "/", errno);
  // The first directory on the way that another user could change, and the
  // first link followed: a link is refused once both are known.
  std::string untrusted_dir, why_dir = Untrusted(st, false);
  if (!why_dir.empty()) untrusted_dir = "/";
  std::string followed_link;
  auto refuse = [&](const std::string& link, const std::string& why) -> Error {
    return MakeError("refusing to follow the symbolic link " + link + " for " + path + ": " + why);
  };
  int links = 0;

  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    const bool last = rest.empty();
    if (name == "..") {
      UniqueFd up(::openat(place.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return SysError("open", place.dir_path + "/..", errno);
      place.dir = std::move(up);
      place.dir_path = ParentOf(place.dir_path);
      if (last) return SysError("open", path, EISDIR);
      continue;
    }
    const std::string here = Join(place.dir_path, name);
    // O_PATH with O_NOFOLLOW opens a link itself, so the link examined is
    // the one whose target is read.
    UniqueFd node(::openat(place.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) {
      if (errno == ENOENT && last) {  // a file still to be created
        place.name = std::move(name);
        break;
      }
      return SysError("open", here, errno);
    }
    if (::fstat(node.get(), &st) != 0) return SysError("stat", here, errno);

    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return SysError("open", path, ELOOP);
      if (std::string why = Untrusted(st, true); !why.empty()) return refuse(here, "the link is " + why);
      if (!untrusted_dir.empty()) return refuse(here, "directory " + untrusted_dir + " is " + why_dir);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n < 0) return SysError("readlink", here, errno);
      target.resize(static_cast<size_t>(n));
      if (followed_link.empty()) followed_link = here;
      if (!target.empty() && target.front() == '/') {
        place.dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!place.dir) return SysError("open", "/", errno);
        place.dir_path = "/";
      }
      PushComponents(target, rest);
      // A link to "." or "/" names a directory, not a file.
      if (rest.empty()) return SysError("open", path, EISDIR);
      continue;
    }
    if (last) {
      place.name = std::move(name);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return SysError("open", here, ENOTDIR);
    UniqueFd sub(::openat(place.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return SysError("open", here, errno);
    if (::fstat(sub.get(), &st) != 0) return SysError("stat", here, errno);
    if (std::string why = Untrusted(st, false); !why.empty()) {
      if (!followed_link.empty())
        return refuse(followed_link, "directory " + here + " on the way to its target is " + why);
      if (untrusted_dir.empty()) {
        untrusted_dir = here;
        why_dir = std::move(why);
      }
    }
    place.dir = std::move(sub);
    place.dir_path = here;
  }
  // No component at all: the path is "/" or the working directory itself.
  if (place.name.empty()) return SysError("open", path, EISDIR);
  return Result<WritePlace>(std::move(place));
}

Error ReplaceFile(const std::string& path, std::string_view bytes, FileMode mode, WriteStage* failed_at,
                  Durability durability) {
  const bool synced = durability == Durability::kSynced;
  WriteStage unused = WriteStage::kCreate;
  WriteStage& stage = failed_at ? *failed_at : unused;
  stage = WriteStage::kCreate;

  ASSIGN_OR_RETURN(const WritePlace place, ResolveWritePlace(path));
  const int dir = place.dir.get();
  const std::string target = place.Path();
  struct stat old {};
  bool have_old = true;
  if (::fstatat(dir, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return SysError("stat", target, errno);
    have_old = false;
  } else if (!S_ISREG(old.st_mode)) {
    // A link here was put in after the walk: it is neither followed nor
    // replaced.
    return MakeError("open " + target + ": not a regular file");
  }

  static std::atomic<unsigned> counter{0};
  const std::string prefix = TemporaryPrefix(place.name) + std::to_string(::getpid()) + "-";
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // Exclusive and without following a link: the temporary is always a new
    // file of our own, whatever another user has put in the directory.
    fd.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return SysError("open", target, errno);
  }
  if (!fd) return SysError("open", target, EEXIST);

  // Closes and removes the temporary: before a failure is returned, and
  // before the fallback that rewrites the file in place.
  auto drop_temporary = [&] {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
  };
  auto fail = [&](Error e) {
    drop_temporary();
    return e;
  };
  // The umask narrowed the mode given to openat; the bits are set here.
  const mode_t bits = have_old && mode.keep_existing ? old.st_mode & 07777 : mode.bits & 07777;
  if (::fchmod(fd.get(), bits) != 0) return fail(SysError("chmod", target, errno));
  if (have_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // A process that may not give the file its owner can still rewrite
      // it in place, which keeps the owner.
      if (errno != EPERM) return fail(SysError("chown", target, errno));
      drop_temporary();
      return RewriteInPlace(place, old, bytes, stage, durability);
    }
    // A change of owner may clear the set-user and set-group bits; set
    // them again (the only case that needs the right to change the mode of
    // another user's file).
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(SysError("stat", target, errno));
    if ((now.st_mode & 07777) != bits && ::fchmod(fd.get(), bits) != 0) return fail(SysError("chmod", target, errno));
  }
  stage = WriteStage::kWrite;
  if (Error e = WriteAll(fd.get(), bytes, target)) return fail(e);
  if (synced && ::fsync(fd.get()) != 0) return fail(SysError("sync", target, errno));
  if (fd.reset() != 0) return fail(SysError("close", target, errno));
  stage = WriteStage::kReplace;
  if (::renameat(dir, tmp.c_str(), dir, place.name.c_str()) != 0) {
    const int err = errno;
    drop_temporary();
    if (!have_old || !RenameImpossible(err)) return SysError("rename", target, err);
    return RewriteInPlace(place, old, bytes, stage, durability);
  }
  if (!synced) return {};
  // Makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported as a failed write.
  // The walk holds the directory by an O_PATH descriptor (which a confined
  // process may hold for any directory on the way); syncing needs one opened
  // for reading.
  UniqueFd sync_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_fd) (void)::fsync(sync_fd.get());
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  auto place = ResolveWritePlace(path);
  if (!place) return 0;
  const std::string prefix = TemporaryPrefix(place->name);
  // The listing gets a descriptor of its own; the place's stays for the
  // removals, so both name the directory the walk checked.
  const int list_fd = ::openat(place->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return 0;
  }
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
    // A name from the listing holds no slash, and unlinkat removes a link
    // itself, never what it names; only regular files are ours to remove.
    struct stat st {};
    if (::fstatat(place->dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(place->dir.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace twk::utils
