// TCP and UDP tables and the peer of a local connection, beside ss and /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hmd/HmdTestSupport.h"
#include "msw/ConnectionTables.h"
#include "NetTestSupport.h"

using namespace VykCore;
using namespace NetTest;

namespace {

// Returns the first row whose local port matches, or null, so the tests assert on the pointer
// before they use it. The pointer leads into the vector itself and holds only while that vector is
// neither changed nor destroyed. Ports compare directly because the rows and Sock both keep them
// in host order.
template <class Entry>
const Entry* FindPort(const std::vector<Entry>& entries, uint16_t port)
{
    for (const Entry& e : entries)
        if (e.localPort == port) return &e;
    return nullptr;
}

} // namespace

TEST(ConnectionTables, ListenersAgreeWithSsAndCarryTheirOwner)
{
    Sock t4 = Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    Sock u4 = Listen(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(t4.ok() && u4.ok());
    Sock t6 = Listen(AF_INET6, SOCK_STREAM, "::1");
    Sock u6 = Listen(AF_INET6, SOCK_DGRAM, "::1");
    // Without an IPv6 loopback the test still runs, on the IPv4 sockets alone.
    const bool v6 = t6.ok() && u6.ok();

    std::vector<CConnectionTableEntryEx> tcp4, udp4, bare4;
    std::vector<CConnectionTableEntryExV6> tcp6, udp6, bare6;
    ASSERT_TRUE(GetTcpTable(true, tcp4, tcp6));
    ASSERT_TRUE(GetUdpTable(true, udp4, udp6));
    ASSERT_TRUE(GetTcpTable(false, bare4, bare6));

    const std::string self = SelfPath();
    // If the path held no slash, rfind would give npos, and npos + 1 wraps to 0, which takes the
    // whole string as the name.
    const std::string selfName = self.substr(self.rfind('/') + 1);
    struct Case {
        const char* what;
        const CConnectionInfo* info;
    };
    const CConnectionTableEntryEx* a = FindPort(tcp4, t4.port);
    const CConnectionTableEntryEx* b = FindPort(udp4, u4.port);
    ASSERT_TRUE(a && b);
    // Addresses are in network byte order, hence htonl, while ports are plain host numbers. A
    // listener has no other end, so its foreign address reads as zero.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a->localAddr);
    EXPECT_EQ(0u, a->foreignAddr);
    EXPECT_EQ(0u, b->foreignPort);
    // The cases hold pointers into the table vectors, which must not be refilled until the loop
    // below is done.
    std::vector<Case> cases = {{"tcp4", &a->info}, {"udp4", &b->info}};
    if (v6) {
        const CConnectionTableEntryExV6* c = FindPort(tcp6, t6.port);
        const CConnectionTableEntryExV6* d = FindPort(udp6, u6.port);
        ASSERT_TRUE(c && d);
        cases.push_back({"tcp6", &c->info});
        cases.push_back({"udp6", &d->info});
        // The IPv6 table has its owners also when none were asked for.
        const CConnectionTableEntryExV6* e = FindPort(bare6, t6.port);
        ASSERT_TRUE(e);
        cases.push_back({"tcp6 without owner asked", &e->info});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(getpid(), c.info->processId) << c.what;
        EXPECT_EQ(self, c.info->path.utf8_string()) << c.what;
        EXPECT_EQ(selfName, c.info->process.utf8_string()) << c.what;
        EXPECT_TRUE(c.info->userId.empty() && c.info->user.empty() && c.info->groupId.empty()) << c.what;
    }
    const CConnectionTableEntryEx* plain = FindPort(bare4, t4.port);
    ASSERT_TRUE(plain);
    EXPECT_EQ(0, plain->info.processId) << "no owner for IPv4 rows unless asked";
    EXPECT_TRUE(plain->info.path.empty());

    // ss, reading the kernel's tables its own way, lists the same listeners.
    std::string ss;
    ASSERT_TRUE(HmdTest::RunCommand("ss -tulnH", ss));
    for (const Sock* s : {&t4, &u4, &t6, &u6}) {
        if (!s->ok()) continue;
        const std::string endpoint = (s->family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(s->port);
        EXPECT_NE(std::string::npos, ss.find(" " + endpoint + " ")) << endpoint << " missing from\n" << ss;
    }
}

// Both ends belong to this process, so one connection gives two rows: local l.port with foreign
// c.port, and the same pair reversed. The listening socket on l.port has no foreign end, and its
// row must not show up.
TEST(ConnectionTables, ConnectionsAreEstablishedRowsOnly)
{
    Sock l = Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    ASSERT_TRUE(l.ok());
    Sock c = Connect(AF_INET, "127.0.0.1", l.port);
    ASSERT_TRUE(c.ok());
    // Both ends have to stay open until the table and ss have been read, or the connection would
    // leave the established state.
    Sock s = Accept(l);
    ASSERT_TRUE(s.ok());

    std::vector<CConnectionTableEntryEx> v4;
    std::vector<CConnectionTableEntryExV6> v6;
    ASSERT_TRUE(DoGetTcpTable(false, true, v4, v6));
    int ours = 0;
    for (const CConnectionTableEntryEx& e : v4) {
        EXPECT_FALSE(e.foreignAddr == 0 && e.foreignPort == 0) << "no listener among connections: " << e.localPort;
        if ((e.localPort == l.port && e.foreignPort == c.port) || (e.localPort == c.port && e.foreignPort == l.port)) {
            ++ours;
            EXPECT_EQ(getpid(), e.info.processId);
        }
    }
    EXPECT_EQ(2, ours);
    // ss agrees that both ends are established.
    std::string ss;
    ASSERT_TRUE(HmdTest::RunCommand("ss -tanH state established", ss));
    EXPECT_NE(std::string::npos, ss.find("127.0.0.1:" + std::to_string(c.port) + " ")) << ss;
    EXPECT_NE(std::string::npos, ss.find("127.0.0.1:" + std::to_string(l.port) + " ")) << ss;
}

TEST(ConnectionTables, PeerConnectionFindsTheOtherProcess)
{
    struct Case {
        const char* what;
        int listenFamily;
        const char* listenAddress;
        const char* connectAddress;
    } cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
        {"IPv6", AF_INET6, "::1", "::1"},
        {"IPv4 peer of a dual-stack listener", AF_INET6, "::", "127.0.0.1"},
    };
    for (const Case& k : cases) {
        Sock l = Listen(k.listenFamily, SOCK_STREAM, k.listenAddress);
        if (!l.ok()) {
            // The failure is recorded and the loop moves on; an ASSERT here would end the test and
            // skip the remaining cases.
            ADD_FAILURE() << k.what << ": no listener";
            continue;
        }
        // A separate process holds the other end.
        PeerProcess peer(k.connectAddress, l.port);
        ASSERT_GT(peer.pid, 0) << k.what;
        Sock s = Accept(l);
        ASSERT_TRUE(s.ok()) << k.what;
        CConnectionInfo info;
        ASSERT_TRUE(PeerConnection(s.fd, info)) << k.what;
        // This process owns the opposite row of the same connection, so a lookup that took the
        // wrong end would answer with getpid().
        EXPECT_EQ(peer.pid, info.processId) << k.what;
        EXPECT_NE(std::string::npos, info.path.utf8_string().find("python3")) << k.what << ": " << info.path;
    }
}

TEST(ConnectionTables, PeerConnectionRefusesSocketsWithoutAPeer)
{
    CConnectionInfo info;
    EXPECT_FALSE(PeerConnection(-1, info));
    Sock l = Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(PeerConnection(l.fd, info)) << "a listener has no peer";
    Sock u = Listen(AF_INET, SOCK_DGRAM, "127.0.0.1");
    EXPECT_FALSE(PeerConnection(u.fd, info));
    // A connected UDP socket has a peer address but no TCP row.
    Sock u2 = Listen(AF_INET, SOCK_DGRAM, "127.0.0.1");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(u.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a datagram socket connect sends nothing and just records the address, so the refusal
    // below cannot rest on a missing peer address.
    ASSERT_EQ(0, connect(u2.fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    EXPECT_FALSE(PeerConnection(u2.fd, info));
    // Not a socket at all.
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(PeerConnection(file, info));
    close(file);
}
