/*
 * Wraps accept, receive, send and close for callers that hold bare descriptors and raw address
 * bytes. The accept, receive and send loops start again when a signal interrupts them, and err is
 * 0 after a success. Addresses coming from the kernel are limited to the SocketAddress buffer and
 * tagged with their family, while addresses going to it pass CheckAddress first.
 */
#include "platform/SocketIo.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VykPlatform {

bool IsSocket(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Any fstat failure is reported as EBADF, and a descriptor that is refused stays open.
bool SocketCloseChecked(int fd, int& err)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = EBADF;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        err = ENOTSOCK;
        return false;
    }
    // The descriptor is gone after close, whatever it reports (EINTR included).
    close(fd);
    err = 0;
    return true;
}

int SocketAcceptFrom(int fd, SocketAddress& peer, int& err)
{
    peer = SocketAddress();
    int s;
    do {
        // accept4 overwrites length, so each retry has to offer the full buffer size again.
        socklen_t length = sizeof(peer.addr);
        s = accept4(fd, reinterpret_cast<sockaddr*>(peer.addr), &length, SOCK_CLOEXEC);
        // The kernel reports the untruncated address size, which can exceed the buffer; the cap
        // keeps peer.length within addr.
        peer.length = s < 0 ? 0 : (length > sizeof(peer.addr) ? sizeof(peer.addr) : length);
    } while (s < 0 && errno == EINTR);
    err = s < 0 ? errno : 0;
    if (s >= 0) {
        sa_family_t family = AF_UNSPEC;
        if (peer.length >= sizeof(sa_family_t)) std::memcpy(&family, peer.addr, sizeof(family));
        peer.family = family;
        peer.socktype = SOCK_STREAM;
    }
    return s;
}

// Besides the bytes, only length and family of from are filled in; socktype and protocol stay 0. A
// datagram longer than size loses its tail, and the returned count does not show that.
long SocketReceiveFrom(int fd, void* data, size_t size, SocketAddress& from, int& err)
{
    from = SocketAddress();
    ssize_t n;
    do {
        socklen_t length = sizeof(from.addr);
        n = recvfrom(fd, data, size, 0, reinterpret_cast<sockaddr*>(from.addr), &length);
        from.length = n < 0 ? 0 : (length > sizeof(from.addr) ? sizeof(from.addr) : length);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    if (n >= 0 && from.length >= sizeof(sa_family_t)) {
        sa_family_t family = AF_UNSPEC;
        std::memcpy(&family, from.addr, sizeof(family));
        from.family = family;
    }
    return long(n);
}

namespace {
// Returns 0 or the errno to report. The length must match the family's structure exactly: for
// AF_INET 16 bytes pass, while 15 or 28 give EINVAL. The family is read only once the length is
// known to cover it.
int CheckAddress(const void* address, size_t length)
{
    if (!address || length < sizeof(sa_family_t)) return EINVAL;
    sa_family_t family;
    std::memcpy(&family, address, sizeof(family));
    if (family == AF_INET) return length == sizeof(sockaddr_in) ? 0 : EINVAL;
    if (family == AF_INET6) return length == sizeof(sockaddr_in6) ? 0 : EINVAL;
    return EAFNOSUPPORT;
}
} // namespace

bool IsInetAddress(const void* address, size_t length) { return CheckAddress(address, length) == 0; }

long SocketSendToRaw(int fd, const void* data, size_t size, const void* address, size_t length, int& err)
{
    // No address: the socket's own peer (a connected socket's receive gives none).
    err = length == 0 ? 0 : CheckAddress(address, length);
    if (err != 0) return -1;
    sockaddr_storage to;   // aligned copy of the caller's bytes
    // A nonzero length has passed CheckAddress, so it is at most sizeof(sockaddr_in6) and fits in
    // to.
    if (length) std::memcpy(&to, address, length);
    const sockaddr* target = length ? reinterpret_cast<const sockaddr*>(&to) : nullptr;
    ssize_t n;
    do {
        n = sendto(fd, data, size, MSG_NOSIGNAL, target, socklen_t(length));
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    return long(n);
}

} // namespace VykPlatform
