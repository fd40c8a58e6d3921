#include "lib/runtime/confine/every_thread.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/utils/fileio.h"

namespace twk::confine {
namespace {

// The job the handler runs: one at a time (the mutex below), read by the
// handler through atomics only. It is never destroyed, so a handler that
// runs late (a thread that had the signal blocked) finds it still there.
struct Job {
  std::atomic<int (*)(const void*)> fn{nullptr};
  std::atomic<const void*> arg{nullptr};
  std::atomic<pid_t> target{0};  // the thread asked; 0: none
  std::atomic<int> result{0};
  std::atomic<bool> done{false};
};
Job g_job;
std::mutex g_mu;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void Handler(int) {
  const int saved = errno;
  Job& job = g_job;
  // A stray signal (or a late one for a thread given up on) does nothing.
  if (job.target.load(std::memory_order_acquire) == ThisThread() && !job.done.load(std::memory_order_acquire)) {
    job.result.store(job.fn.load()(job.arg.load()), std::memory_order_relaxed);
    job.done.store(true, std::memory_order_release);
  }
  errno = saved;
}

std::vector<pid_t> ListThreads() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

Error RunOnEveryThread(int (*fn)(const void* arg), const void* arg, std::chrono::milliseconds limit) {
  std::lock_guard lk(g_mu);
  const int sig = SIGRTMIN + 3;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = Handler;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and writes go on; poll() and its kind return EINTR,
  // which every wait of the plugin already takes as "look again".
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, &old) != 0) return utils::SysError("sigaction", "", errno);
  struct Restore {
    int sig;
    struct sigaction old;
    ~Restore() { ::sigaction(sig, &old, nullptr); }
  } restore{sig, old};

  const pid_t self = ThisThread();
  const pid_t pid = ::getpid();
  std::set<pid_t> done{self};
  Error first_error;
  Job& job = g_job;
  job.fn.store(fn);
  job.arg.store(arg);
  struct Clear {
    ~Clear() { g_job.target.store(0, std::memory_order_release); }
  } clear;

  for (bool more = true; more;) {
    more = false;
    // The list must be taken before this thread confines itself: /proc is
    // outside what a confined thread may read.
    for (pid_t tid : ListThreads()) {
      if (done.count(tid) != 0) continue;
      more = true;
      job.done.store(false, std::memory_order_relaxed);
      job.result.store(0, std::memory_order_relaxed);
      job.target.store(tid, std::memory_order_release);
      if (::syscall(SYS_tgkill, pid, tid, sig) != 0) {
        if (errno == ESRCH) {  // ended meanwhile
          done.insert(tid);
          continue;
        }
        return utils::SysError("tgkill", std::to_string(tid), errno);
      }
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!job.done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          job.target.store(0, std::memory_order_release);
          if (!job.done.load(std::memory_order_acquire) && ::syscall(SYS_tgkill, pid, tid, 0) == 0)
            return MakeError("thread " + std::to_string(tid) + " did not take the confinement signal");
          break;
        }
        timespec ts{0, 200'000};
        ::nanosleep(&ts, nullptr);
      }
      // A thread that failed is not asked again, and the others still are:
      // the first failure is what the caller hears of.
      if (int err = job.result.load(std::memory_order_relaxed); err != 0 && !first_error)
        first_error = utils::SysError("confine thread", std::to_string(tid), err);
      done.insert(tid);
    }
  }
  if (int err = fn(arg); err != 0 && !first_error)
    first_error = utils::SysError("confine thread", std::to_string(self), err);
  return first_error;
}

}  // namespace twk::confine
