// The operating system's proxy from the saved settings: static proxies and their exception
// lists, PAC scripts served by a Python HTTP server and by openssl s_server over TLS,
// auto-detection through a DNS server that does not answer, and the settings record itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "../platform/PlatformRoot.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "http/HttpPeers.h"
#include "http/NetTestSupport.h"
#include "http/OpensslPeer.h"
#include "common/domain/DomainPrivate.h"
#include "common/StringUtil.h"
#include "msw/OSProxy.h"
#include "platform/DnsResolver.h"
#include "platform/Registry.h"
#include "platform/Udp.h"

using VykCore::ProxySession;

namespace {

// Gives each test an open settings key and a session with short time-outs. Tests write settings
// with Save and SaveAuto, then call Resolve, which reads them back through the code under test, so
// a setting must be saved before the call that should see it.
class OSProxyTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_TRUE(m_key.Open(VykCore::kOSProxyKey, VykPlatform::RegOpen::Create));
        m_session.dns = &m_noDns; // no name server: auto-detection fails at once
        m_session.connectMs = m_session.sendMs = m_session.receiveMs = 5000;
    }
    void Save(const char* name, const std::string& text) { ASSERT_TRUE(m_key.SetValue(name, VykPlatform::RegValue::Sz(text))); }
    void SaveAuto(uint32_t v)
    {
        ASSERT_TRUE(m_key.SetValue("osproxyUseAutoDetectSetting", VykPlatform::RegValue::Dword(v)));
    }
    // In the tables below, access type 1 means direct and 3 means a proxy setting applies. Source
    // 2 is a PAC script's answer, 3 the static proxy, and 4 goes with a direct outcome.
    struct Outcome {
        unsigned code;
        int accessType;
        std::string proxy;
        int source;
    };
    Outcome Resolve(const std::string& url)
    {
        // The start values can't be real results, so an output that the resolver leaves unwritten
        // shows up as a mismatch.
        Outcome o{0, -7, "junk", -7};
        o.code = VykCore::ResolveOSProxyByUrlInternal(m_session, url, o.accessType, o.proxy, o.source);
        return o;
    }

    VykPlatform::RegistryKey m_key;
    VykPlatform::ResolverConfig m_noDns;
    ProxySession m_session;
};

// A folder of PAC files served by python3's http.server on a free loopback port.
class PacServer {
public:
    // A port of 0 tells the tests that the server is not available, whether python3 is missing,
    // the folder could not be made or the port never opened. They skip in that case.
    PacServer()
    {
        if (!VykTest::HaveProgram("python3") || m_dir.Path().empty()) return;
        m_port = VykTest::FreePort();
        // With exec the shell is replaced by python, so the background process is the server
        // itself and not a shell around it.
        m_proc.reset(new VykTest::Background("exec python3 -m http.server " + std::to_string(m_port) +
                                             " --bind 127.0.0.1 --directory '" + m_dir.Path() + "' 2>/dev/null"));
        // Python needs a moment to start listening; a script asked for before that would fail as
        // unreachable and look like a resolver error.
        if (!VykTest::WaitForPort(m_port)) m_port = 0;
    }
    // Scripts can be added while the server runs, because http.server opens the file when it is
    // requested.
    void Put(const std::string& name, const std::string& script) { VykTest::WriteFile(m_dir.Path() + "/" + name, script); }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }
    int Port() const { return m_port; }

private:
    // Declared before the process because members are destroyed in reverse order: the process
    // object goes first, then the folder it serves from.
    VykTest::TempFolder m_dir{"vyk_pac"};
    std::unique_ptr<VykTest::Background> m_proc;
    int m_port = 0;
};

} // namespace

