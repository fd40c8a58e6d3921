#include "src/confine/confinement.h"

#include <elf.h>
#include <link.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "lib/runtime/confine/confine.h"
#include "lib/runtime/confine/landlock.h"
#include "lib/utils/utils.h"

namespace twk::confine {
namespace {

namespace fs = std::filesystem;

constexpr int kR = 4, kW = 2, kX = 1;

// The absolute, lexically clean form of `p` (against the working directory).
std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? fs::path(p) : a).lexically_normal().string();
}

std::string Parent(const std::string& abs) {
  std::string d = fs::path(abs).parent_path().string();
  return d.empty() ? "/" : d;
}

// The path with every symbolic link resolved, or "" when it does not exist.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? std::string() : r.string();
}

// `p` itself when it exists, else its nearest existing ancestor.
std::string NearestExisting(std::string p) {
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p != "/") p = Parent(p);
  return p;
}

// What the mode bits grant `id` (owner, else group, else others), as rwx.
int Granted(const struct stat& st, const Identity& id) {
  if (st.st_uid == id.Uid) return (st.st_mode >> 6) & 7;
  bool member = st.st_gid == id.Gid;
  for (gid_t g : id.Groups) member = member || g == st.st_gid;
  if (member) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

bool Foreign(const struct stat& st, const Identity& id) { return st.st_uid != id.Uid || st.st_gid != id.Gid; }

class Decision {
 public:
  explicit Decision(const Identity& id) : id_(id) {}

  void Keep(int cap, const std::string& why) {
    if (needs_.Keep & Capability(cap)) return;
    needs_.Keep |= Capability(cap);
    needs_.Reasons.push_back(CapabilityText(Capability(cap)) + ": " + why);
  }

  // Each directory on the way to `abs` must be searchable.
  void Search(const std::string& abs) {
    std::string d = Parent(abs);
    std::vector<std::string> way;
    for (;;) {
      way.push_back(d);
      if (d == "/") break;
      d = Parent(d);
    }
    for (const std::string& dir : way) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && (Granted(st, id_) & kX) == 0)
        Keep(CAP_DAC_READ_SEARCH, "the mode of " + dir + " does not let root search it");
    }
  }

  // A file read (configuration, followed file).
  void Readable(const std::string& abs, const struct stat& st) {
    Search(abs);
    if ((Granted(st, id_) & kR) == 0) Keep(CAP_DAC_READ_SEARCH, "the mode of " + abs + " does not let root read it");
  }

  // A directory files are created, renamed and removed in.
  void WritableDir(const std::string& dir, const struct stat& st) {
    Search(dir + "/.");
    if ((Granted(st, id_) & (kW | kX)) != (kW | kX))
      Keep(CAP_DAC_OVERRIDE, "the mode of " + dir + " does not let root create files in it");
  }

  // A directory another user owns, or may write in, can come to hold files
  // of that user, whose owner a rewrite keeps.
  bool OpenToOthers(const struct stat& dir) const {
    return dir.st_uid != id_.Uid || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }

  CapabilityNeeds Take() {
    // Overriding every mode bit covers reading and searching too.
    if ((needs_.Keep & Capability(CAP_DAC_OVERRIDE)) && (needs_.Keep & Capability(CAP_DAC_READ_SEARCH))) {
      needs_.Keep &= ~Capability(CAP_DAC_READ_SEARCH);
      std::erase_if(needs_.Reasons, [](const std::string& r) { return r.rfind("cap_dac_read_search:", 0) == 0; });
    }
    return std::move(needs_);
  }

 private:
  const Identity& id_;
  CapabilityNeeds needs_;
};

}  // namespace

Identity Identity::OfThisProcess() {
  Identity id;
  id.Uid = ::geteuid();
  id.Gid = ::getegid();
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    id.Groups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, id.Groups.data());
    id.Groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return id;
}

