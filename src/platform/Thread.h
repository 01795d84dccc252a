#pragma once
// Thread facilities: ids, names and CPU times (platform/ThreadId.h), the 32-bit tick count
// (platform/Clock.h).
#include <cstdint>
#include <pthread.h>
#include "platform/Clock.h"
#include "platform/Export.h"
#include "platform/ThreadId.h"

namespace VykPlatform {

// CPU time of a live thread in ms, 0 when unavailable. Prefer ThreadCpuMs(ThreadHandle).
VYK_EXPORT uint64_t ThreadCpuMs(pthread_t thread);

} // namespace VykPlatform
