// The syslog sender against a UDP listener of the test: settings from the domain's security
// configuration, the RFC 3164 header and CEF fields parsed back from the datagrams received.
#include "logging/sinks/Syslogger.h"
#include "common/domain/DomAgentFixture.h"
#include "LogCapture.h"
#include "platform/Udp.h"
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using namespace VykCore;

namespace {

// Replaces the XML special characters of an attribute value.
std::string XmlAttr(const std::string& v)
{
    // Building a new string character by character means that the ampersand of an entity just
    // written is not escaped again.
    std::string out;
    for (char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The defaults describe an enabled node for the key "audit" on the loopback, so a test sets just
// what it is about. The forward flag is text rather than a bool so that spellings such as "TRUE"
// can be tried.
struct SyslogNode {
    std::string appliesTo = "audit";
    std::string forward = "true";
    std::string host = "127.0.0.1";
    int port = 514;
    int facility = 16;
    int format = 0;
};

std::string Document(const std::vector<SyslogNode>& nodes, const std::string& agentAttrs = "")
{
    // agentAttrs goes in as it stands, so a caller has to escape the attribute values in it with
    // XmlAttr first. An empty node list still gives a valid document with an empty Syslogs
    // element.
    std::string xml = "<SecurityConfiguration><AgentConfiguration " + agentAttrs + "><LogConfiguration><Syslogs>";
    for (const SyslogNode& n : nodes) {
        xml += "<Syslog appliesTo=\"" + XmlAttr(n.appliesTo) + "\" forwardLogs=\"" + n.forward + "\" host=\"" + XmlAttr(n.host) +
               "\" port=\"" + std::to_string(n.port) + "\" facility=\"" + std::to_string(n.facility) + "\" format=\"" +
               std::to_string(n.format) + "\"/>";
    }
    return xml + "</Syslogs></LogConfiguration></AgentConfiguration></SecurityConfiguration>";
}

// A UDP listener on the loopback.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // The port goes in as 0 and is used afterwards as the destination of the sender, so the call
    // has to fill in the port it bound. A test that gets no socket sees a negative fd.
    Listener() { fd = VykPlatform::UdpBindLoopback(false, port); }
    ~Listener() { VykPlatform::UdpClose(fd); }
    bool Receive(std::string& out, int timeoutMs = 5000)
    {
        // The buffer is larger than the 65507 bytes a UDP datagram can carry over IPv4, so a size
        // measured here is the size that was sent and not a cut made by the reader.
        std::vector<char> buf(70000);
        const long n = VykPlatform::UdpReceive(fd, buf.data(), buf.size(), timeoutMs);
        // A negative count is a failure and leaves out unchanged; a count of 0 is an empty
        // datagram and still counts as received.
        if (n < 0) return false;
        out.assign(buf.data(), static_cast<size_t>(n));
        return true;
    }
};

// The RFC 3164 header of a datagram, parsed.
struct Header {
    int priority = -1;
    std::string month, day, time, host, body;
};

bool ParseHeader(const std::string& d, Header& h)
{
    // The day is two characters wide and padded with a space, so the 5th reads " 5". The pattern
    // is anchored at the start but not at the end: it stops after the space behind the host, and
    // whatever follows is the body, line breaks included.
    static const std::regex re("^<([0-9]{1,3})>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 1-3][0-9]) "
                               "([0-2][0-9]:[0-5][0-9]:[0-6][0-9]) ([^ ]+) ");
    std::smatch m;
    if (!std::regex_search(d, m, re)) return false;
    // The pattern allows one to three digits here, so the conversion can neither fail nor
    // overflow.
    h.priority = std::stoi(m[1]);
    h.month = m[2];
    h.day = m[3];
    h.time = m[4];
    h.host = m[5];
    h.body = d.substr(static_cast<size_t>(m.length(0)));
    return true;
}

// CEF parsed back: the seven prefix fields after "CEF:0" and the extension pairs.
struct Cef {
    // Holds six entries after a successful parse. "CEF:0" is checked and skipped, so index 0 is
    // the field right after it and index 5 is the last one before the extension.
    std::vector<std::string> prefix;
    std::vector<std::pair<std::string, std::string>> ext;
};

std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash and the character after it are read as a pair, so an escaped backslash
        // followed by the letter n gives a backslash and an n, not a line feed. A lone backslash
        // at the very end is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool ParseCef(const std::string& body, Cef& cef)
{
    if (body.compare(0, 6, "CEF:0|") != 0) return false;
    size_t i = 6;
    std::string field;
    // Stops after the sixth unescaped bar, which leaves i at the first character of the extension.
    // Text that ends earlier leaves fewer than six fields and is refused below.
    while (cef.prefix.size() < 6 && i < body.size()) {
        const char c = body[i++];
        if (c == '\\' && i < body.size()) {
            // The escape is copied unchanged and resolved once the field is complete, so an
            // escaped bar does not end the field here.
            field += c;
            field += body[i++];
        } else if (c == '|') {
            cef.prefix.push_back(Unescape(field));
            field.clear();
        } else if (c == '\n' || c == '\r') {
            return false;  // a raw line break never appears
        } else {
            field += c;
        }
    }
    if (cef.prefix.size() != 6) return false;
    // Extension: key=value pairs separated by spaces; a key is a word before an unescaped '='.
    const std::string ext = body.substr(i);
    std::vector<size_t> eqs;
    for (size_t k = 0; k < ext.size(); ++k) {
        if (ext[k] == '\\') {
            // Steps over the escaped character, so that an escaped equals sign inside a value is
            // not taken for the start of a new pair.
            ++k;
            continue;
        }
        if (ext[k] == '\n' || ext[k] == '\r') return false;
        if (ext[k] == '=') eqs.push_back(k);
    }
    for (size_t n = 0; n < eqs.size(); ++n) {
        // A key begins after the last space before its equals sign, and a value runs up to the
        // space before the next key, so values may contain spaces. In "msg=a b cn1=7" the signs
        // are at 3 and 11 and the last space before 11 is at 7, which gives msg the value "a b".
        size_t keyStart = ext.rfind(' ', eqs[n]);
        keyStart = keyStart == std::string::npos ? 0 : keyStart + 1;
        const std::string key = ext.substr(keyStart, eqs[n] - keyStart);
        size_t valueEnd = ext.size();
        if (n + 1 < eqs.size()) valueEnd = ext.rfind(' ', eqs[n + 1]);
        cef.ext.emplace_back(key, Unescape(ext.substr(eqs[n] + 1, valueEnd - eqs[n] - 1)));
    }
    return true;
}

std::string ExtValue(const Cef& cef, const std::string& key)
{
    // The first pair with the key wins. The marker for a missing key differs from an empty value,
    // so a failed check shows which of the two it was.
    for (const auto& kv : cef.ext)
        if (kv.first == key) return kv.second;
    return "<absent>";
}

std::string Utf8(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    // The length comes from the buffer rather than from a search for the terminator, so a null
    // inside the text would not shorten the copy.
    return std::string(b.data(), b.length());
}

class SysloggerTest : public DomAgentTest {
protected:
    void Configure(const std::vector<SyslogNode>& nodes, const std::string& agentAttrs = "")
    {
        // A failed ASSERT leaves just this helper, not the test that called it; the test is marked
        // as failed but runs on.
        ASSERT_TRUE(dom->ConfigSet(Document(nodes, agentAttrs)));
    }
    SyslogNode To(const Listener& l, int format = 0)
    {
        SyslogNode n;
        n.port = l.port;
        n.format = format;
        return n;
    }
};

TEST_F(SysloggerTest, NewSenderDefaultsAndNoOpenWithoutConfiguration)
{
    CSyslogger s("audit", dom);
    EXPECT_EQ(s.GetSyslogFacility(), 16);
    EXPECT_EQ(s.GetSyslogPort(), 514);
    EXPECT_EQ(s.GetSyslogFormat(), 0);
    EXPECT_FALSE(s.GetSyslogFormatCEF());
    EXPECT_FALSE(s.GetSyslogEnabled());
    // Open refuses while forwarding is off, and it is off until a configuration turns it on.
    EXPECT_FALSE(s.Open());
    EXPECT_FALSE(s.Send("x", time(nullptr)));  // Send never opens
    s.UpdateConfig();
    EXPECT_FALSE(s.Open());
    EXPECT_NE(std::string(s.LocalHostName()), "");
    // 63 characters is the longest label that DNS allows in a host name.
    EXPECT_LE(std::strlen(s.LocalHostName()), 63u);
}

TEST_F(SysloggerTest, DatagramHeaderParsesBack)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    Configure({To(l)});
    CSyslogger s("audit", dom);
    s.UpdateConfig();
    ASSERT_TRUE(s.GetSyslogEnabled());
    ASSERT_TRUE(s.Open());
    // The priority is the facility times 8 plus severity 6, informational: 16 gives 134, 4 gives
    // 38 and 0 gives 6. The days cover the space-padded and the two-digit form.
    struct Case { int facility; int priority; int mday; int hour, min, sec; const char* day; const char* time; } cases[] = {
        {16, 134, 5, 14, 3, 7, " 5", "14:03:07"},
        {4, 38, 15, 0, 0, 0, "15", "00:00:00"},
        {0, 6, 31, 23, 59, 59, "31", "23:59:59"},
    };
    for (const Case& c : cases) {
        // The facility is changed on an open sender and shows in the next datagram, with no new
        // Open.
        s.SetSyslogFacility(c.facility);
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        // With -1, mktime works out daylight saving itself. It reads the fields as local time, and
        // the header is expected to show local time, so the test holds in any time zone.
        tm.tm_isdst = -1;
        const int64_t t = mktime(&tm);
        ASSERT_TRUE(s.Send("hello world", t));
        std::string d;
        ASSERT_TRUE(l.Receive(d));
        Header h;
        ASSERT_TRUE(ParseHeader(d, h)) << d;
        EXPECT_EQ(h.priority, c.priority);
        EXPECT_EQ(h.month, "Jan");
        EXPECT_EQ(h.day, c.day);
        EXPECT_EQ(h.time, c.time);
        EXPECT_EQ(h.host, s.LocalHostName());
        EXPECT_EQ(h.body, "hello world");
        // The terminator of the C string must not travel with the message.
        EXPECT_EQ(d.find('\0'), std::string::npos);
    }
}

TEST_F(SysloggerTest, SizeLimitsOfTheFormats)
{
    Listener l;
    Configure({To(l, 0)});
    CSyslogger s("audit", dom);
    s.UpdateConfig();
    ASSERT_TRUE(s.Open());
    const std::string big(2000, 'x');
    std::string d;
    for (int format : {0, 1}) {
        s.SetSyslogFormat(format);
        ASSERT_TRUE(s.Send(big.c_str(), time(nullptr)));
        ASSERT_TRUE(l.Receive(d));
        // The limit of 1024 bytes covers the whole datagram, header included, so the body gets
        // less than that.
        EXPECT_EQ(d.size(), 1024u);
    }
    // A message cut at the limit ends at a whole UTF-8 character (with and without a one-byte
    // lead, so that one of the two cuts falls inside a character).
    std::string accents;
    for (int i = 0; i < 1100; ++i) accents += "\xC3\xA9";
    s.SetSyslogFormat(0);
    for (const std::string lead : {"", "a"}) {
        const std::string message = lead + accents;
        ASSERT_TRUE(s.Send(message.c_str(), time(nullptr)));
        ASSERT_TRUE(l.Receive(d));
        // A cut that would split a two-byte character drops its first byte as well, which gives
        // 1023 bytes instead of 1024.
        EXPECT_LE(d.size(), 1024u);
        EXPECT_GE(d.size(), 1023u);
        Header cut;
        ASSERT_TRUE(ParseHeader(d, cut));
        EXPECT_EQ(cut.body, message.substr(0, cut.body.size()));
        // Without the lead, an even number of bytes means whole two-byte characters.
        EXPECT_EQ((cut.body.size() - lead.size()) % 2, 0u) << lead;
    }

    s.SetSyslogFormat(2);
    // Format 2 carries the 2000 bytes that formats 0 and 1 cut.
    ASSERT_TRUE(s.Send(big.c_str(), time(nullptr)));
    ASSERT_TRUE(l.Receive(d));
    Header h;
    ASSERT_TRUE(ParseHeader(d, h));
    EXPECT_EQ(h.body, big);
    const std::string huge(70000, 'y');
    s.SetSyslogFormat(3);
    ASSERT_TRUE(s.Send(huge.c_str(), time(nullptr)));
    ASSERT_TRUE(l.Receive(d));
    // That is 65535 less 20 bytes of IP header and 8 bytes of UDP header.
    EXPECT_EQ(d.size(), 65507u);  // the most one UDP datagram carries over IPv4
}

// Hostile values in every field that goes into the CEF text come back unchanged.
TEST_F(SysloggerTest, HostileValuesRoundTripThroughCef)
{
    Listener l;
    const std::string values[] = {
        "plain", "a|b", "back\\slash", "k=v", "line\nfeed", "car\rriage", "\r\n|=\\", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "trailing\\", "|", "=", std::string(140, '\\') + "|=\n", std::string(900, '|'),
    };
    for (const std::string& v : values) {
        // The attributes get at most 300 bytes of the value. Just the last value is longer than
        // that; the others go in whole.
        Configure({To(l, 2)}, "hostname=\"" + XmlAttr(v.substr(0, 300)) + "\" hostID=\"7\" tenantId=\"3\" tenantName=\"" +
                                  XmlAttr(v.substr(0, 300)) + "\"");
        ASSERT_TRUE(dom->Set("app.vendor", v));
        ASSERT_TRUE(dom->Set("app.name.long", v));
        ASSERT_TRUE(dom->Set("app.version", v));
        CSyslogger s("audit", dom);
        s.UpdateConfig();
        ASSERT_TRUE(s.Open());
        const wxString wide = wxString::FromUTF8(v.c_str());
        // Puts a message together from its parts: the header with the three app values, two more
        // prefix fields, severity 5, then the extension. Prefix fields and extension values need
        // different escaping, hence the two functions.
        const std::string body = s.GetHeaderCEF() + Utf8(CSyslogger::EscapeCEFPrefix(wide)) + "|" +
                                 Utf8(CSyslogger::EscapeCEFPrefix(wide)) + "|5|msg=" + Utf8(CSyslogger::EscapeCEFExtension(wide)) +
                                 " " + s.GetHostIdentityCEF();
        ASSERT_TRUE(s.Send(body.c_str(), time(nullptr)));
        std::string d;
        ASSERT_TRUE(l.Receive(d));
        Header h;
        ASSERT_TRUE(ParseHeader(d, h));
        // Only the value of 900 bars comes here. Without its header the body cannot be parsed as
        // CEF, so the field checks are skipped.
        if (v.size() >= 300) {
            // An over-long header is left out whole, never cut inside a field or an escape.
            EXPECT_EQ(s.GetHeaderCEF(), "");
            continue;
        }
        Cef cef;
        ASSERT_TRUE(ParseCef(h.body, cef)) << h.body;
        const std::string shortV = v.substr(0, 300);
        EXPECT_EQ(cef.prefix[0], v);
        EXPECT_EQ(cef.prefix[1], v);
        EXPECT_EQ(cef.prefix[2], v);
        EXPECT_EQ(cef.prefix[3], v);
        EXPECT_EQ(cef.prefix[4], v);
        EXPECT_EQ(ExtValue(cef, "msg"), v);
        EXPECT_EQ(ExtValue(cef, "dvchost"), shortV);
        EXPECT_EQ(ExtValue(cef, "KestrovaVyTenant"), shortV);
        EXPECT_EQ(cef.prefix[5], "5");
        EXPECT_EQ(ExtValue(cef, "cn1"), "7");
        EXPECT_EQ(ExtValue(cef, "cn1Label"), "Host ID");
        EXPECT_EQ(ExtValue(cef, "KestrovaVyTenantId"), "3");
    }
}

TEST_F(SysloggerTest, EscapeCef)
{
    // A bar is escaped in the prefix only and an equals sign in the extension only; backslashes
    // and line breaks are escaped in both. The last case is a backslash and the letter n, which
    // must stay distinct from a real line feed.
    struct Case { const char* in; const char* prefix; const char* ext; } cases[] = {
        {"", "", ""},
        {"a=b|c", "a=b\\|c", "a\\=b|c"},
        {"\\", "\\\\", "\\\\"},
        {"x\ny\rz", "x\\ny\\rz", "x\\ny\\rz"},
        {"\\n", "\\\\n", "\\\\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSyslogger::EscapeCEFPrefix(c.in), c.prefix) << c.in;
        EXPECT_EQ(CSyslogger::EscapeCEFExtension(c.in), c.ext) << c.in;
        EXPECT_EQ(CSyslogger::EscapeCEF(c.in, true), c.prefix);
    }
}

TEST_F(SysloggerTest, HostIdentityForms)
{
    struct Case { const char* name; bool loadtest; int format; const char* identity; } cases[] = {
        {"10.1.2.3", false, 2, "cn1=9 cn1Label=Host ID dvc=10.1.2.3 KestrovaVyTenantId=0"},
        {"10.1.2.3:8443", false, 2, "cn1=9 cn1Label=Host ID dvc=10.1.2.3 KestrovaVyTenantId=0"},
        {"host.example:80", false, 2, "cn1=9 cn1Label=Host ID dvchost=host.example KestrovaVyTenantId=0"},
        {"[fe80::1]:443", false, 2, "cn1=9 cn1Label=Host ID dvchost=[fe80::1] KestrovaVyTenantId=0"},
        {"fe80::1", false, 2, "cn1=9 cn1Label=Host ID dvchost=fe80::1 KestrovaVyTenantId=0"},
        {"256.1.1.1", false, 2, "cn1=9 cn1Label=Host ID dvchost=256.1.1.1 KestrovaVyTenantId=0"},
        {"host.example:80", true, 2, "cn1=9 cn1Label=Host ID dvchost=host.example:80 KestrovaVyTenantId=0"},
        {":80", false, 2, "cn1=9 cn1Label=Host ID dvchost=:80 KestrovaVyTenantId=0"},
        {"10.1.2.3", false, 1, "cn1=9"},
        {"10.1.2.3", false, 0, "cn1=9"},
    };
    Listener l;
    for (const Case& c : cases) {
        Configure({To(l, c.format)}, std::string("hostname=\"") + c.name + "\" hostID=\"9\"");
        // Set in each round, false included, because the domain outlives the round and would keep
        // the true of an earlier case.
        ASSERT_TRUE(dom->Set("vyk.mode.loadtest", c.loadtest));
        CSyslogger s("audit", dom);
        s.UpdateConfig();
        EXPECT_EQ(s.GetHostIdentityCEF(), c.identity) << c.name;
    }
}

TEST_F(SysloggerTest, SettingsReadAgainAfterConfigUpdated)
{
    Listener first, second;
    Configure({To(first)});
    CSyslogger s("audit", dom);
    s.UpdateConfig();
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.Send("one", time(nullptr)));
    std::string d;
    ASSERT_TRUE(first.Receive(d));

    SyslogNode moved = To(second);
    moved.facility = 4;
    Configure({moved});   // raises app.configUpdated
    s.UpdateConfig();
    EXPECT_EQ(s.GetSyslogPort(), second.port);
    EXPECT_EQ(s.GetSyslogFacility(), 4);
    // The sender now has a different port, so it is opened again before the next Send.
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.Send("two", time(nullptr)));
    ASSERT_TRUE(second.Receive(d));
    Header h;
    ASSERT_TRUE(ParseHeader(d, h));
    EXPECT_EQ(h.priority, 38);
    EXPECT_EQ(h.body, "two");

