// File operations shared by every module that writes files: the "op path:
// reason" error of a failed system call, a write that survives short writes,
// and the one way the plugin replaces a file it owns (the configuration on a
// rule edit, the status file after a delivery).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/exception/result.h"

namespace twk::utils {

// "open /etc/x: No such file or directory": the operation, the path (left
// out when empty) and the system's text for `err`.
Error SysError(std::string_view op, std::string_view path, int err);

// Writes all of `bytes`, retrying short writes and EINTR. Returns 0 or the
// errno of the failed write (for callers that build their own error text).
int WriteAllOrErrno(int fd, std::string_view bytes);
// As above; a failure is SysError("write", path, errno).
Error WriteAll(int fd, std::string_view bytes, std::string_view path);

// Where a failed ReplaceFile stopped, for callers whose errors name the stage.
enum class WriteStage {
  kCreate,   // the file could not be created or its old mode/owner not kept
  kWrite,    // the bytes (or their flush to disk) could not be written
  kReplace,  // the new file could not take the old one's place
};

// Replaces the file at `path` with `bytes` so that a crash or a failed write
// leaves either the old file or the new one, whole:
//   1. a symbolic link at `path` is followed (to its last target, which need
//      not exist yet); the link stays a link and its target is replaced;
//   2. the bytes go to a temporary file beside that target (".NAME.tmp-PID-N"),
//      with the old file's permission bits and owner, or `new_file_mode` less
//      the umask when there is no old file; the temporary is flushed to disk;
//   3. the temporary is renamed over the target and the directory flushed.
// A target that cannot be renamed over (a file bind-mounted into place gives
// EBUSY; EXDEV and EPERM likewise) is rewritten in place and flushed instead:
// not atomic, but the only way such a file can change at all.
// On any failure the temporary is removed; `failed_at`, when given, says
// where the write stopped. Errors are SysError texts naming the target.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t new_file_mode,
                  WriteStage* failed_at = nullptr);

// Removes the temporaries of ReplaceFile(path) that a killed writer left
// beside the target: only names of ReplaceFile's own pattern for this file,
// and only those whose writing process is gone. Returns how many it removed.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace twk::utils
