#include "src/startup.h"

int main(int argc, char** argv) { return twk::startup::Main(argc, argv); }

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's suppressions for the AddressSanitizer build of the plugin,
// built in because a confined plugin may not read a file of them at exit.
//
// Start-up confines each running thread on its own, so each gets a Landlock
// domain of its own, and threads it starts later inherit its domain. At exit
// LeakSanitizer stops every thread with ptrace from a tracer made by the
// exiting thread, and Landlock lets a task trace only tasks of its own domain
// or of one nested in it: the logger's background threads may not be
// stopped, their stacks go unscanned ("Running thread ... was not suspended.
// False leaks are possible.") and what they hold in flight at that moment is
// reported as leaked. Only those threads' frames are listed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:twk::logger::RepeatLimit::summarise\n"
         "leak:twk::logger::RotatingFileWriter::cleanupPass\n"
         "leak:__cxa_thread_atexit_impl\n";
}
#endif
