/*
 * Hands out thread ids and CPU clocks as plain numbers. A thread encodes its own clock with
 * CurrentThreadCpuClock, and another thread passes that number to ThreadCpuMs to read it.
 */
#include "platform/ThreadId.h"
#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>
#include <cstring>
#include <ctime>

namespace VykPlatform {

namespace {
uint64_t ClockMs(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
} // namespace

uint64_t CurrentThreadId()
{
    return uint64_t(syscall(SYS_gettid));
}

uint64_t CurrentThreadCpuMs()
{
    return ClockMs(CLOCK_THREAD_CPUTIME_ID);
}

uint64_t CurrentThreadCpuClock()
{
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return 0;
    // Kept with a marker bit, so that 0 stays "none" whatever the clock's number.
    return (uint64_t(1) << 32) | uint32_t(clock);
}

uint64_t ThreadCpuMs(uint64_t cpuClock)
{
    if ((cpuClock >> 32) != 1) return 0;
    // Clock numbers can be negative, hence the way back through int32_t: -6 is kept as 0x1FFFFFFFA
    // and becomes -6 again.
    return ClockMs(clockid_t(int32_t(uint32_t(cpuClock))));
}

void SetCurrentThreadName(const char* name)
{
    if (!name) return;
    // Linux keeps 16 bytes including the terminator and rejects longer names, so at most 15 bytes
    // are passed on.
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = 0;
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace VykPlatform