CapabilityNeeds DecideCapabilities(const PluginPaths& paths, const Identity& id) {
  Decision d(id);
  struct stat st {};

  // The configuration and the status file: read, and rewritten through a
  // temporary file in their directory that is renamed over them.
  const std::string config = Absolute(paths.ConfigPath);
  const std::string config_target = Resolved(config).empty() ? config : Resolved(config);
  std::set<std::string> rewrite_dirs = {Parent(config), Parent(config_target), Parent(Absolute(paths.StatusPath))};
  if (::stat(config_target.c_str(), &st) == 0) {
    d.Readable(config_target, st);
    if (Foreign(st, id)) {
      d.Keep(CAP_CHOWN, "a rewrite of " + config_target + " keeps its owner");
      d.Keep(CAP_FOWNER, "a rewrite of " + config_target + " keeps its mode once it has that owner");
    }
  }
  const std::string status = Absolute(paths.StatusPath);
  if (::stat(status.c_str(), &st) == 0 && Foreign(st, id)) {
    d.Keep(CAP_CHOWN, "a rewrite of " + status + " keeps its owner");
    d.Keep(CAP_FOWNER, "a rewrite of " + status + " keeps its mode once it has that owner");
  }
  for (const std::string& dir : rewrite_dirs) {
    if (::stat(dir.c_str(), &st) != 0) continue;
    d.WritableDir(dir, st);
    if (d.OpenToOthers(st)) {
      d.Keep(CAP_CHOWN, "another user can place files in " + dir + " that a rewrite keeps the owner of");
      d.Keep(CAP_FOWNER, "another user can place files in " + dir + " that a rewrite keeps the mode of");
    }
  }

  // The log: appended to, rotated (renamed, a new file given the old one's
  // owner), its backups compressed beside it.
  if (!paths.LogFilePath.empty()) {
    const std::string log = Absolute(paths.LogFilePath);
    const std::string log_dir = Parent(log);
    if (::stat(log_dir.c_str(), &st) == 0) {
      d.WritableDir(log_dir, st);
      if (d.OpenToOthers(st)) d.Keep(CAP_CHOWN, "another user can own a log file in " + log_dir);
    }
    if (::stat(log.c_str(), &st) == 0) {
      if ((Granted(st, id) & kW) == 0)
        d.Keep(CAP_DAC_OVERRIDE, "the mode of " + log + " does not let root append to it");
      if (Foreign(st, id)) d.Keep(CAP_CHOWN, "a rotated " + log + " keeps its owner");
    }
  }

  // The followed file: read only.
  if (!paths.FollowedPath.empty()) {
    const std::string followed = Absolute(paths.FollowedPath);
    if (::stat(followed.c_str(), &st) == 0)
      d.Readable(followed, st);
    else
      d.Keep(CAP_DAC_READ_SEARCH, followed + " does not exist yet: its owner and mode are rsyslog's to choose");
  }
  return d.Take();
}

bool LandlockWanted(const std::string& setting, bool* unknown) { return utils::SwitchOn(setting, unknown); }

namespace {

// The ELF loader named in the program's PT_INTERP, or "" (a static binary).
std::string ProgramInterpreter() {
  std::string out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(data) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            break;
          }
        }
        return 1;  // the first object is the program itself
      },
      &out);
  return out;
}

// The directories of the shared objects loaded now.
std::set<std::string> LoadedObjectDirs() {
  std::set<std::string> dirs;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
          const std::string resolved = Resolved(info->dlpi_name);
          static_cast<std::set<std::string>*>(data)->insert(Parent(resolved.empty() ? info->dlpi_name : resolved));
        }
        return 0;
      },
      &dirs);
  return dirs;
}

struct Rule {
  std::string path;
  uint32_t access;
  bool required;  // without it the plugin cannot work: no ruleset at all
};

