#include "lib/runtime/confine/confine.h"

#include <sys/prctl.h>

#include <cerrno>

#include "lib/runtime/confine/every_thread.h"
#include "lib/runtime/confine/landlock.h"

namespace twk::confine {
namespace {

// One thread's steps, in the order the kernel needs: no_new_privs lets an
// unprivileged thread restrict itself, and CAP_SETPCAP must still be there
// while the bounding set is cut.
int ConfineThisThread(const void* arg) {
  const auto& c = *static_cast<const Confinement*>(arg);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (c.RulesetFd >= 0) {
    if (int err = RestrictThisThread(c.RulesetFd)) return err;
  }
  return DropCapabilitiesOfThisThread(c.Keep, c.LastCapability);
}

}  // namespace

Error ConfineEveryThread(const Confinement& c) { return RunOnEveryThread(&ConfineThisThread, &c); }

InForce ThisThreadInForce() {
  InForce f;
  f.NoNewPrivs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  f.Effective = EffectiveCapabilities();
  return f;
}

}  // namespace twk::confine