    // Forwarding off: only exactly "true" enables.
    SyslogNode off = To(second);
    off.forward = "TRUE";
    Configure({off});
    s.UpdateConfig();
    EXPECT_FALSE(s.GetSyslogEnabled());
    // Host and port are still valid here, so it is the switch alone that makes Open refuse.
    EXPECT_FALSE(s.Open());
}

TEST_F(SysloggerTest, OwnDomainKeptWithoutSyslogNode)
{
    Configure({});
    CSyslogger s("missing", dom);
    s.UpdateConfig();
    EXPECT_FALSE(s.GetSyslogEnabled());
    // An ASSERT, because the next line uses the pointer.
    ASSERT_NE(s.GetDom(), nullptr);
    EXPECT_EQ(s.GetDom()->GetId(), dom->GetId());
    // It still reads its own domain's configuration once the node appears.
    Listener l;
    SyslogNode n = To(l);
    n.appliesTo = "missing";
    Configure({n});
    s.UpdateConfig();
    EXPECT_TRUE(s.GetSyslogEnabled());
    // Dropping the domain also drops the settings read from it, so the sender is disabled again.
    s.ClearDom();
    EXPECT_NE(s.GetDom(), nullptr);  // the calling thread's domain
    EXPECT_FALSE(s.GetSyslogEnabled());
}

