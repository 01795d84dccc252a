/*
 * Checks URL parsing from whole URLs down to its parts: the canonical scheme, host and port, then
 * the authority split, port numbers and IP literals on their own. The tables pair an input with
 * the complete result expected, so a new rule is mostly a new row. Rejected input must leave the
 * parsed fields at their unset values and not half filled.
 */
#include <gtest/gtest.h>

#include "common/Url.h"

namespace {

// An invalid row expects no scheme or host and port -1, which pins down what a caller reads from a
// rejected URL.
struct UrlCase {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    int port;       // effective
    bool ip;
};

TEST(Url, CanonicalHostsAndPorts)
{
    const UrlCase cases[] = {
        {"http://Example.COM/path", true, "http", "example.com", 80, false},
        {"HTTPS://www.Example.com:8443/x?y#z", true, "https", "www.example.com", 8443, false},
        {"https://host:443/", true, "https", "host", 443, false},
        {"ftp://files", true, "ftp", "files", 21, false},
        {"ws://a", true, "ws", "a", 80, false},
        {"wss://a", true, "wss", "a", 443, false},
        {"gopher://a", true, "gopher", "a", 70, false},
        {"foo://Host:99/", true, "foo", "Host", 99, false},
        {"foo://host/", true, "foo", "host", -1, false},
        {"mailto:someone@example.com", true, "mailto", "", -1, false},
        // Number forms of IPv4.
        {"http://0x7f.1/", true, "http", "127.0.0.1", 80, true},
        {"http://2130706433/", true, "http", "127.0.0.1", 80, true},
        {"http://0177.0.0.01/", true, "http", "127.0.0.1", 80, true},
        {"http://10.1/", true, "http", "10.0.0.1", 80, true},
        {"http://10.0.0.1./", true, "http", "10.0.0.1", 80, true},
        {"http://1.2.3.256/", false, "", "", -1, false},
        {"http://1.2.3.4.5/", false, "", "", -1, false},
        {"http://0x100000000/", false, "", "", -1, false},
        {"http://09.1.1.1/", false, "", "", -1, false},
        {"http://1.2.3.x/", true, "http", "1.2.3.x", 80, false},
        // IPv6: compression, lower case, embedded IPv4.
        {"http://[2001:DB8:0:0:0:0:0:1]:8080/", true, "http", "[2001:db8::1]", 8080, true},
        {"http://[::1]/", true, "http", "[::1]", 80, true},
        {"http://[0:0:0:0:0:0:0:0]/", true, "http", "[::]", 80, true},
        {"http://[1:0:0:2:0:0:0:3]/", true, "http", "[1:0:0:2::3]", 80, true},
        {"http://[1:0:2:3:4:5:6:7]/", true, "http", "[1:0:2:3:4:5:6:7]", 80, true},
        {"http://[::ffff:127.0.0.1]/", true, "http", "[::ffff:7f00:1]", 80, true},
        {"http://[::1/", false, "", "", -1, false},
        {"http://[1::2::3]/", false, "", "", -1, false},
        {"http://[12345::]/", false, "", "", -1, false},
        {"http://[::1.2.3]/", false, "", "", -1, false},
        // Odd forms.
        {"  http://a.b/  ", true, "http", "a.b", 80, false},
        {"ht\ttp://a\n.b/", true, "http", "a.b", 80, false},
        {"http:\\\\a.b\\c", true, "http", "a.b", 80, false},
        {"http:a.b", true, "http", "a.b", 80, false},
        {"http://user:pw@a.b:81/", true, "http", "a.b", 81, false},
        {"http://a%2Eb/", true, "http", "a.b", 80, false},
        {"http://%31%32%37.0.0.1/", true, "http", "127.0.0.1", 80, true},
        {"http://a:65536/", false, "", "", -1, false},
        {"http://a:8x/", false, "", "", -1, false},
        {"http://a:/", true, "http", "a", 80, false},
        {"http:///", false, "", "", -1, false},
        {"http://@/", false, "", "", -1, false},
        {"http://a b/", false, "", "", -1, false},
        {"http://a<b/", false, "", "", -1, false},
        {"http://a%00b/", false, "", "", -1, false},
        {"://a", false, "", "", -1, false},
        {"1http://a", false, "", "", -1, false},
        {"no scheme", false, "", "", -1, false},
        {"", false, "", "", -1, false},
        {"http://caf\xc3\xa9.example/", true, "http", "caf\xc3\xa9.example", 80, false},
    };
    for (const UrlCase& c : cases) {
        net::Url url(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, url.IsValid());
        EXPECT_EQ(c.scheme, url.Scheme());
        EXPECT_EQ(c.host, url.Host());
        EXPECT_EQ(c.port, url.EffectivePort());
        EXPECT_EQ(c.ip, url.HostIsIPAddress());
    }
}

TEST(Url, HostWithoutBracketsAndExplicitPort)
{
    net::Url v6("http://[fe80::1]:80/");
    EXPECT_EQ("fe80::1", v6.HostNoBrackets());
    EXPECT_TRUE(v6.HostIsIPv6());
    EXPECT_EQ(-1, v6.ExplicitPort());   // the default port is no explicit port
    net::Url v4("http://10.0.0.1:81/");
    EXPECT_EQ("10.0.0.1", v4.HostNoBrackets());
    EXPECT_EQ(81, v4.ExplicitPort());
}

TEST(Url, AuthorityAndPorts)
{
    struct {
        const char* text;
        bool user, password;
        const char* host;
        bool hasPort;
        const char* port;
    } cases[] = {
        {"host", false, false, "host", false, ""},
        {"host:80", false, false, "host", true, "80"},
        {"host:", false, false, "host", true, ""},
        {"u@host", true, false, "host", false, ""},
        {"u:p@h@host:1", true, true, "host", true, "1"},
        {"[::1]", false, false, "[::1]", false, ""},
        {"[::1]:8080", false, false, "[::1]", true, "8080"},
    };
    for (const auto& c : cases) {
        net::UrlAuthority a;
        // "host:" has a port that is empty, which hasPort keeps apart from having no port at all.
        net::SplitAuthority(c.text, a);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.user, a.hasUser);
        EXPECT_EQ(c.password, a.hasPassword);
        EXPECT_EQ(c.host, a.host);
        EXPECT_EQ(c.hasPort, a.hasPort);
        EXPECT_EQ(c.port, a.port);
    }
    // Only plain digits from 0 to 65535 count; a sign or a space gives -1 instead of being skipped
    // as strtol would do.
    EXPECT_EQ(0, net::ParsePort("0"));
    EXPECT_EQ(65535, net::ParsePort("65535"));
    EXPECT_EQ(-1, net::ParsePort("65536"));
    EXPECT_EQ(-1, net::ParsePort("+1"));
    EXPECT_EQ(-1, net::ParsePort(" 1"));
    EXPECT_EQ(-1, net::ParsePort(""));
}

