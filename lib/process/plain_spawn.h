// The posix_spawn set-up of a child that must not inherit this process's
// signal state or its standard input.
#pragma once

#include <spawn.h>

namespace twk::process {

// The plugin blocks SIGINT, SIGTERM and SIGHUP in every thread (it reads
// them from a signalfd) and ignores SIGPIPE; a child
// started with these set-ups has an empty signal mask, the default
// dispositions of SIGPIPE and SIGINT, and reads /dev/null as its standard
// input. Callers add their own output actions to Actions() before spawning.
class PlainSpawn {
 public:
  PlainSpawn();
  ~PlainSpawn();
  PlainSpawn(const PlainSpawn&) = delete;
  PlainSpawn& operator=(const PlainSpawn&) = delete;

  posix_spawn_file_actions_t* Actions() { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace twk::process
