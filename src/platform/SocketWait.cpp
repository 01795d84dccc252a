/*
 * Turns a poll on one descriptor into a ready count, a pending socket error and an exception flag.
 * A deadline on the monotonic clock, fixed before the first poll, bounds the wait even when
 * signals interrupt it.
 */
#include "platform/SocketWait.h"
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <ctime>

namespace VykPlatform {

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

SocketWaitResult WaitSocket(int fd, bool forRead, bool forWrite, int timeoutSec)
{
    SocketWaitResult r;
    if (!forRead && !forWrite) {
        r.result = -1;
        r.sysError = EINVAL;
        return r;
    }
    if (timeoutSec < 0) timeoutSec = 0;
    struct pollfd p;
    p.fd = fd;
    p.events = short(POLLPRI | (forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    p.revents = 0;
    const long long deadline = NowMs() + (long long)timeoutSec * 1000;
    int n;
    for (;;) {
        // The remaining time is worked out anew for each poll: with a timeout of 5 seconds and a
        // signal after 2, the next poll gets about 3000 ms.
        long long left = deadline - NowMs();
        if (left < 0) left = 0;
        n = poll(&p, 1, int(left));
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
        r.result = -1;
        r.sysError = errno;
        return r;
    }
    r.result = n;
    if (n == 0) return r;
    // poll counts an invalid descriptor as ready, so result stays 1 here and sysError carries the
    // reason.
    if (p.revents & POLLNVAL) {
        r.exception = true;
        r.sysError = EBADF;
        return r;
    }
    // A pending error comes with POLLERR (or a hang-up); only then is it asked for.
    if (p.revents & (POLLERR | POLLHUP)) {
        int soError = 0;
        socklen_t len = sizeof soError;
        // Reading SO_ERROR also clears it, so a caller has to take the error from pendingError and
        // not ask the socket again.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0) r.pendingError = soError;
    }
    if (p.revents & POLLPRI) r.exception = true;
    return r;
}

} // namespace VykPlatform
