/*
 * Reads time through clock_gettime unless a replacement source is set. Each time reader loads the
 * shared source pointer once per call and falls back to the system clock when the pointer or the
 * member it needs is null. SetClockSource stores only the pointer, so the object must outlive its
 * use.
 */
#include "platform/Clock.h"
#include <atomic>
#include <ctime>

namespace VykPlatform {

namespace {
struct timespec Now(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) ts = {0, 0};
    return ts;
}

std::atomic<const ClockSource*> s_source{nullptr};
} // namespace

void SetClockSource(const ClockSource* source)
{
    s_source.store(source, std::memory_order_release);
}

uint64_t MonotonicMillis()
{
    const ClockSource* source = s_source.load(std::memory_order_acquire);
    if (source && source->monotonicMillis) return source->monotonicMillis();
    const struct timespec ts = Now(CLOCK_MONOTONIC);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount()
{
    // The cast keeps the low 32 bits, so the count wraps after 4294967296 ms, about 49.7 days;
    // unsigned subtraction of two ticks stays right across one wrap.
    return uint32_t(MonotonicMillis());
}

int64_t WallClockMillis()
{
    const ClockSource* source = s_source.load(std::memory_order_acquire);
    if (source && source->wallClockMillis) return source->wallClockMillis();
    const struct timespec ts = Now(CLOCK_REALTIME);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t WallClockMicros()
{
    const ClockSource* source = s_source.load(std::memory_order_acquire);
    if (source && source->wallClockMillis) return source->wallClockMillis() * 1000;
    const struct timespec ts = Now(CLOCK_REALTIME);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace VykPlatform

namespace VykPlatform {
bool LocalTimeOf(int64_t secondsSince1970, std::tm& out)
{
    const time_t t = static_cast<time_t>(secondsSince1970);
    return localtime_r(&t, &out) != nullptr;
}
} // namespace VykPlatform
