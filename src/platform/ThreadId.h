#pragma once
// Identity of threads: the kernel's id, a CPU clock by which another thread reads a thread's
// CPU time, its name for the system tools. No system thread type crosses this interface.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// The kernel's id of the calling thread (what ps and /proc show).
VYK_EXPORT uint64_t CurrentThreadId();
// CPU time (kernel plus user) of the calling thread in ms, 0 when unavailable.
VYK_EXPORT uint64_t CurrentThreadCpuMs();
// The calling thread's CPU clock as a value that other threads can read through
// ThreadCpuMs while the thread lives (0 when unavailable).
VYK_EXPORT uint64_t CurrentThreadCpuClock();
// CPU time in ms of the live thread whose clock this is, 0 when unavailable.
VYK_EXPORT uint64_t ThreadCpuMs(uint64_t cpuClock);
// Names the calling thread for the system tools (cut to what the kernel keeps).
VYK_EXPORT void SetCurrentThreadName(const char* name);

} // namespace VykPlatform
