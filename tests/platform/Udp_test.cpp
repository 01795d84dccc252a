// The UDP and name-lookup stand-in: resolution, close-on-exec sockets, connected and
// addressed sends to a loopback listener, numeric name texts, the host name.
#include "platform/HostNames.h"
#include "platform/Udp.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

using namespace VykPlatform;

namespace {

TEST(Udp, ResolvesSendsAndReceivesOnLoopback)
{
    for (bool ipv6 : {false, true}) {
        uint16_t port = 0;
        // The bind picks the port and returns it, and resolving that same number below yields an
        // address that points at this listener.
        const int listener = UdpBindLoopback(ipv6, port);
        // Only IPv6 may be missing; an IPv4 loopback that cannot be bound fails the test.
        if (ipv6 && listener < 0) continue;  // no IPv6 loopback here
        ASSERT_GE(listener, 0);
        ASSERT_NE(port, 0);
        std::vector<UdpAddress> addresses;
        std::string error;
        ASSERT_TRUE(UdpResolve(ipv6 ? "::1" : "127.0.0.1", std::to_string(port), addresses, error)) << error;
        ASSERT_FALSE(addresses.empty());
        int err = 0;
        const int fd = UdpSocket(addresses[0], err);
        ASSERT_GE(fd, 0) << err;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // The addressed send comes before the connect, while the socket has no peer. Its datagram
        // is received before the next send, so the later receive of 3 bytes can only be "abc".
        EXPECT_EQ(UdpSendTo(fd, "to", 2, addresses[0], err), 2);
        char buf[16];
        EXPECT_EQ(UdpReceive(listener, buf, sizeof(buf), 5000), 2);
        ASSERT_TRUE(UdpConnect(fd, addresses[0], err));
        EXPECT_EQ(UdpSend(fd, "abc", 3, err), 3);
        ASSERT_EQ(UdpReceive(listener, buf, sizeof(buf), 5000), 3);
        EXPECT_EQ(std::string(buf, 3), "abc");

        std::string host, service;
        int code = 0;
        // The resolved address is turned back into text, which must give the literal and port that
        // went in.
        ASSERT_TRUE(NumericNameInfo(reinterpret_cast<const sockaddr*>(addresses[0].addr), addresses[0].length, host, service,
                                    code, error));
        EXPECT_EQ(host, ipv6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(service, std::to_string(port));
        UdpClose(fd);
        UdpClose(listener);
    }
}

TEST(Udp, FailuresAreReported)
{
    std::vector<UdpAddress> addresses;
    std::string error;
    // The .invalid top-level domain is reserved and never resolves, so this lookup fails with or
    // without a network.
    EXPECT_FALSE(UdpResolve("no-such-host.invalid", "514", addresses, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(addresses.empty());
    uint16_t port = 0;
    const int idle = UdpBindLoopback(false, port);
    ASSERT_GE(idle, 0);
    char buf[4];
    // A wait of 0 returns at once, and an empty queue is reported as -1.
    EXPECT_EQ(UdpReceive(idle, buf, sizeof(buf), 0), -1);  // nothing waiting
    UdpClose(idle);
    UdpClose(-1);  // nothing happens
}

TEST(Udp, HostName)
{
    std::string name;
    // Preset to -1 so that a success has to write 0.
    int err = -1;
    ASSERT_TRUE(HostName(name, err));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(err, 0);
}

} // namespace
