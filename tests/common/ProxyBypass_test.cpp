/*
 * Checks how a proxy bypass list decides whether a URL is reached directly. A list is split into
 * entries, AddBypassRule turns an entry into a rule or refuses it, and matching asks whether one
 * of the rules fits the parsed URL. The tests go from whole lists down to single entries, the
 * order of parsed rules, the test for IP literals and the wildcard matcher underneath. Expected
 * texts from Describe show the normalized form a rule keeps.
 */
#include <gtest/gtest.h>

#include <string>
#include "common/ProxyBypass.h"
#include "common/Url.h"

namespace {

// direct is the expected result: true when the list takes the URL past the proxy.
struct MatchCase {
    const char* url;
    const char* list;
    bool direct;
};

TEST(ProxyBypass, MatchesUrlsAgainstLists)
{
    const MatchCase cases[] = {
        // Nothing to match.
        {"http:/", "*", false},             // six bytes
        {"http://a/", "", false},
        {"http://a/", " , ;; ,\t", false},
        // Host patterns, the leading dot, wildcards.
        {"http://www.corp/", ".corp", true},
        {"http://corp/", ".corp", false},
        {"http://a.b.corp/", "*.corp", true},
        {"http://WWW.Example.COM/", "www.example.com", true},
        {"http://www.example.com/", "WWW.EXAMPLE.COM", true},
        {"http://www.example.com/", "www.example.co", false},
        {"http://web1.example.com/", "web?.example.com", true},
        {"http://web12.example.com/", "web?.example.com", false},
        {"http://caf\xc3\xa9.example/", "caf?.example", true},
        {"http://a*b/", "a\\*b", true},     // an escaped "*" is a literal one
        {"http://axb/", "a\\*b", false},
        {"http://axb/", "a*b", true},
        // Ports.
        {"http://host/", "*:8080", false},
        {"http://host:8080/", "*:8080", true},
        {"https://host:8080/", "*:8080", true},
        {"http://host/", "*:80", true},
        {"https://host/", "host:443", true},
        {"https://host/", "host:80", false},
        // Schemes.
        {"https://host/", "http://host", false},
        {"http://host/", "HTTP://host", true},
        {"ftp://host/", "ftp://*", true},
        // IP literals with ports, canonical forms.
        {"http://[::1]:8080/", "[::1]:8080", true},
        {"http://[0:0::1]:8080/", "[0::1]:8080", true},
        {"http://[::1]/", "[::1]:8080", false},
        {"http://127.0.0.1/", "0x7f.0.0.1", true},
        {"http://2130706433/", "127.0.0.1", true},
        {"http://10.0.0.1:81/", "10.0.0.1:81", true},
        // IP blocks.
        {"http://10.20.30.40/", "10.0.0.0/8", true},
        {"https://10.20.30.40:99/", "10.0.0.0/8", true},
        {"http://11.0.0.1/", "10.0.0.0/8", false},
        {"http://10.20.30.40/", "HTTP://10.0.0.0/8", false},
        {"http://10.20.30.40/", "http://10.0.0.0/8", true},
        {"https://10.20.30.40/", "http://10.0.0.0/8", false},
        {"http://[::ffff:10.1.2.3]/", "10.0.0.0/8", true},
        {"http://10.1.2.3/", "::ffff:10.0.0.0/104", true},
        {"http://[2001:db8::5]/", "2001:db8::/32", true},
        {"http://[2001:db9::5]/", "2001:db8::/32", false},
        {"http://10.0.0.1/", "10.0.0.0 / 8", true},
        {"http://10.0.0.1/", "0.0.0.0/0", true},
        {"http://host/", "0.0.0.0/0", false},
        {"http://10.0.0.1/", "10.0.0.0/33", false},
        {"http://10.0.0.1/", "10.0.0.0/8/1", false},
        {"http://10.0.0.1/", "10.0.0.0/-1", false},
        {"http://10.0.0.1/", "10.0.0.0/ 8x", false},
        // <local>
        {"http://intranet/", "<LOCAL>", true},
        {"http://localhost:8080/", "<local>", true},
        {"http://127.0.0.1/", "<local>", true},
        {"http://[::1]/", "<local>", true},
        {"http://[::ffff:127.0.0.1]/", "<local>", true},
        {"http://10.1.2.3/", "<local>", false},
        {"http://a.b/", "<local>", false},
        {"http://[fe80::1]/", "<local>", false},
        {"mailto:x@y", "<local>", true},    // no host at all
        // Garbage entries are dropped, the rest of the list applies.
        {"http://b.com/", "a.com:x, b.com", true},
        {"http://b.com/", "://x;b.com", true},
        {"http://b.com/", "http://;b.com", true},
        {"http://b.com/", ":80;*.b.com;b.com", true},
        {"http://b.com/", "u@10.0.0.1:80;b.com", true},
        {"http://b.com/", "\x01\x02;\xff\xfe;b.com", true},
        {"http://b.com/", "a.com:99999;b.com:-1;b.com:80", true},
        // A URL that does not parse matches nothing, not even "<local>" or "*".
        {"http://a b/", "<local>;*", false},
        {"http://[::1/", "<local>;*", false},
        {"not a url at all", "<local>;*", false},
        {"http://1.2.3.256/", "<local>;*", false},
    };
    for (const MatchCase& c : cases) {
        // Names the pair in the failure message, as the expectation itself shows just true or
        // false.
        SCOPED_TRACE(std::string(c.url) + " against " + c.list);
        EXPECT_EQ(c.direct, net::MatchProxyBypassList(c.url, c.list));
    }
    // A null URL or a null list matches nothing, even where the other side would match.
    EXPECT_FALSE(net::MatchProxyBypassList(nullptr, "*"));
    EXPECT_FALSE(net::MatchProxyBypassList("http://host/", nullptr));
}

TEST(ProxyBypass, EntriesBecomeRules)
{
    const struct {
        const char* entry;
        bool accepted;
        const char* description;
    } cases[] = {
        {"  <Local>  ", true, "<local>"},
        {".corp", true, "*.corp"},
        {"*.Example.COM:8080", true, "*.example.com:8080"},
        {"HTTPS://Host", true, "https://host"},
        {"[::1]:8080", true, "[::1]:8080"},
        {"[0:0:0::1]", true, "[::1]"},
        {"http://0x0a.1:99", true, "http://10.0.0.1:99"},
        {"10.0.0.0/8", true, "10.0.0.0/8"},
        {"HTTP://10.0.0.0/8", true, "10.0.0.0/8"},
        {"fd00::/8", true, "fd00::/8"},
        {"host:+80", true, "host:80"},
        {"10.0.0.0/33", false, ""},
        {"fd00::/129", false, ""},
        {"10.0.0.0/8/1", false, ""},
        {"host/8", false, ""},
        {"host:x", false, ""},
        {"host:", false, ""},
        {"host: 80", false, ""},
        {"host:65536", false, ""},
        {"://host", false, ""},
        {"http://", false, ""},
        {":80", false, ""},
        {"   ", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        net::ProxyBypassRules::RuleList rules;
        EXPECT_EQ(c.accepted, net::AddBypassRule(rules, c.entry));
        // An ASSERT, since rules[0] is read below and must exist for an accepted entry.
        ASSERT_EQ(c.accepted ? 1u : 0u, rules.size());
        if (!c.accepted) continue;
        EXPECT_EQ(c.description, rules[0]->Describe());
        // Duplicate hands over a new rule that the caller owns; the unique_ptr deletes it.
        std::unique_ptr<net::ProxyBypassRules::Rule> copy(rules[0]->Duplicate());
        EXPECT_EQ(rules[0]->Describe(), copy->Describe());
    }
}

// Parsing clears the earlier rules, keeps the order of the entries and takes both semicolons and
// commas as separators. The empty entry and "b.com:x" are dropped, which leaves three of five.
TEST(ProxyBypass, ListParsesInOrderAndReplacesOldRules)
{
    net::ProxyBypassRules::RuleList rules;
    net::AddBypassRule(rules, "old");
    net::ParseBypassList(rules, "a.com;;b.com:x, <local> ,10.0.0.0/8");
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ("a.com", rules[0]->Describe());
    EXPECT_EQ("<local>", rules[1]->Describe());
    EXPECT_EQ("10.0.0.0/8", rules[2]->Describe());
    EXPECT_TRUE(net::MatchProxyBypassRules(rules, "http://10.9.9.9/"));
    // The entry for b.com had a bad port and was dropped whole, not kept without its port. The
    // name contains a dot, so <local> does not cover it either.
    EXPECT_FALSE(net::MatchProxyBypassRules(rules, "http://b.com/"));
    EXPECT_FALSE(net::MatchProxyBypassRules(rules, nullptr));
}

TEST(ProxyBypass, IPLiteralHosts)
{
    EXPECT_TRUE(net::IsIPLiteralHost("10.0.0.1"));
    EXPECT_TRUE(net::IsIPLiteralHost("0x7f.1"));
    EXPECT_TRUE(net::IsIPLiteralHost("[::1]"));
    EXPECT_FALSE(net::IsIPLiteralHost("::1"));
    EXPECT_FALSE(net::IsIPLiteralHost("host"));
    EXPECT_FALSE(net::IsIPLiteralHost("1.2.3.256"));
    EXPECT_FALSE(net::IsIPLiteralHost(""));
}

// A "?" takes one UTF-8 character, not one byte, so it covers the three bytes of "\xe2\x82\xac". A
// backslash makes the next star or question mark literal, and a backslash at the very end stands
// for itself. The long rows of "a" make a naive backtracking matcher slow. The number of stars is
// bounded: the pattern with 16 matches, the one with 17 does not, although its text would fit.
TEST(ProxyBypass, Wildcards)
{
    const struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "*", true},
        {"abc", "*", true},
        {"abc", "a*c", true},
        {"abc", "a*b", false},
        {"abc", "???", true},
        {"abc", "????", false},
        {"\xc3\xa9", "?", true},
        {"\xe2\x82\xac", "?", true},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"a?c", "a\\?c", true},
        {"a\\", "a\\", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*b", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*b", false},
        {"x", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*x", false},
        {"aaaaaaaaaaaaaaaax", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*x", true},
        {"aaaaaaaaaaaaaaaaax", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*x", false},   // 17 stars
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
        EXPECT_EQ(c.match, net::MatchWildcard(c.text, c.pattern));
    }
}

} // namespace
