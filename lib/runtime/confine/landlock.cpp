#include "lib/runtime/confine/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utils/fileio.h"

// The distribution's header may predate the newer ABIs: their constants are
// fixed by the kernel's interface, so they are spelled out here.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

namespace twk::confine {
namespace {

// The ruleset attribute as the newest ABI we know has it; the kernel is told
// how much of it the ABI in use reads (v1-3: 8 bytes, v4-5: 16, v6-: 24).
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

size_t AttrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(uint64_t);
  return sizeof(uint64_t);
}

constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

}  // namespace

int LandlockABI() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

uint64_t HandledFsRights(int abi) {
  if (abi < 1) return 0;
  uint64_t r = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the 13 rights of ABI 1
  if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) r |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return r;
}

uint64_t FsRights(uint32_t access, int abi, bool directory) {
  uint64_t r = 0;
  if (access & kRead) r |= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  if (access & kWrite) {
    // A rename within one directory needs create and remove there; REFER is
    // for renames and links between directories, both of them allowed ones.
    r |= LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
         LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_REFER;
  }
  if (access & kExecute) r |= LANDLOCK_ACCESS_FS_EXECUTE;
  if (access & kRemove) r |= LANDLOCK_ACCESS_FS_REMOVE_FILE;
  r &= HandledFsRights(abi);
  if (!directory) r &= kFileRights;
  return r;
}

Result<LandlockRuleset> LandlockRuleset::Create(int abi) {
  if (abi < 1) return MakeError("landlock: the kernel offers no Landlock ABI");
  RulesetAttr attr;
  attr.handled_access_fs = HandledFsRights(abi);
  if (abi >= 4) attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, AttrSize(abi), 0U);
  if (fd < 0) return utils::SysError("landlock_create_ruleset", "", errno);
  return LandlockRuleset(sync::UniqueFd(static_cast<int>(fd)), abi);
}

Error LandlockRuleset::Allow(const std::string& path, uint32_t access) {
  sync::UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at) return utils::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return utils::SysError("stat", path, errno);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = FsRights(access, abi_, S_ISDIR(st.st_mode));
  rule.parent_fd = at.get();
  if (rule.allowed_access == 0) return {};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0)
    return utils::SysError("landlock_add_rule", path, errno);
  return {};
}

int RestrictThisThread(int ruleset_fd) {
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0 ? 0 : errno;
}

}  // namespace twk::confine
