// The operating system's proxy from the saved settings: static proxies and their exception
// lists, PAC scripts served by a Python HTTP server, auto-detection through a DNS server that
// does not answer, and the settings record itself.
#include <gtest/gtest.h>

#include <string>

#include "../platform/PlatformRoot.h"
#include "TestSupport.h"
#include "http/NetTestSupport.h"
#include "common/DomainPrivate.h"
#include "msw/OSProxy.h"
#include "platform/DnsResolver.h"
#include "platform/Registry.h"
#include "platform/Udp.h"

using VykCore::ProxySession;

namespace {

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
    struct Outcome {
        unsigned code;
        int accessType;
        std::string proxy;
        int source;
    };
    Outcome Resolve(const std::string& url)
    {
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
    PacServer()
    {
        if (!VykTest::HaveProgram("python3") || m_dir.Path().empty()) return;
        m_port = VykTest::FreePort();
        m_proc.reset(new VykTest::Background("exec python3 -m http.server " + std::to_string(m_port) +
                                             " --bind 127.0.0.1 --directory '" + m_dir.Path() + "' 2>/dev/null"));
        if (!VykTest::WaitForPort(m_port)) m_port = 0;
    }
    void Put(const std::string& name, const std::string& script) { VykTest::WriteFile(m_dir.Path() + "/" + name, script); }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }
    int Port() const { return m_port; }

private:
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

    ASSERT_TRUE(m_key.Open(VykCore::kOSProxyKey));
    Save("osproxyExceptions", "*.corp");
    bool a = true, p = true, st = true, e = false;
    EXPECT_EQ(0u, VykCore::QueryWinOSProxyMetrics(a, p, st, e));
    EXPECT_FALSE(a);
    EXPECT_FALSE(p);
    EXPECT_FALSE(st);
    EXPECT_TRUE(e);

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
    EXPECT_EQ(4317u, r.ResolveProxy(m_session, "http://a.test/", s, source));
    EXPECT_EQ(-1, source);
    EXPECT_EQ("p:80", r.proxy);
}

TEST_F(OSProxyTest, TextHelpers)
{
    std::vector<std::string> pieces = VykCore::SplitBySeparator(" a ;b;; c \t;", ";");
    ASSERT_EQ(5u, pieces.size());
    EXPECT_EQ("a", pieces[0]);
    EXPECT_EQ("b", pieces[1]);
    EXPECT_EQ("", pieces[2]);
    EXPECT_EQ("c \t", pieces[3]);
    EXPECT_EQ("", pieces[4]);
    std::string v;
    EXPECT_TRUE(VykCore::ProxyResolver::ParseSpecifiedProxyType(nullptr, "http", nullptr) == false);
    const std::string list = "http=;https=p2:443";
    EXPECT_FALSE(VykCore::ProxyResolver::ParseSpecifiedProxyType(&list, "http", &v));
    EXPECT_TRUE(VykCore::ProxyResolver::ParseSpecifiedProxyType(&list, "HTTPS", &v));
    EXPECT_EQ("p2:443", v);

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
    };
    Save("osproxyStaticProxy", "static:80");
    for (const Case& c : cases) {
        Save("osproxyPACScriptUrl", server.Url(c.file));
        const Outcome o = Resolve(c.url);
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
        {"", 12006, ""},
        {"ftp://127.0.0.1/x.pac", 12006, ""},
        {"http://127.0.0.1:" + std::to_string(VykTest::FreePort()) + "/closed.pac", 12167, ""},
    };
    for (const Explicit& e : explicits) {
        std::string proxy = "junk";
        EXPECT_EQ(e.code, VykCore::GetProxyByUrlInternal(m_session, "http://a.test/", e.pacUrl, proxy)) << e.pacUrl;
        EXPECT_EQ(e.proxy, proxy) << e.pacUrl;
    }
}

TEST_F(OSProxyTest, AutoDetectionWithoutAnAnsweringServerFallsThrough)
{
    uint16_t port = 0;
    const int silent = VykPlatform::UdpBindLoopback(false, port);
    ASSERT_GE(silent, 0);
    VykPlatform::ResolverConfig dns;
    dns.servers.push_back(VykPlatform::DnsServer{"127.0.0.1", port}); // takes the query, never answers
    dns.domain = "corp.test";
    dns.timeoutMs = 300;
    dns.attempts = 1;
    VykPlatform::ResolverConfig noDomain;
    noDomain.servers = dns.servers;
    for (const VykPlatform::ResolverConfig* cfg : {&dns, &noDomain, &m_noDns}) {
        m_session.dns = cfg;
        SaveAuto(1);
        Save("osproxyStaticProxy", "static:80");
        Outcome o = Resolve("http://a.test/");
        EXPECT_EQ(0u, o.code);
        EXPECT_EQ("static:80", o.proxy);
        EXPECT_EQ(3, o.source);
        std::string proxy, bypass;
        EXPECT_EQ(12180u,
                  VykCore::ProxyResolver::GetProxyForAutoSettings(m_session, "http://a.test/", nullptr, proxy, bypass));
    }
    VykPlatform::UdpClose(silent);
}
