/*
 * Checks the socket helpers that work on raw addresses and descriptors. Address validation is
 * tested on its own first, then closing is tried on descriptors that are not sockets. Last, two
 * loopback sockets exchange datagrams, with the address received alongside the first one used to
 * send the answer.
 */
#include "platform/SocketIo.h"
#include "platform/Udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace P = VykPlatform;

TEST(SocketIo, InetAddressNeedsItsFamilysLength)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    sockaddr_in other{};
    // The length is right for IPv4 but the family is not, so a matching length alone is not
    // enough.
    other.sin_family = AF_UNIX;
    unsigned char big[200] = {};
    // A valid IPv6 address at the front of 200 bytes: a length above the family's own is refused
    // just like one below it.
    std::memcpy(big, &v6, sizeof(v6));
    struct Case {
        const void* address;
        size_t length;
        bool ok;
    } cases[] = {
        {&v4, sizeof(v4), true},       {&v6, sizeof(v6), true},     {&v4, sizeof(v4) - 1, false},
        {&v6, sizeof(v4), false},      {big, sizeof(big), false},   {&other, sizeof(other), false},
        {&v4, 1, false},               {nullptr, 16, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, P::IsInetAddress(c.address, c.length)) << c.length;
}

TEST(SocketIo, CloseRefusesWhatIsNoSocket)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int err = 0;
    EXPECT_FALSE(P::SocketCloseChecked(fds[0], err));
    EXPECT_EQ(ENOTSOCK, err);
    // fds[0] is the read end, so had the refused call closed it, this write would fail with EPIPE
    // instead of returning 1.
    EXPECT_EQ(1, write(fds[1], "x", 1)) << "the pipe is still open";
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(P::SocketCloseChecked(-1, err));
    EXPECT_EQ(EBADF, err);
}

TEST(SocketIo, DatagramRoundTripWithRawAddress)
{
    uint16_t port = 0;
    const int a = P::UdpBindLoopback(false, port);
    ASSERT_GE(a, 0);
    uint16_t port2 = 0;
    const int b = P::UdpBindLoopback(false, port2);
    ASSERT_GE(b, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The bind helper hands back the port in host order, so it is converted here for the raw
    // address.
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    ASSERT_EQ(4, P::SocketSendToRaw(b, "ping", 4, &to, sizeof(to), err));
    char buffer[16];
    P::SocketAddress from;
    ASSERT_EQ(4, P::SocketReceiveFrom(a, buffer, sizeof(buffer), from, err));
    EXPECT_EQ(0, std::memcmp(buffer, "ping", 4));
    EXPECT_EQ(sizeof(sockaddr_in), from.length);
    EXPECT_EQ(AF_INET, from.family);
    // the sender's address goes back as it came
    ASSERT_EQ(4, P::SocketSendToRaw(a, "pong", 4, from.addr, from.length, err));
    ASSERT_EQ(4, P::SocketReceiveFrom(b, buffer, sizeof(buffer), from, err));
    EXPECT_EQ(0, std::memcmp(buffer, "pong", 4));
    // a bad address is refused before the call
    EXPECT_EQ(-1, P::SocketSendToRaw(a, "x", 1, from.addr, 3, err));
    EXPECT_EQ(EINVAL, err);
    EXPECT_TRUE(P::SocketCloseChecked(a, err));
    EXPECT_TRUE(P::SocketCloseChecked(b, err));
}
