#pragma once
// Clocks of the platform: the monotonic tick count and the wall clock.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {
// Milliseconds of the monotonic clock since an arbitrary start (system boot on Linux).
VYK_EXPORT uint64_t MonotonicMillis();
// Milliseconds since 1970-01-01 UTC.
VYK_EXPORT int64_t WallClockMillis();
// Microseconds since 1970-01-01 UTC.
VYK_EXPORT int64_t WallClockMicros();
} // namespace VykPlatform
