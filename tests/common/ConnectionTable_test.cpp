// Connection-table keys: byte-wise order, endpoint texts, the dotted-quad test.
#include "common/ConnectionTable.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <set>
#include "LogCapture.h"

using namespace VykCore;

namespace {

// The address stays in network byte order, as inet_pton leaves it, while the tests pass ports as
// plain host numbers.
uint32_t V4(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

in6_addr V6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1);
    return a;
}

TEST(ConnectionTable, KeysLieBackToBack)
{
    // Two 4-byte addresses and two 2-byte ports make 12, two 16-byte addresses and the ports 36.
    // Padding would bring bytes of no fixed value into the byte-wise order tested below.
    EXPECT_EQ(sizeof(CConnectionTableEntry), 12u);
    EXPECT_EQ(sizeof(CConnectionTableEntryV6), 36u);
}

TEST(ConnectionTable, IPv4EndpointTexts)
{
    struct Case { const char* addr; uint16_t port; const char* text; } cases[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"10.1.2.3", 443, "10.1.2.3:443"},
    };
    for (const Case& c : cases) {
        // The foreign end is the same in each case and differs from the local one, so mixed-up
        // ends would show.
        CConnectionTableEntry e(V4(c.addr), V4("192.168.0.9"), c.port, 53);
        wxString local, foreign;
        ASSERT_TRUE(e.LocalOrDestNameInfo(local)) << c.addr;
        EXPECT_EQ(local, c.text);
        ASSERT_TRUE(e.ForeignOrSrcNameInfo(foreign));
        EXPECT_EQ(foreign, "192.168.0.9:53");
    }
}

TEST(ConnectionTable, IPv6EndpointTextsCompressZerosInLowerCase)
{
    // The port follows a colon without brackets, so "::" with port 0 reads ":::0". Of two equally
    // long runs of zeros the first is shortened: 2001:DB8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    struct Case { const char* addr; uint16_t port; const char* text; } cases[] = {
        {"::1", 443, "::1:443"},
        {"::", 0, ":::0"},
        {"FE80:0:0:0:0:0:0:1", 22, "fe80::1:22"},
        {"2001:DB8:0:0:1:0:0:1", 80, "2001:db8::1:0:0:1:80"},
        {"2001:db8:1:2:3:4:5:6", 8080, "2001:db8:1:2:3:4:5:6:8080"},
        {"::ffff:10.0.0.1", 53, "::ffff:10.0.0.1:53"},
    };
    for (const Case& c : cases) {
        CConnectionTableEntryV6 e(V6(c.addr), V6("::"), c.port, 0);
        wxString local;
        ASSERT_TRUE(e.LocalOrDestNameInfo(local)) << c.addr;
        EXPECT_EQ(local, c.text) << c.addr;
    }
}

TEST(ConnectionTable, FailedLookupLogsAndLeavesOutput)
{
    CLogCapture capture;
    unsigned char junk[16] = {};
    junk[0] = 0xFF;  // no known family
    // Set beforehand to show that a failed lookup does not write to host.
    wxString host = "keep", service = "keep";
    EXPECT_FALSE(NumericHostAndService(reinterpret_cast<const sockaddr*>(junk), sizeof(junk), host, service));
    EXPECT_EQ(host, "keep");
    EXPECT_EQ(capture.Count("Error on getnameinfo"), 1u);
}

TEST(ConnectionTable, IPv4OrdersByRawBytes)
{
    // Port 256 is stored 00 01: its first byte is smaller than that of port 1 (01 00).
    CConnectionTableEntry p256(V4("10.0.0.1"), V4("10.0.0.2"), 256, 0);
    // Host order on a little-endian machine is what makes 256 the smaller key; with ports in
    // network order, 01 00 against 00 01, it would be the larger.
    CConnectionTableEntry p1(V4("10.0.0.1"), V4("10.0.0.2"), 1, 0);
    EXPECT_TRUE(p256 < p1);
    EXPECT_FALSE(p1 < p256);
    // Addresses order by their network-order bytes.
    CConnectionTableEntry a(V4("1.255.255.255"), 0, 0, 0), b(V4("2.0.0.0"), 0, 0, 0);
    EXPECT_TRUE(a < b);
    // std::set needs an order in which no key is less than itself; with that, the second a below
    // is found as a duplicate and five values leave four keys.
    EXPECT_FALSE(a < a);
    std::set<CConnectionTableEntry> s{p1, p256, a, b, a};
    EXPECT_EQ(s.size(), 4u);
}

TEST(ConnectionTable, IPv6OrdersByRawBytes)
{
    // a has the higher port but the lower address, so this holds only when the address bytes come
    // first.
    CConnectionTableEntryV6 a(V6("::1"), V6("::"), 1, 0), b(V6("::2"), V6("::"), 0, 0);
    EXPECT_TRUE(a < b);
    CConnectionTableEntryV6 p256(V6("::1"), V6("::"), 256, 0);
    EXPECT_TRUE(p256 < a);
    CConnectionTableEntryV6 f(V6("::1"), V6("::"), 1, 2), g(V6("::1"), V6("::"), 1, 1);
    EXPECT_TRUE(g < f);
}

TEST(ConnectionTable, ExtendedEntriesOrderByKeyThenOwner)
{
    CConnectionTableEntry key(V4("127.0.0.1"), V4("127.0.0.1"), 80, 5000);
    CConnectionInfo older, newer, laterPid;
    older.created = 1;
    older.processId = 99;
    // newer has the higher creation value but the lower processId, 2 and 1 against 1 and 99, so e1
    // < e2 shows which of them is compared first.
    newer.created = 2;
    newer.processId = 1;
    laterPid.created = 1;
    laterPid.processId = 100;
    CConnectionTableEntryEx e1(key, older), e2(key, newer), e3(key, laterPid);
    EXPECT_TRUE(e1 < e2);   // created decides first
    EXPECT_TRUE(e1 < e3);   // then processId
    EXPECT_TRUE(e3 < e2);
    CConnectionInfo named = older;
    named.user = "b";
    CConnectionInfo other = older;
    other.user = "a";
    EXPECT_TRUE(CConnectionTableEntryEx(key, other) < CConnectionTableEntryEx(key, named));
    CConnectionTableEntry smaller(V4("127.0.0.0"), V4("127.0.0.1"), 80, 5000);
    EXPECT_TRUE(CConnectionTableEntryEx(smaller, newer) < e1);  // the key bytes first
    EXPECT_FALSE(CConnectionTableEntryEx(key) < CConnectionTableEntryEx(key));

    CConnectionTableEntryV6 k6(V6("::1"), V6("::1"), 80, 1);
    EXPECT_TRUE(CConnectionTableEntryExV6(k6, older) < CConnectionTableEntryExV6(k6, newer));
    CConnectionTableEntryExV6 moved(std::move(CConnectionTableEntryExV6(k6, older)));
    EXPECT_EQ(moved.info.processId, 99);
}

TEST(ConnectionTable, IsIPv4Host)
{
    // A host is four numbers up to 255 with nothing around them; leading zeros are accepted, a
    // trailing blank is not.
    struct Case { const char* text; bool host; } cases[] = {
        {"192.168.1.1", true}, {"010.001.000.255", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
        {"256.1.1.1", false}, {"1.1.1", false}, {"1.1.1.1.1", false}, {"host.example.com", false},
        {"::1", false}, {"1.1.1.1 ", false}, {"1.1.1.1234", false}, {"", false}, {"a.b.c.d", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsIPv4Host(c.text), c.host) << c.text;
}

} // namespace
