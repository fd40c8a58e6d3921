// Capabilities of a thread: a set as a bitmask of CAP_* numbers, its text
// ("cap_chown,cap_fowner"), and the drop of every capability outside a set
// from the thread's effective, permitted, inheritable, ambient and bounding
// sets. Capabilities are per thread on Linux: see every_thread.h to drop them
// in the whole process.
#pragma once

#include <cstdint>
#include <string>

namespace twk::confine {

using CapabilitySet = uint64_t;

constexpr CapabilitySet Capability(int cap) { return CapabilitySet{1} << cap; }

// "cap_chown,cap_fowner": the names of the set's members in number order, as
// libcap and getpcaps spell them ("cap_N" for numbers without a name here);
// "" for the empty set.
std::string CapabilityText(CapabilitySet set);

// The calling thread's effective set.
CapabilitySet EffectiveCapabilities();

// The highest capability number this kernel knows.
int LastCapability();

// Drops from the calling thread every capability outside `keep`: first from
// the bounding set (while CAP_SETPCAP is still there, and only if the thread
// has it; numbers up to `last`),
// then the ambient set, then effective, permitted and inheritable (which keep
// `keep` where they had it; inheritable keeps nothing). Returns 0 or an
// errno. Only system calls: safe in a signal handler.
int DropCapabilitiesOfThisThread(CapabilitySet keep, int last);

}  // namespace twk::confine
