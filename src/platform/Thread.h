#pragma once
// Thread facilities: ids, names, ticks and CPU times.
#include <cstdint>
#include <pthread.h>
#include "platform/Export.h"

namespace VykPlatform {

// The kernel's id of the calling thread.
VYK_EXPORT uint32_t CurrentThreadId();
// Milliseconds of a monotonic clock, 32 bits, wrapping.
VYK_EXPORT uint32_t TickCount();
// Milliseconds since 1970 UTC.
VYK_EXPORT int64_t UtcNowMs();
// CPU time (kernel plus user) of the calling thread in ms, 0 when unavailable.
VYK_EXPORT uint64_t CurrentThreadCpuMs();
// CPU time of a live thread in ms, 0 when unavailable.
VYK_EXPORT uint64_t ThreadCpuMs(pthread_t thread);
// Names the calling thread for the system tools (cut to what the kernel keeps).
VYK_EXPORT void SetCurrentThreadName(const char* name);

} // namespace VykPlatform