TEST_F(OSProxyTest, StaticProxiesAndTheirForms)
{
    struct Case {
        const char* staticProxy;
        const char* exceptions;
        const char* url;
        int accessType;
        const char* proxy;
        int source;
    } cases[] = {
        {"", "", "http://a.test/", 1, "", 4},
        {"p:80", "", "http://a.test/", 3, "p:80", 3},
        {"http=p1:80;https=p2:443", "", "http://a.test/", 3, "p1:80", 3},
        {" HTTP = p1:80 ; https=p2:443", "", "http://a.test/", 3, "p1:80", 3},
        {"https=p2:443", "", "http://a.test/", 3, "", 3},
        {"http=;https=p2:443", "", "http://a.test/", 3, "", 3},
        {"http://p1:80/", "", "http://a.test/", 3, "p1:80", 3},
        {"http://p1:80;p2:80", "", "http://a.test/", 3, "p1:80", 3},
        {"http://", "", "http://a.test/", 1, "", 4},
        {"https://p1:443", "", "http://a.test/", 3, "https://p1:443", 3},
        {"p1:80 p2:80", "", "http://a.test/", 3, "p1:80 p2:80", 3},
        {"p:80", "*.corp.test;<local>", "http://www.corp.test/x", 1, "", 4},
        {"p:80", "*.corp.test;<local>", "http://intranet/x", 1, "", 4},
        {"p:80", "*.corp.test;<local>", "http://www.other.test/x", 3, "p:80", 3},
        {"p:80", "10.0.0.0/8", "http://10.1.2.3:8080/", 1, "", 4},
        {"p:80", "garbage[[;;", "http://a.test/", 3, "p:80", 3},
        {"p:80", "*", "not a url", 3, "p:80", 3},
    };
    for (const Case& c : cases) {
        Save("osproxyStaticProxy", c.staticProxy);
        Save("osproxyExceptions", c.exceptions);
        const Outcome o = Resolve(c.url);
        EXPECT_EQ(0u, o.code) << c.staticProxy << " " << c.url;
        EXPECT_EQ(c.accessType, o.accessType) << c.staticProxy << " " << c.url;
        EXPECT_EQ(c.proxy, o.proxy) << c.staticProxy << " " << c.url;
        EXPECT_EQ(c.source, o.source) << c.staticProxy << " " << c.url;
    }
}

TEST_F(OSProxyTest, SettingsRecordAndMetrics)
{
    ASSERT_TRUE(m_key.DeleteSubKey("..\\OSProxy") || true);
    VykPlatform::RegistryKey parent;
    ASSERT_TRUE(parent.Open("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vy_notifier"));
    ASSERT_TRUE(parent.DeleteSubKey("OSProxy"));
    // Proves that the key is gone, so its presence after the query can only be the query's doing.
    ASSERT_FALSE(VykPlatform::RegistryKeyExists(VykCore::kOSProxyKey));
    // A missing key is made empty; everything is absent and the outcome is direct.
    VykCore::OSProxySettings s = VykCore::QueryOSProxy();
    EXPECT_TRUE(VykPlatform::RegistryKeyExists(VykCore::kOSProxyKey));
    EXPECT_FALSE(s.useAutoDetect);
    EXPECT_TRUE(s.pacScriptUrl.empty() && s.staticProxy.empty() && s.exceptions.empty());
    const Outcome o = Resolve("http://a.test/");
    EXPECT_EQ(0u, o.code);
    EXPECT_EQ(1, o.accessType);
    EXPECT_EQ(4, o.source);

    // The handle from SetUp was opened on the key that has since been deleted; Save needs one on
    // the newly made key.
    ASSERT_TRUE(m_key.Open(VykCore::kOSProxyKey));
    Save("osproxyExceptions", "*.corp");
    // The flags start as the opposite of what is expected, so one that is not written fails. Only
    // the exceptions are saved, so only the last flag ends up true.
    bool a = true, p = true, st = true, e = false;
    EXPECT_EQ(0u, VykCore::QueryWinOSProxyMetrics(a, p, st, e));
    EXPECT_FALSE(a);
    EXPECT_FALSE(p);
    EXPECT_FALSE(st);
    EXPECT_TRUE(e);

    // The value behaves as a signed 32-bit number that must be above zero: 7 switches detection
    // on, while 0xFFFFFFFF reads as -1 and leaves it off.
    struct Auto {
        uint32_t value;
        bool on;
    } autos[] = {{0, false}, {1, true}, {7, true}, {0x80000000u, false}, {0xFFFFFFFFu, false}};
    for (const Auto& x : autos) {
        SaveAuto(x.value);
        EXPECT_EQ(x.on, VykCore::QueryOSProxy().useAutoDetect) << x.value;
    }
    // Texts of up to 4095 characters (UTF-16 units) are read whole; longer ones count as missing.
    struct Length {
        std::string text;
        size_t size;
    } lengths[] = {
        {std::string(4095, 'x'), 4095},
        {std::string(4096, 'x'), 0},
        {std::string(5000, 'x'), 0},
    };
    // Each of these characters takes two bytes in UTF-8 but one UTF-16 unit. The 4095 of them make
    // 8190 bytes and are still read whole, which shows that the limit counts units and not bytes;
    // one more character makes the setting count as missing.
    std::string wide;
    for (int i = 0; i < 4095; ++i) wide += "\xc3\xa9";
    for (const Length& l : lengths) {
        Save("osproxyStaticProxy", l.text);
        EXPECT_EQ(l.size, VykCore::QueryOSProxy().staticProxy.size()) << l.text.size();
    }
    Save("osproxyStaticProxy", wide);
    EXPECT_EQ(wide, VykCore::QueryOSProxy().staticProxy);
    Save("osproxyStaticProxy", wide + "\xc3\xa9");
    EXPECT_TRUE(VykCore::QueryOSProxy().staticProxy.empty());
}