TEST(Url, IPLiterals)
{
    // Large enough for either family. The result is the number of address bytes, 4 or 16, and 0
    // when the text is no literal.
    uint8_t a[16];
    EXPECT_EQ(4, net::ParseIPLiteral("10.1.2.3", false, a));
    EXPECT_EQ(10, a[0]);
    EXPECT_EQ(3, a[3]);
    EXPECT_EQ(4, net::ParseIPLiteral("0xa.0x1.0x2.0x3", false, a));
    EXPECT_EQ(16, net::ParseIPLiteral("::ffff:1.2.3.4", false, a));
    // The IPv4-mapped form has 0xff in bytes 10 and 11 and the IPv4 address in bytes 12 to 15, so
    // byte 15 is the 4 of 1.2.3.4.
    EXPECT_EQ(0xff, a[10]);
    EXPECT_EQ(4, a[15]);
    // The flag says whether IPv6 must be in brackets, and a mismatch either way gives 0.
    EXPECT_EQ(16, net::ParseIPLiteral("[::1]", true, a));
    EXPECT_EQ(0, net::ParseIPLiteral("::1", true, a));
    EXPECT_EQ(0, net::ParseIPLiteral("[::1]", false, a));
    EXPECT_EQ(0, net::ParseIPLiteral("host", false, a));
    EXPECT_EQ(0, net::ParseIPLiteral("", false, a));
    uint8_t zero[16] = {};
    EXPECT_EQ("::", net::SerializeIPv6(zero));
}

} // namespace
