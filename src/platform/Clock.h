#pragma once
// The one clock of the library: wall time (UTC since 1970) and monotonic time.
#include <cstdint>
#include <ctime>
#include "platform/Export.h"

namespace VykPlatform {
// Milliseconds of the monotonic clock since an arbitrary start (system boot on Linux).
VYK_EXPORT uint64_t MonotonicMillis();
// The monotonic milliseconds in 32 bits, wrapping (a tick count).
VYK_EXPORT uint32_t TickCount();
// Milliseconds since 1970-01-01 UTC.
VYK_EXPORT int64_t WallClockMillis();
// Microseconds since 1970-01-01 UTC.
VYK_EXPORT int64_t WallClockMicros();
// The local calendar time of seconds since 1970 (the system's time zone); false when the
// value cannot be converted.
VYK_EXPORT bool LocalTimeOf(int64_t secondsSince1970, std::tm& out);

// What the clocks above read. Tests replace it to move the clocks (a wall clock set back, a
// monotonic clock that runs fast); nullptr restores the system's clocks. A member left null
// reads the system's clock.
struct ClockSource {
    uint64_t (*monotonicMillis)();
    int64_t (*wallClockMillis)();
};
VYK_EXPORT void SetClockSource(const ClockSource* source);
} // namespace VykPlatform