TEST_F(SysloggerTest, KeyWithQuoteCannotChangeTheQuery)
{
    Listener l;
    SyslogNode other = To(l);
    other.appliesTo = "other";
    SyslogNode quoted = To(l);
    quoted.appliesTo = "it's";
    // Facility 5 differs from the default 16, so the last check proves that the values came from
    // this node.
    quoted.facility = 5;
    Configure({other, quoted});
    // Taken as query text, the first key would close the quoted string and select the "other"
    // node. Both nodes forward, so a sender that matched either by mistake would show up as
    // enabled.
    const char* hostile[] = {"other'][@appliesTo='other", "x']/../Syslog[@appliesTo='other", "x' or '1'='1", "x'][1", "x\"]/../Syslog[@appliesTo=\"other",
                             "'\"", "other' "};
    for (const char* key : hostile) {
        CSyslogger s(key, dom);
        s.UpdateConfig();
        EXPECT_FALSE(s.GetSyslogEnabled()) << key;
    }
    CSyslogger s("it's", dom);
    s.UpdateConfig();
    EXPECT_TRUE(s.GetSyslogEnabled());
    EXPECT_EQ(s.GetSyslogFacility(), 5);
}

TEST_F(SysloggerTest, UnreachableCollectorsFailClearly)
{
    SyslogNode bad;
    // The top-level name "invalid" is reserved and does not resolve in DNS.
    bad.host = "no-such-host.invalid";
    Configure({bad});
    CSyslogger s("audit", dom);
    s.UpdateConfig();
    // Enabled reflects the configuration alone; an unknown host shows up only when Open looks it
    // up.
    ASSERT_TRUE(s.GetSyslogEnabled());
    {
        // The inner scope limits the capture to the one Open call.
        CLogCapture capture;
        EXPECT_FALSE(s.Open());
        EXPECT_EQ(capture.Count("CSyslogger::Open() - getaddrinfo(no-such-host.invalid) failed: "), 1u);
    }
    EXPECT_FALSE(s.Send("x", time(nullptr)));

    // A collector that does not listen: the datagrams go nowhere, nothing waits.
    uint16_t port = 0;
    // Binding and closing at once gives a port number on which this test no longer listens.
    const int fd = VykPlatform::UdpBindLoopback(false, port);
    VykPlatform::UdpClose(fd);
    SyslogNode closed;
    closed.port = port;
    Configure({closed});
    s.UpdateConfig();
    // UDP has no handshake, so Open cannot notice that nobody listens.
    ASSERT_TRUE(s.Open());
    int failures = 0;
    for (int i = 0; i < 5; ++i)
        if (!s.Send("lost", time(nullptr))) ++failures;
    // A refusal can reach the sender only through a later send, so some of the five may fail but
    // not all.
    EXPECT_LT(failures, 5);   // the first send has no refusal to report yet
}

TEST_F(SysloggerTest, HostChangeOnlyInCaseKeepsSocket)
{
    Listener l;
    SyslogNode n = To(l);
    n.host = "localhost";
    Configure({n});
    CSyslogger s("audit", dom);
    s.UpdateConfig();
    ASSERT_TRUE(s.Open());
    // Host names ignore case, so the stored text changes while the open socket stays in use.
    s.SetSyslogHost("LocalHost");
    EXPECT_EQ(s.GetSyslogHost(), "LocalHost");
    EXPECT_TRUE(s.Send("still open", time(nullptr)));
    s.SetSyslogHost("127.0.0.2");
    // A really different host closes the socket, and Send does not open a new one.
    EXPECT_FALSE(s.Send("closed", time(nullptr)));
    s.SetSyslogEnabled(false);
    EXPECT_FALSE(s.Open());
}

} // namespace
