#pragma once
// Stream sockets: creation (always close-on-exec), the options the library sets, binding to
// the loopback or the unspecified address, listening, accepting, non-blocking connects, peer
// addresses, name resolution, and one wait over many sockets and event descriptors (poll).
// A socket is its file descriptor; -1 is none. Failures give the errno in err.
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/InetTypes.h"
#include <vector>
#include "platform/Export.h"

struct sockaddr;

namespace VykPlatform {

// A socket address with what a socket for it needs.
struct SocketAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    unsigned char addr[128] = {};   // a sockaddr_storage
    unsigned int length = 0;
    const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(addr); }
};

// Family numbers for callers that include no system header.
VYK_EXPORT extern const int kAfInet;
VYK_EXPORT extern const int kAfInet6;
VYK_EXPORT extern const int kAfUnspec;
VYK_EXPORT extern const int kSockStream;
VYK_EXPORT extern const int kSockDgram;
VYK_EXPORT extern const int kIpProtoTcp;

// socket(family, type | SOCK_CLOEXEC, protocol); -1 with err.
VYK_EXPORT int SocketCreate(int family, int type, int protocol, int& err);
VYK_EXPORT void SocketClose(int fd);

VYK_EXPORT bool SocketSetV6Only(int fd, bool on, int& err);
VYK_EXPORT bool SocketSetKeepAlive(int fd, bool on, int& err);
// SO_LINGER with the two halves.
VYK_EXPORT bool SocketSetLinger(int fd, bool on, int seconds, int& err);
// No other socket may bind the address while this one holds it: address and port reuse off.
VYK_EXPORT bool SocketSetExclusiveAddress(int fd, int& err);
VYK_EXPORT bool SocketSetNonBlocking(int fd, bool on, int& err);
// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds.
VYK_EXPORT bool SocketSetSendTimeout(int fd, int ms, int& err);
VYK_EXPORT bool SocketSetReceiveTimeout(int fd, int ms, int& err);
// The socket's address family (SO_DOMAIN); 0 when unknown.
VYK_EXPORT int SocketFamily(int fd);
// Whether the socket listens (SO_ACCEPTCONN).
VYK_EXPORT bool SocketIsListening(int fd);
// The pending error (SO_ERROR, which clears it); -1 when it cannot be read.
VYK_EXPORT int SocketTakeError(int fd);

// Binds to the unspecified address (allInterfaces) or the loopback address of the socket's
// family (IPv4 or IPv6), port in host order.
VYK_EXPORT bool SocketBindLocal(int fd, int family, bool allInterfaces, int port, int& err);
VYK_EXPORT bool SocketBind(int fd, const SocketAddress& address, int& err);
VYK_EXPORT bool SocketListen(int fd, int backlog, int& err);
// The port the socket is bound to (host order); -1 when unknown.
VYK_EXPORT int SocketLocalPort(int fd);
// accept4 with SOCK_CLOEXEC (the new socket blocking); -1 with err.
VYK_EXPORT int SocketAccept(int fd, int& err);

// Starts a connect: 0 connected, 1 in progress (non-blocking socket), -1 failed with err.
VYK_EXPORT int SocketConnectStart(int fd, const SocketAddress& address, int& err);
// Blocking connect to a numeric address and port, for tests and tools; -1 with err.
VYK_EXPORT int SocketConnectTo(const char* numericHost, int port, int& err);

VYK_EXPORT bool SocketPeerAddress(int fd, SocketAddress& out, int& err);
VYK_EXPORT bool SocketLocalAddress(int fd, SocketAddress& out, int& err);
// Whether the address is ::1, ::ffff:127.0.0.1 or 127.0.0.1 exactly.
VYK_EXPORT bool AddressIsLoopback(const SocketAddress& address);

// getaddrinfo with the hints; service may be null. The addresses in the resolver's order.
// False with the resolver's code in code (the errno for EAI_SYSTEM in sysErr) and its text.
VYK_EXPORT bool Resolve(const char* host, const char* service, int family, int socktype, int protocol,
                        std::vector<SocketAddress>& out, int& code, int& sysErr, std::string& text);
// The Winsock code of a failed resolution (11001 host not found, 11002 try again, 11003 no
// recovery, 11004 no data; the mapped errno for a system error).
VYK_EXPORT uint32_t ResolveErrorCode(int code, int sysErr);
// getnameinfo with numeric host (and service when asked); false with the code and text.
VYK_EXPORT bool NumericHost(const SocketAddress& address, std::string& host, std::string* service, int& code,
                            std::string& text);

// The numeric host and service texts (getnameinfo, numeric) of an IPv4 address in network order
// and a port in host order; false with the resolver's code and text.
VYK_EXPORT bool NumericHostV4(uint32_t address, uint16_t port, std::string& host, std::string& service, int& code,
                              std::string& error);
// The same for an IPv6 address (no flow label, no scope).
VYK_EXPORT bool NumericHostV6(const In6Address& address, uint16_t port, std::string& host, std::string& service,
                              int& code, std::string& error);
// The parts of an IPv4 or IPv6 socket address (a sockaddr_in or sockaddr_in6 at address): the
// family, the address bytes in network order (4 or 16 of addr) and the port in host order. False
// for other families.
VYK_EXPORT bool SplitSocketAddress(const void* address, int& family, uint8_t addr[16], uint16_t& port);

// A dotted IPv4 address text (four decimal parts, as inet_pton reads it) as a number in host
// order (127.0.0.1 is 0x7f000001). False for any other text.
VYK_EXPORT bool ParseIpv4(const char* text, uint32_t& address);
// The dotted text of an IPv4 address in host order.
VYK_EXPORT std::string FormatIpv4(uint32_t address);

// Sends and receives without signals (for tests and tools); the count or -1 with err.
VYK_EXPORT long SocketSend(int fd, const void* data, size_t size, int& err);
VYK_EXPORT long SocketReceive(int fd, void* data, size_t size, int& err);
VYK_EXPORT bool SocketShutdownWrite(int fd, int& err);

// Writing to a socket whose peer has gone fails with EPIPE instead of ending the process:
// SIGPIPE is ignored once, unless the process has a handler of its own for it.
VYK_EXPORT void SocketsIgnoreBrokenPipe();

// One entry of a wait over many descriptors.
struct PollEntry {
    int fd = -1;
    bool read = false;         // readable (a listening socket: a connection is pending)
    bool peerClosed = false;   // the peer ended its side (or the connection broke)
    // Results.
    bool readable = false;
    bool closed = false;
    bool error = false;        // an error condition or an invalid descriptor
};

// Waits until one entry is ready or timeoutMs passes (kInfinite of Event.h: no limit). Returns
// the number of ready entries, 0 on a timeout, -1 with err.
VYK_EXPORT int PollMany(std::vector<PollEntry>& entries, uint32_t timeoutMs, int& err);

} // namespace VykPlatform
