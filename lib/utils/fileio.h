// File operations shared by every module that writes files: the "op path:
// reason" error of a failed system call, a write that survives short writes,
// and the one way the plugin replaces a file it owns (the configuration on a
// rule edit, the status file after a delivery), which follows no link that
// another user could have planted.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/runtime/sync/unique_fd.h"

namespace twk::utils {

// "open /etc/x: No such file or directory": the operation, the path (left
// out when empty) and the system's text for `err`.
Error SysError(std::string_view op, std::string_view path, int err);

// Writes all of `bytes`, retrying short writes and EINTR. Returns 0 or the
// errno of the failed write (for callers that build their own error text).
int WriteAllOrErrno(int fd, std::string_view bytes);
// As above; a failure is SysError("write", path, errno).
Error WriteAll(int fd, std::string_view bytes, std::string_view path);
// Reads exactly `n` bytes at offset `at` into `to`, retrying short reads and
// EINTR. False when the file ends first or a read fails.
bool ReadAllAt(int fd, char* to, size_t n, off_t at);

// Where a failed ReplaceFile stopped, for callers whose errors name the stage.
enum class WriteStage {
  kCreate,   // the path was refused, or the file could not be created or given its mode/owner
  kWrite,    // the bytes (or their flush to disk) could not be written
  kReplace,  // the new file could not take the old one's place
};

// The permission bits of a replaced file. Neither rule depends on the umask:
// the bits are set on the new file after it is created.
struct FileMode {
  // An existing file keeps its own bits; a new one gets `bits`.
  static constexpr FileMode KeepOr(mode_t bits) { return {bits, true}; }
  // The file gets `bits` at every write.
  static constexpr FileMode Always(mode_t bits) { return {bits, false}; }

  mode_t bits;
  bool keep_existing;
};

// How far a replaced file is made to last. Either way a reader sees the old
// file or the new one, whole: the rename is atomic.
enum class Durability {
  // The bytes are flushed to disk before the rename and the directory after
  // it: the new file survives a power loss once the call returns.
  kSynced,
  // Nothing is flushed: after a power loss the file can be an older one (or,
  // on a filesystem that does not order a rename after the data, empty). For
  // a file rewritten often that no one relies on across a crash, where two
  // flushes would cost more than everything else the write does.
  kRenameOnly,
};

// A directory held open, and the name in it that a write to some path must
// replace: every later step works relative to `dir`, so no rename or link
// swapped in along the path after the walk can redirect the write.
struct WritePlace {
  sync::UniqueFd dir;
  std::string dir_path;  // for messages: the directory as reached, links resolved
  std::string name;      // never empty, ".", ".." nor holding a slash
  std::string Path() const;
};

// Walks `path` from "/" one component at a time (a relative path from the
// working directory), and follows a symbolic link (at the end of the path or
// inside it) only where no other user could have planted it or made it point
// elsewhere: the link and every directory on the way to the file it names,
// before the link and after it, must be owned by root or by this process's
// effective user, and must not be writable by group or others. Otherwise the
// path is refused: "refusing to follow the symbolic link L for P: ...".
// Without a link on the way any directory is accepted: the write then only
// ever replaces the name itself. At most 40 links are followed (ELOOP). The
// last component need not exist; every other one must.
Result<WritePlace> ResolveWritePlace(const std::string& path);

// Replaces the file at `path` with `bytes` so that a crash or a failed write
// leaves either the old file or the new one, whole:
//   1. the path is resolved by ResolveWritePlace (a refused link is an error
//      and nothing is written); a link that is followed stays a link and the
//      file it names is replaced;
//   2. the bytes go to a new temporary beside that file (".NAME.tmp-PID-N",
//      created exclusively and never through a link), which gets the bits of
//      `mode` and the old file's owner; it is flushed to disk;
//   3. the temporary is renamed over the file and the directory flushed.
// A file that cannot be renamed over (a file bind-mounted into place gives
// EBUSY; EXDEV and EPERM likewise) is rewritten in place and flushed instead,
// keeping its mode and owner: not atomic, but the only way such a file can
// change at all. Only a regular file with a single link is rewritten so.
// On any failure the temporary is removed; `failed_at`, when given, says
// where the write stopped. Errors are SysError texts naming the file. With
// Durability::kRenameOnly the flushes of steps 2 and 3 (and of the rewrite in
// place) are left out.
Error ReplaceFile(const std::string& path, std::string_view bytes, FileMode mode, WriteStage* failed_at = nullptr,
                  Durability durability = Durability::kSynced);

// Removes the temporaries of ReplaceFile(path) that a killed writer left
// beside the file: only regular files (never a link, nor through one) named
// by ReplaceFile's pattern for this file, in the directory that
// ResolveWritePlace gives, and only those whose writing process is gone. A
// refused path removes nothing. Returns how many it removed.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace twk::utils
