/*
 * Prepares posix_spawn file actions and attributes in the constructor and frees them in the
 * destructor, so the object must outlive any spawn that uses its pointers.
 */
#include "lib/process/plain_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace twk::process {

PlainSpawn::PlainSpawn() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_init(&attr_);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec unless reset here.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr_, &empty);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

PlainSpawn::~PlainSpawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

}  // namespace twk::process
