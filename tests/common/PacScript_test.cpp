// PAC scripts in the sandbox: the helper functions against known answers, the answer format,
// and scripts that loop, allocate without bound, throw or reach for what is not there.
#include <gtest/gtest.h>

#include <string>

#include "common/PacScript.h"

using VykCore::CPacScript;
using VykCore::PacLimits;

namespace {

// Sunday 2026-12-27 15:30:10 UTC.
const int64_t kSunday = 1798385410000LL;

// Fixes the clock that weekdayRange, dateRange and timeRange work from, so the expected answers do
// not depend on the day the test runs. A run is bounded at 2000 ms, and the fields not set here
// keep the defaults of PacLimits.
PacLimits Limits()
{
    PacLimits l;
    l.nowMs = kSunday;
    l.runMs = 2000;
    return l;
}

// Wraps the expression in String(), because FindProxyForURL has to return text: a returned 42 ends
// in ScriptError in the hostile cases below. A new CPacScript is built for each call, so no
// expression sees globals left by an earlier one. The checks are EXPECT_, since ASSERT_ needs a
// function that returns void; after a failure the caller still compares whatever is in the answer.
std::string Eval(const std::string& expr, const PacLimits& limits = Limits())
{
    CPacScript pac;
    std::string error, answer;
    const std::string script = "function FindProxyForURL(url, host) { return String(" + expr + "); }";
    EXPECT_EQ(CPacScript::Ok, pac.Load(script, limits, error)) << error;
    EXPECT_EQ(CPacScript::Ok, pac.FindProxyForURL("http://x.test/", "x.test", answer, error)) << expr << ": " << error;
    return answer;
}

} // namespace

