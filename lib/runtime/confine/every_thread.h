// Runs one function on every thread of the process. Linux keeps
// capabilities, no_new_privs and the Landlock domain per thread, and a thread
// started earlier (the interrupt watcher, the log's clean-up, the file
// follower) keeps what it had: a confinement that skips one leaves the whole
// process open, since every thread shares the memory.
//
// Each other thread is sent a real-time signal whose handler runs the
// function; the caller waits until each has answered, then lists the threads
// again, so that a thread started meanwhile by one not yet done is reached
// too, and ends with its own thread. Threads started afterwards inherit
// from the thread that starts them.
#pragma once

#include <chrono>

#include "lib/exception/result.h"

namespace twk::confine {

// `fn(arg)` returns 0 or an errno; it runs in a signal handler on the other
// threads, so it may only make system calls. Fails when a thread returns an
// errno (the first is named; every other thread is still asked) or does not
// answer within `limit` (a thread that blocks the signal; the threads done
// so far stay done).
Error RunOnEveryThread(int (*fn)(const void* arg), const void* arg,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace twk::confine
