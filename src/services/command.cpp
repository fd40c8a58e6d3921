/*
 * Runs a program with its standard output and standard error joined in one pipe. After the spawn,
 * a loop collects text until the child ends or the pipe closes; the wait then reaps the child and
 * decides between that text and an error.
 */
#include "src/services/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/process/plain_spawn.h"
#include "lib/runtime/sync/unique_fd.h"

extern char** environ;

namespace twk::services {

namespace {

using sync::UniqueFd;

std::string ErrnoText(int err) { return std::strerror(err); }

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<std::string> CMD::Exec(const std::string& name, const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return MakeError("exec: " + name + ": pipe: " + ErrnoText(errno));
  UniqueFd rd(p[0]), wr(p[1]);

  process::PlainSpawn spawn;
  posix_spawn_file_actions_adddup2(spawn.Actions(), wr.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(spawn.Actions(), wr.get(), STDERR_FILENO);

  // The pointers borrow from name and args, not copies; the two extra slots are for the program
  // name and the closing null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), spawn.Actions(), spawn.Attr(), argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    if (rc == ENOENT) return MakeError("exec: \"" + name + "\": executable file not found in $PATH");
    return MakeError("exec: \"" + name + "\": " + ErrnoText(rc));
  }
  // While this process holds a write end, read can never report end of file.
  wr.reset();

  // Read until the child has ended, not until the pipe closes: a daemon the
  // command starts may inherit the pipe and hold it open for its lifetime.
  UniqueFd pidfd(PidfdOpen(pid));
  std::string out;
  char buf[4096];
  bool exited = false;
  ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);
  for (;;) {
    pollfd fds[2] = {{rd.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a pidfd only the pipe is watched, and the loop runs until its last writer closes it.
    int nfds = pidfd ? 2 : 1;
    if (!exited) {
      if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Noted before the read: what the child wrote is already in the pipe, so reading on until it
      // is empty loses none of it.
      if (nfds == 2 && (fds[1].revents & POLLIN)) exited = true;
    }
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;                    // every writer closed
    if (exited) break;                    // drained what the child left behind
    if (n < 0 && errno != EAGAIN) break;  // unreadable pipe: fall back to waiting
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError("wait: " + name + ": " + ErrnoText(errno));
  }
  // A child ending with 3 gives "exit status 3", and its collected output is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return MakeError(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return out;
}

}  // namespace twk::services
