// Landlock through its system calls: which ABI the kernel offers, and a
// ruleset built for that ABI. Every access right the ABI knows is handled
// (denied unless a rule allows it beneath a path), TCP binds and connects are
// handled with no port allowed, and abstract unix sockets and signals are
// scoped to the process's own domain where the ABI can (6 and later).
//
// The ruleset only takes effect once a thread calls RestrictThisThread, which
// needs no_new_privs (or CAP_SYS_ADMIN) first; it then holds for that thread
// and every thread or process it starts, for good.
#pragma once

#include <cstdint>
#include <string>

#include "lib/exception/result.h"
#include "lib/runtime/sync/unique_fd.h"

namespace twk::confine {

// The highest Landlock ABI this kernel offers; 0 when it has none (not built
// in, or turned off at boot).
int LandlockABI();

// What a rule allows beneath a path, in the plugin's terms. Each maps to the
// Landlock rights of the ABI in use; rights the ABI lacks are left out.
enum Access : uint32_t {
  kRead = 1u << 0,     // read files, list directories
  kWrite = 1u << 1,    // write, create, rename, remove and truncate regular files
  kExecute = 1u << 2,  // execute files
  kRemove = 1u << 3,   // remove files, nothing else (a socket file left at exit)
};

class LandlockRuleset {
 public:
  // A ruleset for `abi` (1 or more, at most what the kernel offers).
  static Result<LandlockRuleset> Create(int abi);

  // Allows `access` beneath `path` (a directory) or on it (a file: only the
  // rights a file can carry). The path is resolved now, symbolic links
  // followed; a path that does not exist is an error.
  Error Allow(const std::string& path, uint32_t access);

  int Fd() const { return fd_.get(); }
  int ABI() const { return abi_; }

 private:
  LandlockRuleset(sync::UniqueFd fd, int abi) : fd_(std::move(fd)), abi_(abi) {}
  sync::UniqueFd fd_;
  int abi_ = 0;
};

// Applies the ruleset `fd` to the calling thread: 0 or an errno. Only system
// calls: safe in a signal handler.
int RestrictThisThread(int ruleset_fd);

// The Landlock rights behind `access` for `abi`, for a directory (true) or a
// file; exposed for tests.
uint64_t FsRights(uint32_t access, int abi, bool directory);
// Every file-system right `abi` knows.
uint64_t HandledFsRights(int abi);

}  // namespace twk::confine
