/*
 * Converts between the kernel's pair of 32-bit capability words and one 64-bit mask, names the
 * mask's members, and narrows the calling thread's sets. The drop reads the current sets first and
 * writes them back last, because cutting the bounding set needs a capability that the final write
 * may remove.
 */
#include "lib/runtime/confine/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace twk::confine {
namespace {

// Version 3 of the interface: two 32-bit words per set.
struct CapData {
  // Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

int GetCaps(CapData& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0 ? 0 : errno; }

// The index is the capability number, so order matters and new names go at the end.
constexpr const char* kNames[] = {
    "cap_chown",
    "cap_dac_override",
    "cap_dac_read_search",
    "cap_fowner",
    "cap_fsetid",
    "cap_kill",
    "cap_setgid",
    "cap_setuid",
    "cap_setpcap",
    "cap_linux_immutable",
    "cap_net_bind_service",
    "cap_net_broadcast",
    "cap_net_admin",
    "cap_net_raw",
    "cap_ipc_lock",
    "cap_ipc_owner",
    "cap_sys_module",
    "cap_sys_rawio",
    "cap_sys_chroot",
    "cap_sys_ptrace",
    "cap_sys_pacct",
    "cap_sys_admin",
    "cap_sys_boot",
    "cap_sys_nice",
    "cap_sys_resource",
    "cap_sys_time",
    "cap_sys_tty_config",
    "cap_mknod",
    "cap_lease",
    "cap_audit_write",
    "cap_audit_control",
    "cap_setfcap",
    "cap_mac_override",
    "cap_mac_admin",
    "cap_syslog",
    "cap_wake_alarm",
    "cap_block_suspend",
    "cap_audit_read",
    "cap_perfmon",
    "cap_bpf",
    "cap_checkpoint_restore",
};

}  // namespace

std::string CapabilityText(CapabilitySet set) {
  std::string out;
  for (int cap = 0; cap < 64; ++cap) {
    if (!(set & Capability(cap))) continue;
    if (!out.empty()) out += ',';
    if (cap < static_cast<int>(std::size(kNames)))
      out += kNames[cap];
    else
      out += "cap_" + std::to_string(cap);
  }
  return out;
}

// A failed read also gives 0, the same as an empty set.
CapabilitySet EffectiveCapabilities() {
  CapData c;
  if (GetCaps(c) != 0) return 0;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return CapabilitySet{c.data[0].effective} | (CapabilitySet{c.data[1].effective} << 32);
}

// Probes one number ahead: if 40 is the highest known, the probe of 41 fails and 40 is returned.
// The bound of 63 keeps results within the mask.
int LastCapability() {
  // The bounding set answers for every number the kernel knows.
  int last = 0;
  while (last < 63 && ::prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) ++last;
  return last;
}

int DropCapabilitiesOfThisThread(CapabilitySet keep, int last) {
  CapData c;
  if (int err = GetCaps(c)) return err;
  // Cutting the bounding set needs CAP_SETPCAP. A thread without it (a
  // plugin not run as root) has nothing to lose there: with no_new_privs set
  // nothing it executes can gain a capability anyway.
  if (c.data[0].effective & (1u << CAP_SETPCAP)) {
    for (int cap = 0; cap <= last; ++cap) {
      if (keep & Capability(cap)) continue;
      if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
      // An early return leaves the drops already made in place.
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
    }
  }
  // EINVAL is tolerated for kernels without ambient capabilities.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  for (int w = 0; w < 2; ++w) {
    // Capability 33, for example, is bit 1 of word 1.
    const auto k = static_cast<uint32_t>(keep >> (32 * w));
    c.data[w].permitted &= k;
    // Kept capabilities that were permitted but not effective become effective here.
    c.data[w].effective = c.data[w].permitted;
    c.data[w].inheritable = 0;
  }
  return ::syscall(SYS_capset, &c.header, c.data) == 0 ? 0 : errno;
}

}  // namespace twk::confine
