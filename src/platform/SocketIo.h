#pragma once
// Socket calls that scripts make directly: accept with the peer's address, datagram-style
// receive and send with raw socket addresses, and a close that refuses descriptors that are
// not sockets. A socket is its file descriptor; failures give the errno in err.
#include <cstddef>
#include "platform/Export.h"
#include "platform/Socket.h"

namespace VykPlatform {

// Whether the descriptor is an open socket.
VYK_EXPORT bool IsSocket(int fd);
// Closes a socket; false with ENOTSOCK (not a socket) or EBADF.
VYK_EXPORT bool SocketCloseChecked(int fd, int& err);
// accept4 with SOCK_CLOEXEC; the peer's address in peer. -1 with err.
VYK_EXPORT int SocketAcceptFrom(int fd, SocketAddress& peer, int& err);
// recvfrom into data; the sender's address in from (length 0 when the socket gives none).
// The count (0 at the peer's orderly close) or -1 with err.
VYK_EXPORT long SocketReceiveFrom(int fd, void* data, size_t size, SocketAddress& from, int& err);
// Whether raw bytes are a whole IPv4 or IPv6 socket address (family and length agree).
VYK_EXPORT bool IsInetAddress(const void* address, size_t length);
// sendto the raw address (empty: the connected peer; checked first: EAFNOSUPPORT for another family, EINVAL for a wrong
// length); no signal when the peer has gone. The count or -1 with err.
VYK_EXPORT long SocketSendToRaw(int fd, const void* data, size_t size, const void* address, size_t length,
                                int& err);

} // namespace VykPlatform