TEST_F(OSProxyTest, ResolverIsSingleUse)
{
    VykCore::OSProxySettings s;
    s.staticProxy = "p:80";
    VykCore::ProxyResolver r;
    int source = 0;
    EXPECT_EQ(0u, r.ResolveProxy(m_session, "http://a.test/", s, source));
    EXPECT_EQ(3, source);
    EXPECT_EQ("p:80", r.proxy);
    // A used resolver refuses a second call even with the same arguments. It resets the source to
    // -1 but keeps the proxy from the first call, so callers have to look at the code before they
    // use the proxy.
    EXPECT_EQ(4317u, r.ResolveProxy(m_session, "http://a.test/", s, source));
    EXPECT_EQ(-1, source);
    EXPECT_EQ("p:80", r.proxy);
}

TEST_F(OSProxyTest, TextHelpers)
{
    // Spaces around a piece are trimmed but a tab stays. Empty pieces are kept, both between two
    // separators and after the last one, which gives five pieces here.
    std::vector<std::string> pieces = VykCore::SplitBySeparator(" a ;b;; c \t;", ";");
    ASSERT_EQ(5u, pieces.size());
    EXPECT_EQ("a", pieces[0]);
    EXPECT_EQ("b", pieces[1]);
    EXPECT_EQ("", pieces[2]);
    EXPECT_EQ("c \t", pieces[3]);
    EXPECT_EQ("", pieces[4]);
    std::string v;
    // A null list is simply not found, and the output pointer may be null as well.
    EXPECT_TRUE(VykCore::ProxyResolver::ParseSpecifiedProxyType(nullptr, "http", nullptr) == false);
    const std::string list = "http=;https=p2:443";
    // An entry with nothing after its equals sign counts as not found. Scheme names are matched
    // without regard to case, as the next call shows.
    EXPECT_FALSE(VykCore::ProxyResolver::ParseSpecifiedProxyType(&list, "http", &v));
    EXPECT_TRUE(VykCore::ProxyResolver::ParseSpecifiedProxyType(&list, "HTTPS", &v));
    EXPECT_EQ("p2:443", v);

    // Everything up to the last @ of an entry is hidden, so "a@b@p:80" leaves no part of the
    // password visible. A scheme prefix in front stays, and entries of a list are masked one by
    // one.
    struct Mask {
        const char* in;
        const char* out;
    } masks[] = {
        {"p:80", "p:80"},
        {"user:secret@p:80", "***@p:80"},
        {"http://user:secret@p:80/", "http://***@p:80/"},
        {"http=u:pw@p1:80;https=p2:443", "http=***@p1:80;https=p2:443"},
        {"a@b@p:80", "***@p:80"},
    };
    for (const Mask& m : masks) EXPECT_EQ(m.out, VykCore::MaskProxyCredentials(m.in)) << m.in;

    // Values are seconds and results milliseconds: 5 gives 5000, and the text "7" gives 7000.
    // Zero, negative numbers, texts that are no number and other types take the default passed in,
    // 60000. A value too large for an int, such as 1e30, is held at 2147483647 instead of
    // overflowing.
    struct Timeout {
        int type;
        double number;
        const char* text;
        int ms;
    } timeouts[] = {
        {VykCore::DomValue::Number, 5, "", 5000},
        {VykCore::DomValue::String, 0, "7", 7000},
        {VykCore::DomValue::String, 0, "abc", 60000},
        {VykCore::DomValue::String, 0, "", 60000},
        {VykCore::DomValue::Number, -3, "", 60000},
        {VykCore::DomValue::Number, 0, "", 60000},
        {VykCore::DomValue::Boolean, 0, "", 60000},
        {VykCore::DomValue::Number, 1e30, "", 2147483647},
    };
    for (const Timeout& t : timeouts) {
        VykCore::DomValue v;
        v.type = t.type;
        v.number = t.number;
        v.text = t.text;
        EXPECT_EQ(t.ms, VykCore::ProxyTimeoutFromValue(v, 60000)) << t.number << " " << t.text;
    }
    // Outside any domain every time-out takes its default.
    const ProxySession d = VykCore::ProxySessionFromDomain();
    EXPECT_EQ(60000, d.resolveMs);
    EXPECT_EQ(120000, d.connectMs);
    EXPECT_EQ(120000, d.sendMs);
    EXPECT_EQ(120000, d.receiveMs);
}

