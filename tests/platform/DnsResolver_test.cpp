// The stub resolver and the domain-controller lookups against dnsmasq on a loopback port, a
// server that never answers, and hand-made malformed answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <wx/string.h>

#include "msw/NetworkInfo.h"
#include "platform/DnsResolver.h"
#include "platform/Sleep.h"
#include "platform/Udp.h"

namespace {

using VykPlatform::DnsRecord;
using VykPlatform::DnsStatus;
using VykPlatform::ResolverConfig;

// dnsmasq on 127.0.0.1 and a free port, answering the test domain "corp.test" only.
class Dnsmasq {
public:
    bool Start()
    {
        if (system("command -v dnsmasq >/dev/null 2>&1") != 0) return false;
        // Binding a probe socket finds a free port. The probe is closed again before the fork so
        // that dnsmasq can take that port.
        uint16_t port = 0;
        int probe = VykPlatform::UdpBindLoopback(false, port);
        if (probe < 0) return false;
        VykPlatform::UdpClose(probe);
        m_port = port;
        m_pid = fork();
        if (m_pid == 0) {
            // Staying in the foreground keeps the forked pid the pid of the server, which the
            // destructor relies on. Names below test that have no record are answered here and not
            // passed on. The controllers are listed out of priority order (10, 0, 20), so a lookup
            // that just took the first entry would show.
            std::string p = "--port=" + std::to_string(port);
            execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                   "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--pid-file=", p.c_str(),
                   "--local=/test/",
                   "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc2.corp.test,389,10,100",
                   "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc1.corp.test,389,0,100",
                   "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc3.corp.test,389,20,100",
                   "--host-record=dc1.corp.test,10.1.0.11",
                   "--host-record=dc2.corp.test,10.1.0.12,fd00::12",
                   "--host-record=dc3.corp.test,fd00::13",
                   "--srv-host=_ldap._tcp.dc._msdcs.v6.test,dc6.v6.test,389,0,100",
                   "--host-record=dc6.v6.test,fd00::66", static_cast<char*>(nullptr));
            // Without this, a failed exec would leave a second copy of the test program running.
            _exit(127);
        }
        if (m_pid < 0) return false;
        // Ready once it answers.
        ResolverConfig c = Config();
        // Shorter than the 2000 ms of the tests, as early queries are expected to fail. With 200
        // ms for a query and 100 ms of sleep, the 50 rounds take about 15 seconds at worst.
        c.timeoutMs = 200;
        c.attempts = 1;
        for (int i = 0; i < 50; ++i) {
            std::vector<DnsRecord> r;
            if (VykPlatform::DnsQuery(c, "dc1.corp.test", VykPlatform::DnsTypeA, r) == DnsStatus::Answered) return true;
            VykPlatform::SleepMs(100);
            int status;
            // The server has already ended, for example because the program could not be run, so
            // more waiting is pointless.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The wait has reaped the child, and its pid may be given to another process.
                // Clearing it keeps the destructor from sending a signal there.
                m_pid = -1;
                return false;
            }
        }
        return false;
    }
    // Also ends a server that was started but did not answer in time, because Start leaves m_pid
    // set in that case.
    ~Dnsmasq()
    {
        if (m_pid > 0) {
            // The wait after the signal reaps the child, so no zombie stays behind.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    ResolverConfig Config() const
    {
        ResolverConfig c;
        c.servers.push_back(VykPlatform::DnsServer{"127.0.0.1", m_port});
        c.timeoutMs = 2000;
        c.attempts = 1;
        return c;
    }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// Starts the shared server on the first call. The result is remembered even when it is a failure,
// so later tests skip at once and do not go through the start again.
Dnsmasq* Server()
{
    static Dnsmasq* server = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        server = new Dnsmasq;
        if (!server->Start()) {
            delete server;
            server = nullptr;
        }
    }
    return server;
}

struct ServerCleanup : ::testing::Environment {
    // Runs after all tests. Deleting the object stops the child process, and after a failed start
    // the pointer is null, for which delete does nothing.
    void TearDown() override { delete Server(); }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself.
#define DNSMASQ(s)                                                      \
    Dnsmasq* s = Server();                                              \
    if (!s) GTEST_SKIP() << "dnsmasq is not installed or did not start"

TEST(DnsResolver, AnswersOfDnsmasq)
{
    DNSMASQ(server);
    std::vector<DnsRecord> r;
    // Asked with capitals and a final dot. The records are expected to carry the name in lower
    // case and without the dot, so callers can compare names directly.
    ASSERT_EQ(DnsStatus::Answered,
              VykPlatform::DnsQuery(server->Config(), "_ldap._tcp.dc._msdcs.CORP.test.", VykPlatform::DnsTypeSRV, r));
    // Only SRV records are counted, since an answer may bring others along, such as addresses of
    // the targets.
    int srv = 0;
    for (const DnsRecord& rec : r)
        if (rec.type == VykPlatform::DnsTypeSRV) {
            ++srv;
            EXPECT_EQ(389, rec.port);
            EXPECT_EQ("_ldap._tcp.dc._msdcs.corp.test", rec.name);
        }
    EXPECT_EQ(3, srv);
    ASSERT_EQ(DnsStatus::Answered, VykPlatform::DnsQuery(server->Config(), "dc2.corp.test", VykPlatform::DnsTypeAAAA, r));
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("fd00::12", r[0].address);
    EXPECT_EQ(DnsStatus::NoSuchName, VykPlatform::DnsQuery(server->Config(), "nothing.corp.test", VykPlatform::DnsTypeA, r));
    // The vector still held the AAAA record of the query before, so a failed query has to empty
    // it.
    EXPECT_TRUE(r.empty());
    // Names that cannot be asked.
    const std::string badNames[] = {"", ".", "a..b", std::string(70, 'x') + ".test"};
    // Empty labels cannot be encoded, and DNS limits a label to 63 bytes, which the 70 characters
    // exceed. The result is Failed and not NoSuchName, as no server has said anything about these
    // names.
    for (const std::string& bad : badNames)
        EXPECT_EQ(DnsStatus::Failed, VykPlatform::DnsQuery(server->Config(), bad, VykPlatform::DnsTypeA, r)) << bad;
}

TEST(DnsResolver, DomainControllers)
{
    DNSMASQ(server);
    const ResolverConfig c = server->Config();
    // Lowest priority first; the controller list holds the IPv4 ones, each with a blank.
    EXPECT_EQ("10.1.0.11", std::string(VykCore::GetDcName(c, "corp.test").utf8_str()));
    // dc1 has priority 0 and dc2 has 10, so dc1 comes first although dc2 was configured before it.
    // The IPv6 address of dc2 is left out, and dc3 is missing because it has no IPv4 address.
    EXPECT_EQ("10.1.0.11 10.1.0.12 ", std::string(VykCore::GetMultiDcName(c, "corp.test").utf8_str()));
    // A domain whose only controller has an IPv6 address.
    EXPECT_EQ("fd00::66", std::string(VykCore::GetDcName(c, "v6.test").utf8_str()));
    // The single lookup accepts an IPv6 address, but the list does not, so the same domain gives
    // an empty list.
    EXPECT_EQ("", std::string(VykCore::GetMultiDcName(c, "v6.test").utf8_str()));
    // Not in a domain, or a domain without controllers: nothing.
    EXPECT_EQ("", std::string(VykCore::GetDcName(c, "").utf8_str()));
    EXPECT_EQ("", std::string(VykCore::GetMultiDcName(c, "").utf8_str()));
    EXPECT_EQ("", std::string(VykCore::GetDcName(c, "other.test").utf8_str()));
    EXPECT_EQ("", std::string(VykCore::GetMultiDcName(c, "other.test").utf8_str()));
}

TEST(DnsResolver, SilentOrMissingServersGiveNothing)
{
    uint16_t port = 0;
    // The socket is bound but not read, so a query is delivered and the resolver has to run into
    // its timeout.
    int silent = VykPlatform::UdpBindLoopback(false, port);
    ASSERT_GE(silent, 0);
    ResolverConfig c;
    c.servers.push_back(VykPlatform::DnsServer{"127.0.0.1", port});    // takes the query, never answers
    c.servers.push_back(VykPlatform::DnsServer{"::1", 1});             // refuses
    // Kept small because the lookups below have to wait for the silent server again.
    c.timeoutMs = 300;
    c.attempts = 2;
    std::vector<DnsRecord> r;
    EXPECT_EQ(DnsStatus::Failed, VykPlatform::DnsQuery(c, "corp.test", VykPlatform::DnsTypeSRV, r));
    EXPECT_EQ("", std::string(VykCore::GetDcName(c, "corp.test").utf8_str()));
    EXPECT_EQ("", std::string(VykCore::GetMultiDcName(c, "corp.test").utf8_str()));
    // With no servers there is nobody to ask, and the query fails instead of reporting an empty
    // answer.
    ResolverConfig none;
    EXPECT_EQ(DnsStatus::Failed, VykPlatform::DnsQuery(none, "corp.test", VykPlatform::DnsTypeSRV, r));
    VykPlatform::UdpClose(silent);
}

TEST(DnsResolver, ResolverConfigFile)
{
    // A writable array, as mkstemp puts the final name in place of the X characters.
    char path[] = "/tmp/vyk-resolv-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The stream is closed at the end of this block, which puts the text into the file before
        // it is read.
        std::ofstream f(path);
        f << "# comment\n; other\nnameserver 10.0.0.1\nnameserver not-an-address\nnameserver fe80::1%eth0\n"
             "nameserver ::1\nnameserver 10.0.0.4\nsearch a.test b.test\noptions ndots:2 timeout:3 attempts:9\n";
    }
    ResolverConfig c;
    ASSERT_TRUE(VykPlatform::ReadResolverConfig(path, c));
    ASSERT_EQ(3u, c.servers.size());
    EXPECT_EQ("10.0.0.1", c.servers[0].address);
    EXPECT_EQ("fe80::1%eth0", c.servers[1].address);
    EXPECT_EQ("::1", c.servers[2].address);
    // The file gives the timeout in seconds, so 3 becomes 3000 ms. The 9 attempts asked for are
    // cut to 5.
    EXPECT_EQ(3000, c.timeoutMs);
    EXPECT_EQ(5, c.attempts);
    // Without a domain line, the first entry of the search list serves as the computer's domain.
    EXPECT_EQ("a.test", std::string(VykCore::ComputerDomain(c).utf8_str()));
    {
        std::ofstream f(path);
        f << "search x.test\ndomain corp.test.\n";
    }
    ASSERT_TRUE(VykPlatform::ReadResolverConfig(path, c));
    // The domain line, which comes after the search line, decides here, and its final dot is
    // removed.
    EXPECT_EQ("corp.test", std::string(VykCore::ComputerDomain(c).utf8_str()));
    unlink(path);
    EXPECT_FALSE(VykPlatform::ReadResolverConfig(path, c));
    // A file that cannot be read must leave no servers behind in a config that is used again.
    EXPECT_TRUE(c.servers.empty());
}

TEST(DnsResolver, MalformedAnswersAreRefused)
{
    // id 0x1234, response, one question "a", one SRV answer whose target points at itself.
    std::vector<uint8_t> base = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                                 1, 'a', 0, 0, 33, 0, 1};
    std::vector<uint8_t> loop = base;
    // The answer begins at offset 19, after 12 header bytes and 7 of the question. Its name, 0xc0
    // 12, points back to the question. The 8 data bytes begin at offset 31 with priority, weight
    // and port, so the target lies at 37, and 0xc0 37 points at itself. A parser that followed
    // such pointers without a limit would not end.
    const uint8_t answer[] = {0xc0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 8, 0, 0, 0, 0, 0, 1, 0xc0, 37};
    loop.insert(loop.end(), answer, answer + sizeof answer);
    int rcode = 0;
    std::vector<DnsRecord> r;
    EXPECT_FALSE(VykPlatform::ParseDnsResponse(loop.data(), loop.size(), 0x1234, rcode, r));
    EXPECT_FALSE(VykPlatform::ParseDnsResponse(base.data(), base.size(), 0x9999, rcode, r));   // other id
    // Cuts the message at each length from 0 up. A short message may be accepted, but then it must
    // not yield any records.
    for (size_t cut = 0; cut < loop.size(); ++cut)
        EXPECT_FALSE(VykPlatform::ParseDnsResponse(loop.data(), cut, 0x1234, rcode, r) && !r.empty()) << cut;
    std::vector<uint8_t> query = base;
    // The top bit of this byte marks a response. Going from 0x81 to 0x01 clears it and leaves the
    // rest of the byte alone.
    query[2] = 0x01;   // not a response
    EXPECT_FALSE(VykPlatform::ParseDnsResponse(query.data(), query.size(), 0x1234, rcode, r));
}

::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new ServerCleanup);

} // namespace
