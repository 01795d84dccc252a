/*
 * Blocks the calling thread with nanosleep, which writes back the remaining time for each retry.
 */
#include "platform/Sleep.h"
#include <cerrno>
#include <ctime>

namespace VykPlatform {

void SleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace VykPlatform
