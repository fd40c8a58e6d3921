// The plugin's confinement once start-up is done (the drop-ins written,
// rsyslog restarted, the plugin's socket bound): what it still needs of
// root, decided from the owners and modes of its files at start, and the
// Landlock ruleset of the directories it works in.
//
// Capabilities kept (every other one is dropped from every set, the bounding
// set included, and no_new_privs is set):
//   - CAP_CHOWN and CAP_FOWNER, only when a file the plugin rewrites (the
//     configuration, the status file) or a directory it rewrites them in is
//     another user's, or open to others: a rewrite gives the new file the old
//     one's mode, then its owner (chown), then once more the set-id bits the
//     chown cleared (a chmod of a file no longer ours).
//   - CAP_CHOWN alone for the same reason on the log's side (a rotated log
//     gets the old file's owner; its mode is set while the file is ours).
//   - CAP_DAC_OVERRIDE, when root's own mode bits do not let it write where
//     it must (an agent-owned 0755 directory: no temporary can be made there
//     without it), or search a directory on the way.
//   - CAP_DAC_READ_SEARCH, when they do not let it read the configuration or
//     the followed file, or search the way to them; also while the followed
//     file does not exist yet, since rsyslog has not yet given it an owner.
// Where every such file and directory is root's and closed to others, none
// is kept: CAP_CHOWN would let the process give any file on the host to any
// user and CAP_FOWNER change any file's mode (set-user-id bits included), and
// Landlock governs neither.
//
// Landlock, with the best ABI the kernel offers (all its file rights
// handled, TCP denied, abstract sockets and signals scoped from ABI 6):
//   - read and write (create, rename, remove, truncate regular files) beneath
//     the configuration's directory (which holds the status file) and, for a
//     configuration reached through a symbolic link, its target's directory;
//     and beneath the log's directory;
//   - read beneath the followed file's directory (its nearest existing
//     ancestor while it does not exist);
//   - remove beneath the plugin's socket's directory (the socket file goes at
//     the end of the run);
//   - execute only the plugin's own binary (the stack symbolising helper) and
//     its ELF loader; read the shared libraries (/usr/lib, /lib and the
//     directories of the objects loaded), the loader's cache, /dev/null
//     (written too) and the process's own /proc entries.
// All paths are resolved once, here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/runtime/confine/capabilities.h"
#include "lib/runtime/logger/log.h"

namespace twk::confine {

// The paths of the run, as start-up has them (relative ones against the
// working directory).
struct PluginPaths {
  std::string ConfigPath;
  std::string StatusPath;
  std::string LogFilePath;
  std::string FollowedPath;  // may be empty
  std::string PluginPipe;
};

// Whose rights the mode bits are read for.
struct Identity {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary
  static Identity OfThisProcess();
};

struct CapabilityNeeds {
  CapabilitySet Keep = 0;
  std::vector<std::string> Reasons;  // one line per capability kept, for the log
};
CapabilityNeeds DecideCapabilities(const PluginPaths& paths, const Identity& id);

// The "landlock" setting: "" and "on" (any letter case) turn it on, "off"
// turns it off; any other value keeps it on and `*unknown` is set.
bool LandlockWanted(const std::string& setting, bool* unknown = nullptr);

// What the confinement put in force, for the counters.
struct ConfinementState {
  int LandlockABI = 0;  // 0: no Landlock ruleset in force
  bool NoNewPrivs = false;
  CapabilitySet Capabilities = 0;  // effective, after the drop
};

// Confines the whole process (every thread) and returns what is in force.
// Failures are logged with `tx`; the process goes on with what could be put
// in force. Call once, from start-up, after the last privileged step.
ConfinementState ConfineAfterStartup(const PluginPaths& paths, bool landlock_wanted, logger::Log& log,
                                     const std::string& tx);

}  // namespace twk::confine