TEST_F(OSProxyTest, PacScriptsFromAnHttpServer)
{
    PacServer server;
    if (!server.Port()) GTEST_SKIP() << "python3's http.server cannot run here";
    server.Put("list.pac", "function FindProxyForURL(url, host) { return 'PROXY a:1; PROXY b:2'; }");
    server.Put("direct.pac", "function FindProxyForURL(url, host) { return 'DIRECT'; }");
    server.Put("host.pac",
               "function FindProxyForURL(url, host) {\n"
               "  if (isPlainHostName(host) || dnsDomainIs(host, '.corp.test')) return 'DIRECT';\n"
               "  if (shExpMatch(url, 'http://*/special/*')) return 'PROXY special:3128';\n"
               "  return 'PROXY ' + host.split('.')[0] + ':8080; DIRECT';\n}\n");
    server.Put("loop.pac", "function FindProxyForURL(url, host) { while (true) {} }");
    server.Put("throws.pac", "function FindProxyForURL(url, host) { throw 'bad'; }");
    server.Put("io.pac", "function FindProxyForURL(url, host) { return require('fs').readFileSync('/etc/passwd'); }");
    server.Put("big.pac", "// " + std::string(5000, 'x') + "\nfunction FindProxyForURL(u, h) { return 'PROXY big:1'; }");
    // The doubled backslashes reach the script as escapes inside its string, so the answer holds a
    // real carriage return and line feed.
    server.Put("crlf.pac", "function FindProxyForURL(url, host) { return 'PROXY a@evil\\r\\nX:1'; }");
    // These limits decide two of the rows: loop.pac is stopped after 300 ms, and big.pac is
    // refused because its comment alone is over 4096 bytes, although its function would give a
    // usable answer.
    m_session.pac.runMs = 300;
    m_session.pac.maxScriptBytes = 4096;

    struct Case {
        const char* file;
        const char* url;
        unsigned code;
        int accessType;
        const char* proxy;
        int source;
    } cases[] = {
        {"list.pac", "http://a.test/", 0, 3, "a:1", 2},
        {"direct.pac", "http://a.test/", 0, 1, "", 4},
        {"host.pac", "http://intranet/", 0, 1, "", 4},
        {"host.pac", "http://w.corp.test/", 0, 1, "", 4},
        {"host.pac", "http://x.test/special/y", 0, 3, "special:3128", 2},
        {"host.pac", "http://user:pw@www.example.test:81/z", 0, 3, "www:8080", 2},
        // A script that fails falls through to the static proxy.
        {"loop.pac", "http://a.test/", 0, 3, "static:80", 3},
        {"throws.pac", "http://a.test/", 0, 3, "static:80", 3},
        {"io.pac", "http://a.test/", 0, 3, "static:80", 3},
        {"big.pac", "http://a.test/", 0, 3, "static:80", 3},
        {"missing.pac", "http://a.test/", 0, 3, "static:80", 3},
        {"crlf.pac", "http://a.test/", 0, 3, "static:80", 3},
    };
    // Saved for the whole table, so a row shows whether the script or the fallback decided. A
    // script that answers DIRECT has decided: direct.pac ends with source 4 and not with
    // static:80.
    Save("osproxyStaticProxy", "static:80");
    for (const Case& c : cases) {
        Save("osproxyPACScriptUrl", server.Url(c.file));
        // A new capture in each round keeps the count below to the messages of that one script.
        CLogCapture log;
        const Outcome o = Resolve(c.url);
        // An answer's control characters reach the log escaped, never raw.
        for (const CapturedRecord& r : log.records)
            EXPECT_FALSE(r.msg.Contains("\r") || r.msg.Contains("\n")) << c.file << ": " << r.msg;
        // The answer is quoted in the log with the part before the @ masked and the two control
        // characters written as \x0D and \x0A.
        if (std::string(c.file) == "crlf.pac") {
            EXPECT_EQ(1u, log.Count("answered an unusable text: ***@evil\\x0D\\x0AX:1"));
        }
        EXPECT_EQ(c.code, o.code) << c.file << " " << c.url;
        EXPECT_EQ(c.accessType, o.accessType) << c.file << " " << c.url;
        EXPECT_EQ(c.proxy, o.proxy) << c.file << " " << c.url;
        EXPECT_EQ(c.source, o.source) << c.file << " " << c.url;
    }

    // One explicit script: the first proxy of its list, no saved setting involved.
    struct Explicit {
        std::string pacUrl;
        unsigned code;
        const char* proxy;
    } explicits[] = {
        {server.Url("list.pac"), 0, "a:1"},
        {server.Url("direct.pac"), 0, ""},
        {server.Url("missing.pac"), 12167, ""},
        {server.Url("throws.pac"), 12166, ""},
        {server.Url("loop.pac"), 12166, ""},
        {server.Url("crlf.pac"), 12166, ""},
        {"", 12006, ""},
        {"ftp://127.0.0.1/x.pac", 12006, ""},
        {"http://127.0.0.1:" + std::to_string(VykTest::FreePort()) + "/closed.pac", 12167, ""},
    };
    // Here a failure is returned and not covered by a fallback. 12167 means the script could not
    // be fetched, as with a missing file or a closed port; 12166 means it was fetched but failed
    // or gave an unusable answer; 12006 is for an empty address or an ftp one. The proxy is
    // emptied in the failing rows too.
    for (const Explicit& e : explicits) {
        std::string proxy = "junk";
        EXPECT_EQ(e.code, VykCore::GetProxyByUrlInternal(m_session, "http://a.test/", e.pacUrl, proxy)) << e.pacUrl;
        EXPECT_EQ(e.proxy, proxy) << e.pacUrl;
    }
}

