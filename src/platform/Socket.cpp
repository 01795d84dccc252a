/*
 * Wraps the Linux socket, resolver and poll calls in free functions that report failures through
 * their return value and, mostly, an errno value in err. A server goes through SocketCreate, the
 * option setters, SocketBindLocal, SocketListen and SocketAccept; a client uses
 * SocketConnectStart, or SocketConnectTo for a blocking connect. SocketAddress carries raw socket
 * addresses between the resolver, bind, connect and the formatting functions. Descriptors belong
 * to the caller, who releases them with SocketClose. The only state kept here is the once flag for
 * the process-wide SIGPIPE setting.
 */
#include "platform/Socket.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Event.h"
#include "platform/Udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <mutex>

namespace VykPlatform {

const int kAfInet = AF_INET;
const int kAfInet6 = AF_INET6;
const int kAfUnspec = AF_UNSPEC;
const int kSockStream = SOCK_STREAM;
const int kSockDgram = SOCK_DGRAM;
const int kIpProtoTcp = IPPROTO_TCP;

namespace {

// Must receive the system call's result directly: any other call in between could overwrite errno.
// On success err is cleared to 0, so a stale code doesn't survive.
bool Result(int rc, int& err)
{
    err = rc == 0 ? 0 : errno;
    return rc == 0;
}

bool SetInt(int fd, int level, int name, int value, int& err)
{
    return Result(setsockopt(fd, level, name, &value, sizeof value), err);
}

// Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. Zero means no
// timeout to the kernel, so a negative value, clamped to 0, also waits without limit.
bool SetTimeout(int fd, int name, int ms, int& err)
{
    if (ms < 0) ms = 0;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return Result(setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv), err);
}

// Returns -1 when the query itself fails, which the callers below must tell apart from an option's
// value.
int GetInt(int fd, int name)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0) return -1;
    return value;
}

// Shared by the local and peer lookups. The output is reset first, so a failure leaves an empty
// address; len goes in as the buffer's capacity and comes back as the address's size.
bool Name(int fd, bool peer, SocketAddress& out, int& err)
{
    out = SocketAddress();
    socklen_t len = sizeof out.addr;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(out.addr), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(out.addr), &len);
    if (!Result(rc, err)) return false;
    out.length = len;
    out.family = reinterpret_cast<sockaddr*>(out.addr)->sa_family;
    out.socktype = SOCK_STREAM;
    return true;
}

} // namespace

int SocketCreate(int family, int type, int protocol, int& err)
{
    // Setting close-on-exec within the call leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    err = fd < 0 ? errno : 0;
    return fd;
}

void SocketClose(int fd)
{
    if (fd >= 0) close(fd);
}

bool SocketSetV6Only(int fd, bool on, int& err) { return SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0, err); }

bool SocketSetKeepAlive(int fd, bool on, int& err) { return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, err); }

// With on set and seconds 0, closing a TCP socket discards unsent data and resets the connection;
// a positive value lets close wait up to that long for the data to go out.
bool SocketSetLinger(int fd, bool on, int seconds, int& err)
{
    struct linger l;
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return Result(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), err);
}

// Call before binding, since the options are consulted at bind time. The second option is tried
// only if the first succeeded, so err belongs to the one that failed.
bool SocketSetExclusiveAddress(int fd, int& err)
{
    // Linux refuses a second bind of a bound address unless both sockets ask for reuse.
    return SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 0, err) && SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 0, err);
}

bool SocketSetNonBlocking(int fd, bool on, int& err)
{
    // Reads the flags first so that only O_NONBLOCK changes and the other status flags are kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        err = errno;
        return false;
    }
    return Result(fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), err);
}

bool SocketSetSendTimeout(int fd, int ms, int& err) { return SetTimeout(fd, SO_SNDTIMEO, ms, err); }
bool SocketSetReceiveTimeout(int fd, int ms, int& err) { return SetTimeout(fd, SO_RCVTIMEO, ms, err); }

// Gives 0, which is AF_UNSPEC, when the descriptor is not a usable socket.
int SocketFamily(int fd)
{
    const int v = GetInt(fd, SO_DOMAIN);
    return v < 0 ? 0 : v;
}

bool SocketIsListening(int fd) { return GetInt(fd, SO_ACCEPTCONN) == 1; }

// Reading SO_ERROR also clears it, so a second call no longer sees the same error. After a pending
// connect, 0 means connected, and -1 means the query failed.
int SocketTakeError(int fd) { return GetInt(fd, SO_ERROR); }

