#include "platform/Socket.h"
#include <gtest/gtest.h>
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
        uint32_t a = 12345;
        EXPECT_EQ(c.ok, ParseIpv4(c.text, a));
        if (!c.ok) continue;
        EXPECT_EQ(c.address, a);
        EXPECT_EQ(std::string(c.text), FormatIpv4(a));
    }
    uint32_t a = 0;
    EXPECT_FALSE(ParseIpv4(nullptr, a));
}
