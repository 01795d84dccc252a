/*
 * Resolves names to datagram addresses and runs the sockets for them. UdpResolve yields addresses
 * that UdpSocket turns into descriptors; these go through UdpConnect to UdpSend, or straight to
 * UdpSendTo, and end in UdpClose. UdpBindLoopback and UdpReceive form a receiving side, and
 * NumericNameInfo turns an address back into text.
 */
#include "platform/Udp.h"
#include "platform/Socket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace VykPlatform {

bool UdpResolve(const std::string& host, const std::string& service, std::vector<UdpAddress>& out, std::string& error)
{
    out.clear();
    std::vector<SocketAddress> found;
    int code = 0, sysErr = 0;
    if (!Resolve(host.c_str(), service.c_str(), AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP, found, code, sysErr, error))
        return false;
    out = std::move(found);
    // An empty list counts as a failure, so true means at least one address.
    if (out.empty()) {
        error = "no usable address";
        return false;
    }
    return true;
}

int UdpSocket(const UdpAddress& address, int& err)
{
    return SocketCreate(address.family, address.socktype, address.protocol, err);
}

// Connecting a datagram socket only records the peer and exchanges no packets, so success does not
// show that anyone is listening.
bool UdpConnect(int fd, const UdpAddress& address, int& err)
{
    int rc;
    do {
        rc = connect(fd, address.Addr(), address.length);
    } while (rc != 0 && errno == EINTR);
    err = rc == 0 ? 0 : errno;
    return rc == 0;
}

// On a connected socket an error caused by an earlier datagram, such as ECONNREFUSED, can be
// reported by a later send.
long UdpSend(int fd, const void* data, size_t size, int& err)
{
    ssize_t n;
    do {
        n = send(fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

long UdpSendTo(int fd, const void* data, size_t size, const UdpAddress& address, int& err)
{
    ssize_t n;
    do {
        n = sendto(fd, data, size, MSG_NOSIGNAL, address.Addr(), address.length);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

void UdpClose(int fd)
{
    if (fd >= 0) close(fd);
}

int UdpBindLoopback(bool ipv6, uint16_t& port)
{
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    // Large enough for either family; zeroing it also leaves the IPv6 flow label and scope at 0.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof(*a);
    }
    // getsockname replaces the requested port in ss with the bound one, which is how a port of 0
    // becomes the number the system chose. If either call fails, fd is closed here because the
    // caller gets only -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

long UdpReceive(int fd, void* buffer, size_t size, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    ssize_t n;
    do {
        // poll can report a datagram that is then dropped, for instance over a bad checksum;
        // MSG_DONTWAIT makes recv return -1 in that case instead of blocking. An empty datagram
        // gives 0.
        n = recv(fd, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool NumericNameInfo(const sockaddr* address, unsigned int length, std::string& host, std::string& service, int& code,
                     std::string& error)
{
    char h[1025];
    char s[32];
    code = getnameinfo(address, length, h, sizeof(h), s, sizeof(s), NI_NUMERICHOST | NI_NUMERICSERV);
    if (code != 0) {
        // EAI_SYSTEM only says that the reason is in errno, so the text comes from there; the
        // other codes have texts of their own.
        error = code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
        return false;
    }
    host = h;
    service = s;
    return true;
}


} // namespace VykPlatform