// Any family other than AF_INET6 is bound as IPv4. Port 0 lets the kernel choose a free port,
// which SocketLocalPort can read afterwards. The port should be within 0..65535, as the cast keeps
// just the low 16 bits.
bool SocketBindLocal(int fd, int family, bool allInterfaces, int port, int& err)
{
    SocketAddress a;
    if (family == AF_INET6) {
        sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(a.addr);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(uint16_t(port));
        s->sin6_addr = allInterfaces ? in6addr_any : in6addr_loopback;
        a.length = sizeof *s;
    } else {
        sockaddr_in* s = reinterpret_cast<sockaddr_in*>(a.addr);
        s->sin_family = AF_INET;
        s->sin_port = htons(uint16_t(port));
        s->sin_addr.s_addr = htonl(allInterfaces ? INADDR_ANY : INADDR_LOOPBACK);
        a.length = sizeof *s;
    }
    a.family = family;
    return SocketBind(fd, a, err);
}

bool SocketBind(int fd, const SocketAddress& address, int& err)
{
    return Result(bind(fd, address.Addr(), address.length), err);
}

bool SocketListen(int fd, int backlog, int& err) { return Result(listen(fd, backlog), err); }

// Returns the port in host byte order, or -1 when the lookup fails or the socket is not an IP one.
int SocketLocalPort(int fd)
{
    SocketAddress a;
    int err;
    if (!Name(fd, false, a, err)) return -1;
    if (a.family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a.addr)->sin6_port);
    if (a.family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a.addr)->sin_port);
    return -1;
}

// On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so a caller that
// needs it must set it again. With a non-blocking listener and nobody waiting, this returns -1
// with EAGAIN.
int SocketAccept(int fd, int& err)
{
    int s;
    do {
        s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    err = s < 0 ? errno : 0;
    return s;
}

// Returns 0 when connected at once, 1 when the attempt is pending and -1 when it failed. For 1,
// err still holds the pending code, so test the return value and not err; the final outcome comes
// from SocketTakeError once the socket is writable.
int SocketConnectStart(int fd, const SocketAddress& address, int& err)
{
    int rc;
    do {
        rc = connect(fd, address.Addr(), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        err = 0;
        return 0;
    }
    err = errno;
    return err == EINPROGRESS || err == EAGAIN ? 1 : -1;
}

int SocketConnectTo(const char* numericHost, int port, int& err)
{
    std::vector<SocketAddress> list;
    int code = 0;
    std::string text;
    const std::string service = std::to_string(port);
    addrinfo hints{};
    // Both flags forbid lookups, so a host name fails here at once instead of waiting for DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    code = getaddrinfo(numericHost, service.c_str(), &hints, &ai);
    if (code != 0 || !ai) {
        // All parse failures are reported as EINVAL, because resolver codes are not errno values.
        err = EINVAL;
        return -1;
    }
    const int fd = SocketCreate(ai->ai_family, SOCK_STREAM, 0, err);
    if (fd >= 0) {
        int rc;
        do {
            rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Saved before the cleanup calls, which may change errno.
            err = errno;
            close(fd);
            freeaddrinfo(ai);
            return -1;
        }
    }
    // Also reached when SocketCreate failed; fd is then -1 and err is already set.
    freeaddrinfo(ai);
    return fd;
}

bool SocketPeerAddress(int fd, SocketAddress& out, int& err) { return Name(fd, true, out, err); }
bool SocketLocalAddress(int fd, SocketAddress& out, int& err) { return Name(fd, false, out, err); }

bool AddressIsLoopback(const SocketAddress& address)
{
    if (address.family == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address.addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            uint32_t v4;
            // A mapped address holds its IPv4 part in the last 4 of 16 bytes.
            std::memcpy(&v4, a.s6_addr + 12, 4);
            return ntohl(v4) == INADDR_LOOPBACK;
        }
        return false;
    }
    if (address.family == AF_INET && address.length >= sizeof(sockaddr_in))
        return ntohl(reinterpret_cast<const sockaddr_in*>(address.addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
    return false;
}

// Appends to out without clearing it, so results of several lookups can be collected; a failed
// lookup adds nothing. On failure, code holds the resolver's code, and sysErr holds errno only for
// EAI_SYSTEM and is 0 otherwise. Success leaves text unchanged.
bool Resolve(const char* host, const char* service, int family, int socktype, int protocol,
             std::vector<SocketAddress>& out, int& code, int& sysErr, std::string& text)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    addrinfo* list = nullptr;
    code = getaddrinfo(host, service, &hints, &list);
    sysErr = 0;
    if (code != 0) {
        sysErr = code == EAI_SYSTEM ? errno : 0;
        text = code == EAI_SYSTEM ? std::strerror(sysErr) : gai_strerror(code);
        return false;
    }
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An address too large for the fixed buffer is skipped, so the copy below can't overrun
        // it.
        if (ai->ai_addrlen > sizeof(SocketAddress::addr)) continue;
        SocketAddress a;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        std::memcpy(a.addr, ai->ai_addr, ai->ai_addrlen);
        a.length = static_cast<unsigned int>(ai->ai_addrlen);
        out.push_back(a);
    }
    freeaddrinfo(list);
    return true;
}

uint32_t ResolveErrorCode(int code, int sysErr)
{
    // An EAI_SYSTEM without an errno value has nothing to translate and ends in the default case.
    if (code == EAI_SYSTEM && sysErr != 0) return WinErrorFromErrno(sysErr);
    switch (code) {
    case EAI_NONAME:
        return 11001;
    case EAI_AGAIN:
        return 11002;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return 11004;
#endif
    default:
        return 11003;
    }
}

// Formats without a name lookup. A null service asks for the host alone, and host and service are
// assigned only on success.
bool NumericHost(const SocketAddress& address, std::string& host, std::string* service, int& code, std::string& text)
{
    char h[1025];
    char s[32];
    code = getnameinfo(address.Addr(), address.length, h, sizeof h, service ? s : nullptr, service ? sizeof s : 0,
                       NI_NUMERICHOST | (service ? NI_NUMERICSERV : 0));
    if (code != 0) {
        text = code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
        return false;
    }
    host = h;
    if (service) *service = s;
    return true;
}

// May accept fewer bytes than given, so the caller must send the rest itself. MSG_NOSIGNAL turns a
// write to a closed connection into EPIPE instead of a SIGPIPE that could end the process.
long SocketSend(int fd, const void* data, size_t size, int& err)
{
    ssize_t n;
    do {
        n = send(fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    return long(n);
}

// On a stream socket, 0 for a nonzero size means the peer has finished sending; -1 is a failure
// with err set.
long SocketReceive(int fd, void* data, size_t size, int& err)
{
    ssize_t n;
    do {
        n = recv(fd, data, size, 0);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : 0;
    return long(n);
}

bool SocketShutdownWrite(int fd, int& err) { return Result(shutdown(fd, SHUT_WR), err); }

void SocketsIgnoreBrokenPipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old;
        if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
        // Only the default action is replaced, so a handler installed earlier by the host stays.
        // SA_SIGINFO is tested first because the two handler fields may share storage, and
        // sa_handler is meaningful only without that flag.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
            struct sigaction ign{};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

// Fills the result flags of each entry and returns poll's count, 0 on timeout. An error or invalid
// descriptor is reported even if the entry asked for nothing, whereas readable and closed are set
// only on request.
int PollMany(std::vector<PollEntry>& entries, uint32_t timeoutMs, int& err)
{
    std::vector<pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        PollEntry& e = entries[i];
        e.readable = e.closed = e.error = false;
        fds[i].fd = e.fd;
        fds[i].events = short((e.read ? POLLIN : 0) | (e.peerClosed ? POLLRDHUP : 0));
        fds[i].revents = 0;
    }
    // A fixed deadline makes a retry after a signal wait only for what is left: with 1000 ms and a
    // signal after 300, the next poll gets 700.
    const uint64_t deadline = timeoutMs == kInfinite ? 0 : MonotonicMillis() + timeoutMs;
    int n;
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            const uint64_t now = MonotonicMillis();
            const uint64_t left = deadline > now ? deadline - now : 0;
            // Poll takes an int and treats negative values as endless, so a larger remainder is
            // capped: 3000000000 becomes 2147483647.
            wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
        }
        n = poll(fds.data(), fds.size(), wait);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
        err = errno;
        return -1;
    }
    err = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        PollEntry& e = entries[i];
        const short r = fds[i].revents;
        e.readable = e.read && (r & POLLIN);
        e.closed = e.peerClosed && (r & (POLLRDHUP | POLLHUP));
        e.error = (r & (POLLERR | POLLNVAL)) != 0;
    }
    return n;
}

