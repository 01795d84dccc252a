#include "platform/Thread.h"
#include <sys/syscall.h>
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

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "a thread handle holds a pthread_t");
} // namespace

uint64_t CurrentThreadId()
{
    return uint64_t(syscall(SYS_gettid));
}

ThreadHandle CurrentThreadHandle()
{
    ThreadHandle h;
    const pthread_t self = pthread_self();
    std::memcpy(&h.value, &self, sizeof self);
    return h;
}

uint64_t ThreadCpuMs(ThreadHandle thread)
{
    pthread_t t;
    std::memcpy(&t, &thread.value, sizeof t);
    return ThreadCpuMs(t);
}

uint64_t CurrentThreadCpuMs()
{
    return ClockMs(CLOCK_THREAD_CPUTIME_ID);
}

uint64_t ThreadCpuMs(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    return ClockMs(clock);
}

void SetCurrentThreadName(const char* name)
{
    if (!name) return;
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = 0;
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace VykPlatform