TEST(PacScript, HelpersGiveTheKnownAnswers)
{
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.netscape.com')", "false"},
        {"dnsDomainIs('www.netscape.com', '.netscape.com')", "true"},
        {"dnsDomainIs('WWW.Netscape.COM', '.netscape.com')", "true"},
        {"dnsDomainIs('www', '.netscape.com')", "false"},
        {"dnsDomainIs('www.mcom.com', '.netscape.com')", "false"},
        {"localHostOrDomainIs('www.netscape.com', 'www.netscape.com')", "true"},
        {"localHostOrDomainIs('www', 'www.netscape.com')", "true"},
        {"localHostOrDomainIs('www.mcom.com', 'www.netscape.com')", "false"},
        {"localHostOrDomainIs('home.netscape.com', 'www.netscape.com')", "false"},
        {"isInNet('198.95.249.79', '198.95.249.79', '255.255.255.255')", "true"},
        {"isInNet('198.95.1.1', '198.95.0.0', '255.255.0.0')", "true"},
        {"isInNet('10.1.1.1', '198.95.0.0', '255.255.0.0')", "false"},
        {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('10.1.1.1', 'garbage', '255.0.0.0')", "false"},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.netscape.com')", "2"},
        {"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
        {"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
        {"shExpMatch('abc', 'a?c')", "true"},
        {"shExpMatch('abc', 'a?')", "false"},
        {"shExpMatch('', '*')", "true"},
        {"dnsResolve('10.2.3.4')", "10.2.3.4"},
        {"dnsResolve('localhost')", "127.0.0.1"},
        {"isResolvable('10.2.3.4')", "true"},
        {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
        {"weekdayRange('SUN')", "true"},
        {"weekdayRange('MON', 'FRI', 'GMT')", "false"},
        {"weekdayRange('SAT', 'MON', 'GMT')", "true"},
        {"weekdayRange('XYZ')", "false"},
        {"dateRange(27, 'GMT')", "true"},
        {"dateRange('DEC', 'GMT')", "true"},
        {"dateRange('JAN', 'MAR', 'GMT')", "false"},
        {"dateRange(2026, 'GMT')", "true"},
        {"dateRange(2020, 2025, 'GMT')", "false"},
        {"dateRange(1, 'DEC', 31, 'DEC', 'GMT')", "true"},
        {"dateRange(1, 'DEC', 2026, 15, 'JAN', 2027, 'GMT')", "true"},
        {"dateRange(1, 'JAN', 2027, 15, 'JAN', 2027, 'GMT')", "false"},
        {"dateRange('NOV', 'FEB', 'GMT')", "true"},
        {"timeRange(15, 'GMT')", "true"},
        {"timeRange(9, 17, 'GMT')", "true"},
        {"timeRange(16, 17, 'GMT')", "false"},
        {"timeRange(22, 16, 'GMT')", "true"},
        {"timeRange(15, 30, 15, 31, 'GMT')", "true"},
        {"timeRange(15, 30, 20, 15, 30, 30, 'GMT')", "false"},
        // No conversion of objects: a value that would run code when read is not read.
        {"dnsResolve({toString: function() { while (true) {} }})", "null"},
        {"typeof Duktape", "undefined"},
        {"typeof require + typeof print + typeof alert", "undefinedundefinedundefined"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Eval(c.expr)) << c.expr;
}

// PROXY and HTTP entries add their host and port, joined by semicolons, and DIRECT ends the list,
// so "DIRECT; PROXY a:1" is accepted with an empty result. A SOCKS entry is valid but adds
// nothing: "SOCKS s:1080; PROXY a:1" gives "a:1". One malformed entry, an unknown keyword or an
// empty answer refuses the whole. Tabs count as blanks, but CR, LF, 0x01 and 0x7f refuse the
// answer, even when they come after its last entry.
TEST(PacScript, AnswersBecomeProxyLists)
{
    struct Case {
        const char* answer;
        bool ok;
        const char* proxy;
    } cases[] = {
        {"PROXY a:1", true, "a:1"},
        {"PROXY a:1; PROXY b:2", true, "a:1;b:2"},
        {"  proxy a:1 ;DIRECT", true, "a:1"},
        {"DIRECT", true, ""},
        {"DIRECT; PROXY a:1", true, ""},
        {"SOCKS s:1080; PROXY a:1", true, "a:1"},
        {"HTTP h:8080", true, "h:8080"},
        {"SOCKS s:1080", true, ""},
        {"", false, ""},
        {"PROXY", false, ""},
        {"FOO a:1", false, ""},
        {"PROXY a:1 b:2", false, ""},
        {"PROXY\ta:1;\tDIRECT", true, "a:1"},
        {"PROXY a@evil\r\nX:1", false, ""},
        {"PROXY a:1\n", false, ""},
        {"PROXY a:1; DIRECT\r", false, ""},
        {"PROXY a\x01:1", false, ""},
        {"PROXY a\x7f:1", false, ""},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that the cases expecting an empty list prove that the call really
        // overwrote the string.
        std::string proxy = "x";
        EXPECT_EQ(c.ok, VykCore::PacAnswerToProxy(c.answer, proxy)) << c.answer;
        // After a refusal the content of the output string is left open; callers have to go by the
        // return value.
        if (c.ok) {
            EXPECT_EQ(c.proxy, proxy) << c.answer;
        }
    }
}

// Every case runs a script that must end with a given status, then loads a sound script into the
// same object. The second half matters as much as the first: a timeout, an exhausted heap or an
// exception must not leave the object unusable or still holding the failed script.
TEST(PacScript, HostileScriptsAreStoppedAndLeaveNothingBehind)
{
    PacLimits limits = Limits();
    limits.runMs = 300;
    // At 4 MiB, or 4194304 bytes, the doubling string of the "huge string" case meets the bound by
    // its 22nd step, since 2 to the power 22 is 4194304.
    limits.memoryBytes = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string script;
        // True where Load itself must report the status. Load runs the top-level code and looks
        // for FindProxyForURL, so a loop outside the function, a syntax error or a missing
        // function shows there; faults inside the function body show first when it is called.
        bool failsOnLoad;
        CPacScript::Status status;
    } cases[] = {
        {"loop at the top", "while (true) {}", true, CPacScript::Timeout},
        {"loop in the call", "function FindProxyForURL(u, h) { for (;;) {} }", false, CPacScript::Timeout},
        {"loop through a helper", "function FindProxyForURL(u, h) { while (true) shExpMatch(u, '*a*b*'); }", false,
         CPacScript::Timeout},
        {"loop in a catch", "function FindProxyForURL(u, h) { while (true) { try { throw 1; } catch (e) {} } }", false,
         CPacScript::Timeout},
        {"unbounded allocation",
         "function FindProxyForURL(u, h) { var a = []; for (var i = 0; ; ++i) a.push({k: i, s: 'v' + i}); }",
         false, CPacScript::NoMemory},
        {"huge string", "var s = 'x'; while (true) s = s + s; function FindProxyForURL(u, h) { return s; }", true,
         CPacScript::NoMemory},
        {"throws", "function FindProxyForURL(u, h) { throw new Error('no'); }", false, CPacScript::ScriptError},
        {"file access", "function FindProxyForURL(u, h) { return readFile('/etc/passwd'); }", false,
         CPacScript::ScriptError},
        {"engine object", "function FindProxyForURL(u, h) { return Duktape.version; }", false,
         CPacScript::ScriptError},
        {"deep recursion", "function f(n) { return f(n + 1) + 1; } function FindProxyForURL(u, h) { return f(0); }",
         false, CPacScript::ScriptError},
        {"not text", "function FindProxyForURL(u, h) { return 42; }", false, CPacScript::ScriptError},
        {"no function", "var x = 1;", true, CPacScript::ScriptError},
        {"syntax", "function FindProxyForURL(u, h) { return ", true, CPacScript::ScriptError},
        {"too large", std::string(limits.maxScriptBytes + 1, ' '), true, CPacScript::TooLarge},
    };
    for (const Case& c : cases) {
        CPacScript pac;
        std::string error, answer;
        // The memory cases get time enough to reach their memory bound on a loaded machine.
        limits.runMs = c.status == CPacScript::NoMemory ? 20000 : 300;
        const CPacScript::Status load = pac.Load(c.script, limits, error);
        if (c.failsOnLoad) {
            EXPECT_EQ(c.status, load) << c.name << ": " << error;
            EXPECT_FALSE(pac.IsLoaded()) << c.name;
        } else {
            // An ASSERT, because a call on a script that did not load would report NotLoaded and
            // hide the real failure.
            ASSERT_EQ(CPacScript::Ok, load) << c.name << ": " << error;
            EXPECT_EQ(c.status, pac.FindProxyForURL("http://a.test/b", "a.test", answer, error)) << c.name;
        }
        // Holds for both branches: whichever call failed must also have left a message.
        EXPECT_FALSE(error.empty()) << c.name;
        // The same object takes a sound script afterwards.
        ASSERT_EQ(CPacScript::Ok, pac.Load("function FindProxyForURL(u, h) { return 'PROXY p:' + h.length; }", limits,
                                           error))
            << c.name << ": " << error;
        ASSERT_EQ(CPacScript::Ok, pac.FindProxyForURL("http://a.test/", "a.test", answer, error)) << c.name;
        // The host "a.test" has six characters, so h.length gives 6. An answer left over from the
        // failed script could not produce this text.
        EXPECT_EQ("PROXY p:6", answer) << c.name;
    }
}

// Globals live as long as the loaded script. Both calls increment n, also the first one, which
// answers DIRECT and does not show it; the second call therefore sees n at 2 and returns "PROXY
// p:2". Loading again for each call would give 1.
TEST(PacScript, ALoadedScriptAnswersManyCalls)
{
    CPacScript pac;
    std::string error, answer;
    ASSERT_EQ(CPacScript::Ok,
              pac.Load("var n = 0; function FindProxyForURL(u, h) { ++n; return isPlainHostName(h) ? 'DIRECT' : "
                       "'PROXY p:' + n; }",
                       Limits(), error));
    ASSERT_EQ(CPacScript::Ok, pac.FindProxyForURL("http://intra/", "intra", answer, error));
    EXPECT_EQ("DIRECT", answer);
    ASSERT_EQ(CPacScript::Ok, pac.FindProxyForURL("http://a.b/", "a.b", answer, error));
    EXPECT_EQ("PROXY p:2", answer);
    // An object that never loaded anything reports NotLoaded instead of running or crashing.
    CPacScript empty;
    EXPECT_EQ(CPacScript::NotLoaded, empty.FindProxyForURL("http://a.b/", "a.b", answer, error));
}