TEST_F(OSProxyTest, AutoDetectionWithoutAnAnsweringServerFallsThrough)
{
    uint16_t port = 0;
    // The call fills in the port it was given. Nothing in this test reads from the socket, so
    // queries sent there just wait until the resolver's time-out.
    const int silent = VykPlatform::UdpBindLoopback(false, port);
    ASSERT_GE(silent, 0);
    VykPlatform::ResolverConfig dns;
    dns.servers.push_back(VykPlatform::DnsServer{"127.0.0.1", port}); // takes the query, never answers
    dns.domain = "corp.test";
    dns.timeoutMs = 300;
    dns.attempts = 1;
    VykPlatform::ResolverConfig noDomain;
    noDomain.servers = dns.servers;
    // Three ways for detection to find nothing: a server that stays silent, a server but no domain
    // to build a name from, and no server. They must end alike.
    for (const VykPlatform::ResolverConfig* cfg : {&dns, &noDomain, &m_noDns}) {
        m_session.dns = cfg;
        SaveAuto(1);
        Save("osproxyStaticProxy", "static:80");
        Outcome o = Resolve("http://a.test/");
        EXPECT_EQ(0u, o.code);
        EXPECT_EQ("static:80", o.proxy);
        EXPECT_EQ(3, o.source);
        std::string proxy, bypass;
        // Asked directly, auto-detection reports 12180. Resolve above hides the same failure
        // behind code 0 because the static proxy takes over.
        EXPECT_EQ(12180u,
                  VykCore::ProxyResolver::GetProxyForAutoSettings(m_session, "http://a.test/", nullptr, proxy, bypass));
    }
    VykPlatform::UdpClose(silent);
}

