// Names the calling thread, so that `top -H`, `ps -L` and /proc show which
// of the plugin's tasks uses the CPU (and benchmarks can report each one).
#pragma once

#include <pthread.h>

namespace twk::sync {

// `name` is at most 15 bytes; a longer one leaves the thread's name as it was.
inline void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace twk::sync
