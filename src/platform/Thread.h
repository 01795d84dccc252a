#pragma once
// Thread facilities: ids, names, ticks and CPU times.
#include <cstdint>
#include "common/VykExport.h"

namespace VykPlatform {

// The kernel's id of the calling thread.
VYK_EXPORT uint32_t CurrentThreadId();
// Milliseconds of a monotonic clock, 32 bits, wrapping.
VYK_EXPORT uint32_t TickCount();
// Milliseconds since 1970 UTC.
VYK_EXPORT int64_t UtcNowMs();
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
