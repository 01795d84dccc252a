/*
 * Puts a thread to sleep on a 32-bit word and wakes one sleeper, through raw futex system calls.
 * The kernel compares the word with expected before it sleeps, so a change made just before is not
 * slept through.
 */
#include "platform/WakeWord.h"
#include "platform/Event.h"
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VykPlatform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a word to sleep on is a plain 32-bit word");

void SleepOnWord(const std::atomic<uint32_t>* word, uint32_t expected, uint32_t ms)
{
    timespec limit{};
    timespec* relative = nullptr;
    if (ms != kInfinite) {
        // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
        limit.tv_sec = time_t(ms / 1000);
        limit.tv_nsec = long(ms % 1000) * 1000000L;
        relative = &limit;
    }
    // The limit is relative and measured on the monotonic clock.
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void WakeOneOnWord(const std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace VykPlatform