// The DNS form of auto-detection asks for "wpad" under the configured domain, never under a
// single label: the queries that reach a server that takes them without answering.
TEST_F(OSProxyTest, AutoDetectionNeverAsksAboveTheOrganisationsDomain)
{
    uint16_t port = 0;
    const int silent = VykPlatform::UdpBindLoopback(false, port);
    ASSERT_GE(silent, 0);
    // The domain setting wins over the search list, and a trailing dot is dropped. Of the search
    // list only the first entry counts: "com corp.example.com" asks nothing, although its second
    // entry would do.
    struct Case {
        const char* domain;
        const char* search;
        const char* asked;   // "": nothing asked
    } cases[] = {
        {"com", "", ""},
        {"com.", "", ""},
        {"", "com", ""},
        {"", "com corp.example.com", ""},
        {"example.com", "", "wpad.example.com"},
        {"corp.example.com.", "com", "wpad.corp.example.com"},
        {"", "corp.example.com", "wpad.corp.example.com"},
    };
    for (const Case& c : cases) {
        VykPlatform::ResolverConfig dns;
        dns.servers.push_back(VykPlatform::DnsServer{"127.0.0.1", port});
        dns.domain = c.domain;
        dns.search = VykCore::SplitString(c.search, " ");
        dns.timeoutMs = 200;
        dns.attempts = 1;
        m_session.dns = &dns;
        CLogCapture log;
        std::string proxy, bypass;
        EXPECT_EQ(12180u,
                  VykCore::ProxyResolver::GetProxyForAutoSettings(m_session, "http://a.test/", nullptr, proxy, bypass));
        // A set, because the same name may be asked more than once and only the different names
        // matter.
        std::set<std::string> names;
        unsigned char packet[512];
        long n;
        // Takes the waiting queries one after another until none arrives within 50 ms. A DNS
        // header is 12 bytes, so only a longer packet can carry a question.
        while ((n = VykPlatform::UdpReceive(silent, packet, sizeof packet, 50)) > 12) {
            std::string name;
            // A DNS name is a row of labels, each after its length byte, ended by a zero: 4 wpad 7
            // example 3 com 0 becomes wpad.example.com. The check against n keeps a label from
            // being read past the packet's end.
            for (long i = 12; i < n && packet[i] != 0 && i + packet[i] < n; i += packet[i] + 1)
                name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet + i + 1), packet[i]);
            names.insert(name);
        }
        const std::set<std::string> expected =
            *c.asked ? std::set<std::string>{c.asked} : std::set<std::string>{};
        EXPECT_EQ(expected, names) << c.domain << " / " << c.search;
        // A domain that is too short has to leave exactly one message in the log, so the missing
        // query can be explained; a usable domain leaves none.
        EXPECT_EQ(*c.asked ? 0u : 1u, log.Count("a WPAD name needs a domain of at least two labels"))
            << c.domain << " / " << c.search;
    }
    VykPlatform::UdpClose(silent);
}