bool ParseIpv4(const char* text, uint32_t& address)
{
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

std::string FormatIpv4(uint32_t address)
{
    in_addr a;
    a.s_addr = htonl(address);
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

// Here address is expected in network byte order and port in host order, so a value from ParseIpv4
// needs htonl first.
bool NumericHostV4(uint32_t address, uint16_t port, std::string& host, std::string& service, int& code,
                   std::string& error)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return NumericNameInfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, service, code, error);
}

bool NumericHostV6(const In6Address& address, uint16_t port, std::string& host, std::string& service, int& code,
                   std::string& error)
{
    // The scope id stays 0, so a link-local address is formatted without its interface.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = address;
    sa.sin6_port = htons(port);
    return NumericNameInfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, service, code, error);
}

// The family is read first, since it decides how many bytes are copied; the caller's buffer must
// hold the full structure for that family. The address bytes stay in network order while the port
// becomes host order. IPv4 fills only the first 4 bytes of addr, and an unknown family changes no
// output.
bool SplitSocketAddress(const void* address, int& family, uint8_t addr[16], uint16_t& port)
{
    sa_family_t f;
    std::memcpy(&f, static_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof f);
    if (f == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, address, sizeof a);
        std::memcpy(addr, &a.sin_addr, 4);
        port = ntohs(a.sin_port);
    } else if (f == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, address, sizeof a);
        std::memcpy(addr, &a.sin6_addr, 16);
        port = ntohs(a.sin6_port);
    } else {
        return false;
    }
    family = f;
    return true;
}

} // namespace VykPlatform
