/*
 * Implements events on an eventfd counter, where non-zero means signalled. Set adds to the
 * counter, a read empties it in one step, and Wait polls the descriptor, reading only for
 * auto-reset events.
 */
#include "platform/Event.h"
#include "platform/Clock.h"
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace VykPlatform {

VykEvent::VykEvent(bool manualReset, bool initiallySet) : m_fd(-1), m_manual(manualReset)
{
    // Non-blocking, so reading an unset event in Reset or Consume returns at once instead of
    // hanging.
    m_fd = eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

VykEvent::~VykEvent()
{
    if (m_fd >= 0) close(m_fd);
}

void VykEvent::Set()
{
    // The counter only needs to be non-zero; a second Set before a Reset or a
    // consuming wait changes nothing observable.
    uint64_t one = 1;
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void VykEvent::Reset()
{
    uint64_t value;
    while (read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// One read takes the whole counter: after three Sets the first Consume gives true and the next
// false.
bool VykEvent::Consume()
{
    uint64_t value;
    for (;;) {
        if (read(m_fd, &value, sizeof value) == sizeof value) return true;
        if (errno != EINTR) return false;
    }
}

bool VykEvent::IsSet() const
{
    struct pollfd p = {m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool VykEvent::Wait(uint32_t timeoutMs)
{
    // A fixed deadline keeps interrupted polls and signals lost to other waiters from lengthening
    // the wait.
    const int64_t deadline = timeoutMs == kInfinite ? 0 : int64_t(MonotonicMillis()) + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            const int64_t left = deadline - int64_t(MonotonicMillis());
            wait = left > 0 ? int(left > 0x7FFFFFFF ? 0x7FFFFFFF : left) : 0;
        }
        struct pollfd p = {m_fd, POLLIN, 0};
        const int rc = poll(&p, 1, wait);
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0 && (p.revents & POLLIN)) {
            if (m_manual) return true;
            if (Consume()) return true;   // another waiter may have taken it first
        }
        // poll takes an int, so 3000000000 ms is waited in two parts; only a zero-length poll that
        // finds nothing is the real time-out.
        if (rc == 0 && wait == 0) return false;
    }
}

} // namespace VykPlatform