// A script at an https address comes only from a server whose certificate the system's trust
// store vouches for; the test makes its own CA that store through OpenSSL's environment.
TEST_F(OSProxyTest, PacScriptsOverTlsNeedATrustedServer)
{
    VykTest::TestPki& pki = VykTest::TestPki::Get();
    if (!pki.Ok() || !VykTest::HaveProgram("openssl")) GTEST_SKIP() << "openssl could not make the test certificates";
    VykTest::TempFolder site("vyk_pac_tls"), noCerts("vyk_no_certs");
    VykTest::WriteFile(site.Path() + "/list.pac", "function FindProxyForURL(url, host) { return 'PROXY tls:1; PROXY b:2'; }");
    VykTest::OpensslPeer server;
    // Port 0 lets openssl choose a free port, which it prints on its ACCEPT line. The address
    // below is built from that output, so the wait has to come first. With -WWW the server hands
    // out files by their path.
    ASSERT_TRUE(server.Start(site.Path(), {"s_server", "-accept", "127.0.0.1:0", "-cert", pki.File("server.pem"),
                                           "-key", pki.File("server.key"), "-WWW"}));
    ASSERT_TRUE(server.WaitFor("ACCEPT 127.0.0.1:"));
    ASSERT_TRUE(server.WaitFor("\n"));
    const std::string pacUrl = "https://127.0.0.1:" + std::to_string(VykTest::AcceptedPort(server.Output())) + "/list.pac";
    Save("osproxyPACScriptUrl", pacUrl);
    Save("osproxyStaticProxy", "static:80");

    struct Case {
        bool trusted;
        unsigned code;
        const char* proxy;
        int source;
    } cases[] = {
        {true, 0, "tls:1", 2},
        {false, 12167, "static:80", 3},
    };
    // The code column is for the direct call only. Resolve gives 0 in both rounds, since an
    // untrusted server just makes it fall back to the static proxy.
    for (const Case& c : cases) {
        // These variables replace OpenSSL's default certificate file and folder. The folder is
        // empty in both rounds, so the machine's own certificates can't vouch for the server, and
        // the untrusted round names a file that does not exist.
        setenv("SSL_CERT_FILE", c.trusted ? pki.File("ca.pem").c_str() : (noCerts.Path() + "/none.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", noCerts.Path().c_str(), 1);
        CLogCapture log;
        const Outcome o = Resolve("http://a.test/");
        EXPECT_EQ(0u, o.code) << c.trusted;
        EXPECT_EQ(c.proxy, o.proxy) << c.trusted;
        EXPECT_EQ(c.source, o.source) << c.trusted;
        std::string proxy = "junk";
        EXPECT_EQ(c.code, VykCore::GetProxyByUrlInternal(m_session, "http://a.test/", pacUrl, proxy)) << c.trusted;
        EXPECT_EQ(c.trusted ? "tls:1" : "", proxy);
        size_t refusals = 0;
        for (const CapturedRecord& r : log.records)
            if (r.level == wxLOG_Error && r.msg.Contains("TLS handshake") && r.msg.Contains("certificate verification failed"))
                ++refusals;
        // Two refusals, because Resolve and the direct call each fetch the script and each fail at
        // the handshake.
        EXPECT_EQ(c.trusted ? 0u : 2u, refusals) << c.trusted;
    }
    // The environment belongs to the whole process; left set, it would change the trust store for
    // tests that run later.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}