std::vector<Rule> RulesFor(const PluginPaths& paths) {
  std::vector<Rule> rules;
  const std::string config = Absolute(paths.ConfigPath);
  rules.push_back({Parent(config), kRead | kWrite, true});
  if (std::string target = Resolved(config); !target.empty()) rules.push_back({Parent(target), kRead | kWrite, true});
  if (!paths.StatusPath.empty()) rules.push_back({Parent(Absolute(paths.StatusPath)), kRead | kWrite, true});
  if (!paths.LogFilePath.empty()) rules.push_back({Parent(Absolute(paths.LogFilePath)), kRead | kWrite, true});
  if (!paths.FollowedPath.empty()) {
    const std::string followed = Absolute(paths.FollowedPath);
    rules.push_back({NearestExisting(Parent(followed)), kRead, true});
    if (std::string target = Resolved(followed); !target.empty()) rules.push_back({Parent(target), kRead, true});
  }
  if (!paths.PluginPipe.empty()) rules.push_back({Parent(Absolute(paths.PluginPipe)), kRemove, false});

  // Re-executing itself (the symbolising helper): the binary, its loader,
  // the libraries it links and the loader's cache of where they are.
  rules.push_back({"/proc/self/exe", kExecute | kRead, false});
  if (std::string interp = ProgramInterpreter(); !interp.empty()) rules.push_back({interp, kExecute | kRead, false});
  for (const char* dir : {"/usr/lib", "/lib", "/lib64", "/usr/lib64"}) rules.push_back({dir, kRead, false});
  for (const std::string& dir : LoadedObjectDirs()) rules.push_back({dir, kRead, false});
  rules.push_back({"/etc/ld.so.cache", kRead, false});
  // The helper's and any child's standard input and error.
  rules.push_back({"/dev/null", kRead | kWrite, false});
  // The process's own /proc entries (the sanitizers read its maps and
  // threads at exit). A magic link in there (root, cwd, fd) leads to where
  // it points, and the rules of that place decide.
  rules.push_back({"/proc/self", kRead, false});
  return rules;
}

}  // namespace

ConfinementState ConfineAfterStartup(const PluginPaths& paths, bool landlock_wanted, logger::Log& log,
                                     const std::string& tx) {
  // Read while the files are still readable: the local time zone (the
  // follower's stderr lines), which glibc loads once.
  ::tzset();
  // The log's directory exists before it is confined: the log file itself
  // may not have been written yet, and the writer makes its directory on
  // the first write.
  if (!paths.LogFilePath.empty()) {
    std::error_code ec;
    fs::create_directories(Parent(Absolute(paths.LogFilePath)), ec);
  }

  const CapabilityNeeds needs = DecideCapabilities(paths, Identity::OfThisProcess());
  for (const std::string& why : needs.Reasons) log.Debug(tx, "confinement keeps %s", why);

  std::optional<LandlockRuleset> ruleset;
  if (!landlock_wanted) {
    log.Info(tx, "Landlock is turned off by the configuration (landlock: off): only capabilities are dropped");
  } else if (const int abi = LandlockABI(); abi == 0) {
    log.Info(tx, "Landlock is not available on this kernel: only capabilities are dropped");
  } else if (auto r = LandlockRuleset::Create(abi); !r) {
    log.Error(tx, r.error().Text(), "Landlock not applied: only capabilities are dropped");
  } else {
    ruleset.emplace(std::move(*r));
    for (const Rule& rule : RulesFor(paths)) {
      Error e = ruleset->Allow(rule.path, rule.access);
      if (e && rule.required) {
        log.Error(tx, e.Text(), "Landlock not applied: only capabilities are dropped");
        ruleset.reset();
        break;
      }
    }
  }

  // Kept for the process's life: a thread that answers late still reads it.
  static Confinement c;
  c.RulesetFd = ruleset ? ruleset->Fd() : -1;
  c.Keep = needs.Keep;
  c.LastCapability = LastCapability();
  Error e = ConfineEveryThread(c);
  if (e) log.Error(tx, e.Text(), "confinement incomplete");

  ConfinementState state;
  const InForce f = ThisThreadInForce();
  state.NoNewPrivs = f.NoNewPrivs;
  state.Capabilities = f.Effective;
  state.LandlockABI = (ruleset && !e) ? ruleset->ABI() : 0;
  log.Debug(tx, "confined: Landlock ABI %d, no_new_privs %d, capabilities kept: %s", state.LandlockABI,
            state.NoNewPrivs ? 1 : 0, CapabilityText(state.Capabilities));
  return state;
}

}  // namespace twk::confine
