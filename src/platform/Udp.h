#pragma once
// UDP datagram sockets and numeric name lookups: name resolution (getaddrinfo), sockets made
// close-on-exec, connect, send, and the numeric text of a socket address (getnameinfo).
// A socket is its file descriptor; -1 is none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/Socket.h"

struct sockaddr;

namespace VykPlatform {

// One address that a name resolved to, with what a socket for it needs.
using UdpAddress = SocketAddress;

// Resolves host and service (a decimal port) for UDP datagrams, any address family, in the
// order the resolver gives. False with the resolver's text in error when nothing resolves.
VYK_EXPORT bool UdpResolve(const std::string& host, const std::string& service, std::vector<UdpAddress>& out,
                           std::string& error);

// A socket of the address's family, type and protocol, close-on-exec; -1 with errno in err.
VYK_EXPORT int UdpSocket(const UdpAddress& address, int& err);
// Connects the socket to the address (the default destination of UdpSend); false with errno.
VYK_EXPORT bool UdpConnect(int fd, const UdpAddress& address, int& err);
// Sends one datagram on a connected socket; the bytes sent, or -1 with errno in err.
VYK_EXPORT long UdpSend(int fd, const void* data, size_t size, int& err);
// Sends one datagram to the address (unconnected socket); the bytes sent or -1.
VYK_EXPORT long UdpSendTo(int fd, const void* data, size_t size, const UdpAddress& address, int& err);
// Closes the socket (nothing for -1).
VYK_EXPORT void UdpClose(int fd);

// A UDP socket bound to a loopback port (0: any free one) for tests and benchmarks: the
// descriptor, the port in port; -1 on failure. UdpReceive waits at most timeoutMs for a
// datagram and returns its size (-1 when none came or on an error).
VYK_EXPORT int UdpBindLoopback(bool ipv6, uint16_t& port);
VYK_EXPORT long UdpReceive(int fd, void* buffer, size_t size, int timeoutMs);

// The numeric host and service texts of a socket address (getnameinfo with numeric host
// and service). False with the resolver's code in code and its text in error.
VYK_EXPORT bool NumericNameInfo(const sockaddr* address, unsigned int length, std::string& host,
                                std::string& service, int& code, std::string& error);

} // namespace VykPlatform
