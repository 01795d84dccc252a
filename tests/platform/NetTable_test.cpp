// The kernel's endpoint tables, through netlink and through /proc/net, for sockets the test opens.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "msw/NetTestSupport.h"
#include "platform/NetTable.h"

using namespace VykPlatform;

namespace {

// A remotePort of 0 matches any peer. The result points into rows, so it is valid only while that
// vector is unchanged.
const NetRow* Find(const std::vector<NetRow>& rows, uint16_t port, uint16_t remotePort = 0)
{
    for (const NetRow& r : rows)
        if (r.localPort == port && (!remotePort || r.remotePort == remotePort)) return &r;
    return nullptr;
}

} // namespace

TEST(NetTable, BothSourcesGiveTheSameRows)
{
    // The listener and the accepted end share the port l.port, so the connected rows are told
    // apart by the remote port as well.
    NetTest::Sock l = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    NetTest::Sock c = NetTest::Connect(AF_INET, "127.0.0.1", l.port);
    NetTest::Sock s = NetTest::Accept(l);
    NetTest::Sock u6 = NetTest::Listen(AF_INET6, SOCK_DGRAM, "::1");
    // Nobody connects to this listener, so its port must be absent among established rows.
    NetTest::Sock idle = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    // The IPv6 socket is left out, since a host may lack IPv6; its case then expects no row.
    ASSERT_TRUE(l.ok() && c.ok() && s.ok() && idle.ok());

    struct Case {
        const char* what;
        NetProtocol protocol;
        int family;
        NetRows which;
        uint16_t port, remotePort;
        uint32_t state;
        bool present;
    } cases[] = {
        {"listener among listeners", NetProtocol::Tcp, AF_INET, NetRows::Listening, l.port, 0, kTcpListen, true},
        {"listener not among established", NetProtocol::Tcp, AF_INET, NetRows::Established, idle.port, 0, 0, false},
        {"client end established", NetProtocol::Tcp, AF_INET, NetRows::Established, c.port, l.port, kTcpEstablished, true},
        {"server end established", NetProtocol::Tcp, AF_INET, NetRows::NotListening, l.port, c.port, kTcpEstablished, true},
        {"everything", NetProtocol::Tcp, AF_INET, NetRows::All, c.port, l.port, kTcpEstablished, true},
        {"UDP over IPv6", NetProtocol::Udp, AF_INET6, NetRows::Listening, u6.port, 0, 0, u6.ok()},
    };
    for (const Case& k : cases) {
        // The netlink rows are filtered by the kind asked for. The text reader takes no such
        // filter, so it can hold a row that the filtered list rightly lacks.
        std::vector<NetRow> rows, text;
        ASSERT_TRUE(ReadNetTable(k.protocol, k.family, k.which, rows)) << k.what;
        ASSERT_TRUE(ReadNetTableText(k.protocol, k.family, text)) << k.what;
        const NetRow* a = Find(rows, k.port, k.remotePort);
        const NetRow* b = Find(text, k.port, k.remotePort);
        EXPECT_EQ(k.present, a != nullptr) << k.what;
        // Without a row on both sides there is nothing to compare, as in the case that expects
        // none.
        if (!a || !b) continue;
        EXPECT_EQ(k.state, a->state) << k.what;
        EXPECT_EQ(b->state, a->state) << k.what;
        EXPECT_EQ(b->inode, a->inode) << k.what;
        EXPECT_EQ(b->uid, a->uid) << k.what;
        EXPECT_EQ(getuid(), a->uid) << k.what;
        // The whole 16 bytes are compared even for IPv4, so both readers must fill the unused part
        // of the field alike.
        EXPECT_EQ(0, std::memcmp(a->localAddr, b->localAddr, 16)) << k.what;
        EXPECT_EQ(0, std::memcmp(a->remoteAddr, b->remoteAddr, 16)) << k.what;
        EXPECT_NE(0u, a->inode) << k.what;
    }
    std::vector<NetRow> rows;
    int error = 0;
    // Unix sockets have no port table, so the family is refused and the reason comes back through
    // the error pointer.
    EXPECT_FALSE(ReadNetTable(NetProtocol::Tcp, AF_UNIX, rows, &error));
    EXPECT_EQ(EAFNOSUPPORT, error);
}

TEST(NetTable, OwnersOfOurSockets)
{
    NetTest::Sock l = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
    std::vector<NetRow> rows;
    ASSERT_TRUE(ReadNetTable(NetProtocol::Tcp, AF_INET, NetRows::Listening, rows));
    const NetRow* r = Find(rows, l.port);
    ASSERT_TRUE(r);
    std::unordered_map<uint64_t, NetSocketOwner> owners;
    // Two inodes are asked for in one call, one real and one made up, to show that an unknown one
    // adds no entry to the map.
    FindSocketOwners({r->inode, 0xFFFFFFFFFFull}, owners);
    // The count comes first, because the operator[] below would insert an empty owner for a
    // missing inode.
    ASSERT_EQ(1u, owners.count(r->inode));
    EXPECT_EQ(uint32_t(getpid()), owners[r->inode].processId);
    EXPECT_EQ(NetTest::SelfPath(), owners[r->inode].path);
    EXPECT_EQ(0u, owners.count(0xFFFFFFFFFFull)) << "an inode nobody holds has no owner";
}

TEST(NetTable, AnOwnerThatEndedIsNoOwner)
{
    // A child holds a listener; its row is read while it lives, its owner looked for after it ended.
    int ready[2];
    // The pipe brings the child's port to the parent, and its arrival also tells that the child is
    // already listening.
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    if (child == 0) {
        NetTest::Sock l = NetTest::Listen(AF_INET, SOCK_STREAM, "127.0.0.1");
        const uint16_t port = l.port;
        if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
        // Keeps the child and its listener alive until the parent kills it.
        pause();
        _exit(0);
    }
    // With the parent's copy of the write end closed, the read below returns at end of file if the
    // child dies early, instead of blocking.
    close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(ssize_t(sizeof port), read(ready[0], &port, sizeof port));
    close(ready[0]);
    std::vector<NetRow> rows;
    ASSERT_TRUE(ReadNetTable(NetProtocol::Tcp, AF_INET, NetRows::Listening, rows));
    const NetRow* r = Find(rows, port);
    ASSERT_TRUE(r);
    std::unordered_map<uint64_t, NetSocketOwner> before, after;
    FindSocketOwners({r->inode}, before);
    // If no owner was found, operator[] makes a fresh entry and the comparison with the child's
    // pid fails.
    EXPECT_EQ(uint32_t(child), before[r->inode].processId);
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, its descriptors are gone from /proc. The second lookup then works
    // with the inode from the old row, which rows still holds.
    waitpid(child, &status, 0);
    FindSocketOwners({r->inode}, after);
    EXPECT_EQ(0u, after.count(r->inode));
}
