/*
 * Tests the conversions between socket addresses and their texts or parts. IPv4 texts are parsed
 * and formatted back, numeric host and service texts are produced for both families, and a raw
 * address is split into family, bytes and port. Byte order is the point to watch, since the
 * helpers differ in what they take and return.
 */
#include "platform/Socket.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>
#include <cstdint>
#include <string>

using namespace VykPlatform;

TEST(Socket, Ipv4TextsBothWays)
{
    const struct {
        const char* text;
        bool ok;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xffffffffu},
        {"10.1.2.3", true, 0x0a010203u},
        {"127.1", false, 0},   // the shorthands inet_aton reads are no dotted address
        {"0x7f.0.0.1", false, 0},
        {"256.0.0.1", false, 0},
        {"1.2.3.4 ", false, 0},
        {"::1", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 12345 is none of the expected addresses, so a parse that reports success without writing
        // its output is caught.
        uint32_t a = 12345;
        EXPECT_EQ(c.ok, ParseIpv4(c.text, a));
        if (!c.ok) continue;
        EXPECT_EQ(c.address, a);
        EXPECT_EQ(std::string(c.text), FormatIpv4(a));
    }
    uint32_t a = 0;
    EXPECT_FALSE(ParseIpv4(nullptr, a));
}

TEST(Socket, NumericTextsOfAddressParts)
{
    std::string host, service, error;
    int code = 0;
    // This call takes the address in network order, unlike the host-order result of ParseIpv4,
    // while the port is passed in host order.
    ASSERT_TRUE(NumericHostV4(htonl(0x7f000001u), 8080, host, service, code, error)) << error;
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ("8080", service);
    const struct {
        const char* text;
        // These texts are already in the usual shortest form, which is why the output can be
        // compared with the input directly. The ports include both ends of the range, 0 and 65535.
        uint16_t port;
    } v6[] = {{"::1", 443}, {"::ffff:10.0.0.1", 0}, {"fe80::1", 65535}, {"2001:db8::a:b", 1}};
    for (const auto& c : v6) {
        SCOPED_TRACE(c.text);
        In6Address a{};
        ASSERT_EQ(1, inet_pton(AF_INET6, c.text, &a));
        ASSERT_TRUE(NumericHostV6(a, c.port, host, service, code, error)) << error;
        EXPECT_EQ(c.text, host);
        EXPECT_EQ(std::to_string(c.port), service);
    }
}

TEST(Socket, SplitSocketAddress)
{
    int family = 0;
    uint8_t addr[16] = {};
    uint16_t port = 0;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.7", &a4.sin_addr));
    ASSERT_TRUE(SplitSocketAddress(&a4, family, addr, port));
    EXPECT_EQ(kAfInet, family);
    EXPECT_EQ(5353, port);
    // The address bytes stay in network order while the port is turned to host order. For IPv4
    // only the first four of the 16 bytes are compared.
    EXPECT_EQ(0, std::memcmp(addr, &a4.sin_addr, 4));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(65000);
    ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::5", &a6.sin6_addr));
    ASSERT_TRUE(SplitSocketAddress(&a6, family, addr, port));
    EXPECT_EQ(kAfInet6, family);
    EXPECT_EQ(65000, port);
    EXPECT_EQ(0, std::memcmp(addr, &a6.sin6_addr, 16));
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_FALSE(SplitSocketAddress(&other, family, addr, port));
}
