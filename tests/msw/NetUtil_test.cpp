// The host's interfaces, routes and echo, checked in a network namespace of the test's own
// against what `ip -j` and `ping` report there. The test program runs itself again under
// `unshare` (a new network namespace, with a sysfs of that namespace mounted in a private
// mount namespace); the second run builds the interfaces, writes both views to a file and the
// first run compares them.
#include <gtest/gtest.h>
#include "TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <wx/string.h>

#include "msw/NetworkInfo.h"
#include "xml/Interface.h"

namespace {

// RunInNamespace sets these two for the second run; the Child test reads them and does its work
// only when both are there.
const char* const kChildVar = "VYK_NETNS_CHILD";
const char* const kOutVar = "VYK_NETNS_OUT";

// The wait status is turned into the exit code; a command that did not end normally gives -1, so
// testing for 0 is enough.
std::string Run(const std::string& command, int* status = nullptr)
{
    int rc = -1;
    std::string out = VykTest::CommandOutput(command, &rc);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string Narrow(const wxString& s) { return std::string(s.utf8_str()); }

// Cuts an interface suffix, so "fe80::1%dum0" becomes "fe80::1", the form in which ip lists the
// address.
std::string StripScope(const std::string& address)
{
    size_t pct = address.find('%');
    return pct == std::string::npos ? address : address.substr(0, pct);
}

// A dummy interface, or where the kernel has no dummy driver for the namespace, one end of a
// veth pair whose other end ("NAME-p") is up, so that the interface has a carrier when up.
#define LINK(name)                                                                              \
    "ip link add " name " type dummy 2>/dev/null || { ip link add " name " type veth peer name " \
    name "-p && ip link set " name "-p up; }"

// Builds the namespace's interfaces; false when a step that every kernel has failed.
bool BuildInterfaces()
{
    // The order matters: an address needs its link, and a route needs the address that makes its
    // gateway reachable. Address mode 1 keeps the kernel from adding link-local IPv6 addresses of
    // its own. The interfaces differ on purpose: dum0 has the default route, dum1 an address with
    // a lifetime, dum2 is a working bridge port, veth0 a port without carrier because veth1 stays
    // down, and dum3 is not brought up.
    const char* steps[] = {
        "sysctl -qw net.ipv6.conf.default.addr_gen_mode=1 net.ipv6.conf.all.addr_gen_mode=1 || true",
        "ip link set lo up",
        LINK("dum0"),
        "ip link set dum0 up",
        "ip addr add 10.9.0.2/24 dev dum0",
        "ip -6 addr add fd00::2/64 dev dum0 nodad",
        "ip route add default via 10.9.0.1 dev dum0",
        LINK("dum1"),
        "ip link set dum1 up",
        "ip addr add 10.9.1.2/24 dev dum1 valid_lft 3600 preferred_lft 3600",
        "ip route add 10.20.0.0/16 dev dum1",
        "ip link add br0 type bridge",
        LINK("dum2"),
        "ip link set dum2 master br0",
        "ip link add veth0 type veth peer name veth1",
        "ip link set veth0 master br0",
        "ip link set br0 up",
        "ip link set dum2 up",
        "ip link set veth0 up",
        "ip addr add 10.9.2.1/24 dev br0",
        LINK("dum3"),
        "ip link set dum3 mtu 1400",
        "ip addr add 10.9.3.1/24 dev dum3",
    };
    // The first failing step ends the set-up, since later steps build on it. The caller turns
    // false into a FAIL line.
    for (const char* step : steps) {
        int status = 0;
        Run(std::string(step) + " 2>&1", &status);
        if (status != 0) {
            fprintf(stderr, "step failed: %s\n", step);
            return false;
        }
    }
    // The result is not looked at, because some kernels have no such tunnel; the tests must
    // therefore hold with and without tun4.
    Run("ip link add tun4 type ipip remote 10.9.0.9 local 10.9.0.2 2>/dev/null");   // optional
    Run("sleep 1");   // bridge ports settle into their states
    return true;
}

// What `ip -j` says the detailed listing must be, one line per interface.
const char* const kExpectedScript = R"PY(
import json, subprocess
def j(*a): return json.loads(subprocess.check_output(['ip', '-j'] + list(a)) or b'[]')
links = j('-d', 'addr')
routes = j('route', 'show', 'default')
dns = []
for l in open('/etc/resolv.conf'):
    w = l.split()
    if len(w) >= 2 and w[0] == 'nameserver' and w[1] != '0.0.0.0' and len(dns) < 3: dns.append(w[1])
bridges = {l['ifname'] for l in links if l.get('linkinfo', {}).get('info_kind') == 'bridge'}
for l in sorted(links, key=lambda l: l['ifindex']):
    if l.get('link_type') != 'ether' or l['ifname'] in bridges: continue
    up = 'UP' in l['flags'] and 'LOWER_UP' in l['flags']
    ips = sorted(a['local'] for a in l.get('addr_info', [])) if up else []
    dyn = any(a['family'] == 'inet' and a.get('valid_life_time', 4294967295) != 4294967295 for a in l.get('addr_info', []))
    gw = [r['gateway'] for r in routes if r.get('dev') == l['ifname'] and 'gateway' in r] if up else []
    br = ''
    if l.get('master') in bridges and l['linkinfo'].get('info_slave_data', {}).get('state') != 'disabled': br = l['master']
    print('|'.join([l['ifname'], l['address'].upper(), str(l['mtu']), '1' if dyn else '0', ','.join(ips),
                    ','.join(dns) if up else '', ','.join(gw), br]))
)PY";

// Prints friendly name, adapter name, MAC, up flag, type code and index, in the order of the
// ADOURS lines. The type codes come from the small table, with 1 for a link type not listed there.
// A link counts as up only when it is both enabled and has a carrier.
const char* const kAdaptersScript = R"PY(
import json, subprocess
links = json.loads(subprocess.check_output(['ip', '-j', 'link']))
types = {'ether': 6, 'loopback': 24, 'none': 131, 'ipip': 131}
for l in sorted(links, key=lambda l: l['ifindex']):
    up = 'UP' in l['flags'] and 'LOWER_UP' in l['flags']
    mac = l.get('address', '').upper() if l.get('link_type') not in ('none', 'ipip') else ''
    if l.get('link_type') == 'ipip': mac = ''
    print('|'.join([l['ifname'], l['ifname'], mac if l.get('link_type') == 'ether' or l.get('link_type') == 'loopback' else '',
                    '1' if up else '0', str(types.get(l.get('link_type'), 1)), str(l['ifindex'])]))
)PY";

// The script goes through a file because its quotes would not survive being put on a shell command
// line. An empty result stands for any failure, which then shows as a mismatch in the comparing
// tests.
std::string RunPython(const char* script)
{
    char path[] = "/tmp/vyk-netns-py-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::string();
    ssize_t written = write(fd, script, strlen(script));
    close(fd);
    std::string out = written > 0 ? Run(std::string("python3 ") + path) : std::string();
    unlink(path);
    return out;
}

// Collects the whole evidence inside the namespace. Each line starts with a tag word by which the
// first run finds it again; nothing is asserted here, because the output of this run is thrown
// away and the file alone gets back.
void ChildRun(const char* outPath)
{
    std::ofstream out(outPath);
    if (!BuildInterfaces()) {
        // As the first line of the file this makes the other tests skip with the reason instead of
        // failing.
        out << "FAIL building interfaces\n";
        return;
    }
    // Ours, detailed.
    {
        // Writes name, MAC, MTU, DHCP flag, addresses, DNS servers, gateway and bridge, the same
        // fields in the same order as the Python script, so that whole lines can be compared. A
        // field added on one side has to be added on the other.
        VykCore::CInterfaces list;
        int error = 0;
        wxString text;
        bool ok = VykCore::GetPlatformInterfaces(list, true, error, text);
        out << "RESULT " << ok << "\n";
        for (auto* n = list.Children().GetFirst(); n; n = n->GetNext()) {
            auto* i = dynamic_cast<VykCore::CInterface*>(n->GetData());
            std::vector<std::string> ips;
            for (auto* c = i->GetIPs().Children().GetFirst(); c; c = c->GetNext())
                ips.push_back(StripScope(Narrow(dynamic_cast<VykCore::CIP*>(c->GetData())->GetIpAddress())));
            // Both sides sort the addresses as text, so the order in which the system reports them
            // does not matter.
            std::sort(ips.begin(), ips.end());
            std::string joined;
            for (const std::string& s : ips) joined += (joined.empty() ? "" : ",") + s;
            out << "OURS " << Narrow(i->GetName()) << "|" << Narrow(i->GetMAC()) << "|" << i->GetMTU() << "|"
                << i->GetDHCP() << "|" << joined << "|" << Narrow(i->GetDNSServers()) << "|" << Narrow(i->GetGateway())
                << "|" << Narrow(i->GetBridgeName()) << "\n";
            // BAD lines are written only when something is off; the first run expects to find
            // none.
            if (Narrow(i->GetAdapterName()) != Narrow(i->GetName())) out << "BADADAPTERNAME " << Narrow(i->GetName()) << "\n";
            if (i->GetID() != 0) out << "BADID\n";
        }
    }
    // Asked in the same namespace and before anything is changed, so both views describe the same
    // state.
    std::string expected = RunPython(kExpectedScript);
    std::istringstream lines(expected);
    for (std::string line; std::getline(lines, line);) out << "IP " << line << "\n";
    // Non-detailed: the same interfaces with "id" and "mac" only.
    {
        VykCore::CInterfaces list;
        int error = 0;
        wxString text;
        VykCore::GetPlatformInterfaces(list, false, error, text);
        for (auto* n = list.Children().GetFirst(); n; n = n->GetNext()) {
            auto* i = dynamic_cast<VykCore::CInterface*>(n->GetData());
            // After the MAC come five values without separators: name set, name empty, number of
            // addresses, adapter name empty, MTU. A record with only a MAC gives 01010.
            out << "PLAIN " << Narrow(i->GetMAC()) << "|" << i->HasName() << i->GetName().empty()
                << i->GetIPs().Children().GetCount() << i->GetAdapterName().empty() << i->GetMTU() << "\n";
        }
    }
    // The light list.
    {
        std::list<VykCore::NetAdapterInfo> adapters;
        std::list<wxString> virtualNames;
        VykCore::NetGetAdapters(adapters, virtualNames);
        for (const auto& a : adapters) {
            out << "ADOURS " << Narrow(a.friendlyName) << "|" << Narrow(a.adapterName) << "|" << Narrow(a.mac) << "|"
                << a.up << "|" << a.ifType << "|" << a.ipv4IfIndex << "\n";
            // The index is the same for both address families here, and the virtual flag stays 0;
            // which devices are virtual is told by the separate list of names.
            if (a.isVirtual != 0 || a.ipv6IfIndex != a.ipv4IfIndex) out << "BADADAPTER " << Narrow(a.friendlyName) << "\n";
        }
        for (const auto& v : virtualNames) out << "VIRTUAL " << Narrow(v) << "\n";
        std::string ref = RunPython(kAdaptersScript);
        std::istringstream refLines(ref);
        for (std::string line; std::getline(refLines, line);) out << "ADIP " << line << "\n";
    }
    // The bridge pass alone, over records that carry MACs only (the bridge shares the MAC of
    // its port dum2, and its record comes first): the bridge's record goes, the port's stays.
    {
        std::list<VykCore::NetAdapterInfo> adapters;
        std::list<wxString> virtualNames;
        VykCore::NetGetAdapters(adapters, virtualNames);
        VykCore::CInterfaces list;
        for (const auto& a : adapters) {
            // Leaves out loopback and tunnel links, so the pass sees just Ethernet records.
            if (a.ifType != 6) continue;
            auto* i = new VykCore::CInterface;
            i->SetID(0);
            std::string bytes;
            const std::string text = Narrow(a.mac);
            // Steps over two digits and a separator at a time: "0A:1B" gives the bytes 0x0A and
            // 0x1B. A full MAC of 17 characters gives six, and empty text gives none.
            for (size_t k = 0; k + 1 < text.size(); k += 3)
                bytes += static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16));
            i->SetMACBinary(bytes);
            i->SetAdapterName(a.adapterName);
            list.AddChild(i);
        }
        // The count before the pass is kept so that the number of removed records can be written.
        // The expected line "1 dum2:br0" means one record gone and one port marked; veth0 is
        // missing from it because its port is disabled.
        size_t before = list.Children().GetCount();
        VykCore::AddBridgedAdapters(list, false);
        out << "PASS " << before - list.Children().GetCount();
        for (auto* n = list.Children().GetFirst(); n; n = n->GetNext()) {
            auto* i = dynamic_cast<VykCore::CInterface*>(n->GetData());
            if (!i->GetBridgeName().empty()) out << " " << Narrow(i->GetAdapterName()) << ":" << Narrow(i->GetBridgeName());
            if (i->GetAdapterName() == "br0") out << " br0-kept";
        }
        out << "\n";
    }
    // Best routes, beside `ip route get`.
    for (const char* address : {"10.20.1.1", "10.9.0.77", "8.8.8.8", "fd00::5", "127.0.0.1"}) {
        unsigned long index = 0;
        bool v6 = false;
        int rc = VykCore::NetBestRouteAddr(wxString(address), index, v6);
        std::string dev = Run(std::string("ip -j route get ") + address +
                              " | python3 -c 'import json,sys; r=json.load(sys.stdin)[0]; print(r[\"dev\"])'");
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        std::string idx = Run("cat /sys/class/net/" + dev + "/ifindex");
        while (!idx.empty() && idx.back() == '\n') idx.pop_back();
        out << "ROUTE " << address << " " << rc << " " << index << " " << v6 << " " << idx << "\n";
    }
    // The first address is valid but no route leads to it, as there is no IPv6 default route. The
    // others are empty, a name, an unknown interface suffix and five parts. All have to give -1.
    for (const char* address : {"2001:db8::1", "", "localhost", "fd00::5%nosuch", "1.2.3.4.5"}) {
        unsigned long index = 0;
        bool v6 = false;
        out << "NOROUTE [" << address << "] " << VykCore::NetBestRouteAddr(wxString(address), index, v6) << "\n";
    }
    // One echo each, beside `ping`.
    for (const char* address : {"127.0.0.1", "::1", "10.9.0.2", "10.9.0.77", "fd00::2"}) {
        // The exit code of ping is reduced to 0 or 1 when written, since ping has more than one
        // code for failure and NetPingAddr is compared with a plain yes or no.
        int status = 0;
        Run(std::string("ping -c 1 -W 1 ") + address + " >/dev/null 2>&1", &status);
        out << "PING " << address << " " << VykCore::NetPingAddr(wxString(address)) << " " << (status == 0 ? 0 : 1)
            << "\n";
    }
    // Again on ping sockets, once the namespace lets every group use them.
    int status = 0;
    // Group 0 is the only one mapped in this namespace, so the range from 0 to 0 covers it. If the
    // setting is refused, no DGRAMPING lines are written and the first run leaves that comparison
    // out.
    Run("sysctl -qw net.ipv4.ping_group_range='0 0' 2>/dev/null", &status);
    if (status == 0) {
        for (const char* address : {"127.0.0.1", "::1", "10.9.0.77"})
            out << "DGRAMPING " << address << " " << VykCore::NetPingAddr(wxString(address)) << "\n";
    }
    for (const char* address : {"", "localhost", "not an address", "10.0.0.999"})
        out << "BADPING [" << address << "] " << VykCore::NetPingAddr(wxString(address)) << "\n";
    // A lease that the system's DHCP client keeps for dum0 (in a /run of this mount namespace).
    {
        // The new mount hides the old /run for the rest of this run. It comes after the other
        // listings because /etc/resolv.conf may be a link into /run, and the DNS servers would
        // then be lost.
        int status = 0;
        // The lease file is named after the interface's index and stays empty, so its existence
        // alone has to count.
        Run("mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/netif/leases && "
            "touch /run/systemd/netif/leases/$(cat /sys/class/net/dum0/ifindex)", &status);
        if (status == 0) {
            VykCore::CInterfaces list;
            int error = 0;
            wxString text;
            VykCore::GetPlatformInterfaces(list, true, error, text);
            for (auto* n = list.Children().GetFirst(); n; n = n->GetNext()) {
                auto* i = dynamic_cast<VykCore::CInterface*>(n->GetData());
                // dum0 was listed without DHCP before, so a 1 now comes from the file; dum3 has no
                // file and shows that the answer is given per interface. dum1 would prove nothing,
                // as its address lifetime already marks it as leased.
                if (i->GetName() == "dum0" || i->GetName() == "dum3") out << "LEASE " << Narrow(i->GetName()) << " " << i->GetDHCP() << "\n";
            }
        }
    }
    // Without a network the domain lookups find nothing, at once.
    out << "DC [" << Narrow(VykCore::GetDcName()) << "] [" << Narrow(VykCore::GetMultiDcName()) << "]\n";
}

// readlink puts no zero at the end, so the text is built from the returned length. The result is
// the program that the namespace run starts again.
std::string SelfPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Either ran is true and lines holds the output, or why says what was missing, for use as the skip
// text.
struct NamespaceRun {
    bool ran = false;
    std::string why;
    std::vector<std::string> lines;
    // The blank after the tag is part of the match, so "PING" does not pick up a line whose tag
    // merely begins that way. Tag and blank are cut off, and the lines keep the order of the file.
    std::vector<std::string> Tagged(const std::string& tag) const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(l.substr(tag.size() + 1));
        return out;
    }
};

// The costly second run happens once per process, and the tests share its result through the
// returned reference.
const NamespaceRun& RunInNamespace()
{
    static NamespaceRun run;
    static bool done = false;
    if (done) return run;
    // Set before the work starts, so that a failed attempt is remembered as well and not repeated
    // by each test.
    done = true;
    int status = 0;
    // Tries the same options on a command that does nothing, to tell a machine that forbids
    // namespaces from a run that went wrong.
    Run("unshare -rnm true 2>&1", &status);
    if (status != 0) {
        run.why = "network namespaces are not allowed here (unshare -rnm failed)";
        return run;
    }
    if (Run("command -v ip python3").empty()) {
        run.why = "ip or python3 missing";
        return run;
    }
    char path[] = "/tmp/vyk-netns-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        run.why = "no temporary file";
        return run;
    }
    // Only the name is needed from here on; the second run opens the file itself.
    close(fd);
    // A sysfs mounted before the namespace existed would go on showing the outer devices, so a new
    // one is mounted first. The filter keeps the second run to the Child test, so it does not
    // start a namespace run in turn.
    std::string command = "unshare -rnm sh -c 'mount -t sysfs sysfs /sys 2>/dev/null; exec env " +
                          std::string(kChildVar) + "=1 " + kOutVar + "=" + path + " " + SelfPath() +
                          " --gtest_filter=NetUtilNamespace.Child' >/dev/null 2>&1";
    // The exit status is not used: whether the run worked is judged by the lines in the file.
    Run(command, &status);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    unlink(path);
    if (!run.lines.empty() && run.lines[0].compare(0, 4, "FAIL") == 0) {
        run.why = "the namespace's interfaces could not be made: " + run.lines[0];
        return run;
    }
    run.ran = !run.lines.empty();
    if (!run.ran) run.why = "the namespace run wrote nothing";
    return run;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define NAMESPACE_RUN(run)                              \
    const NamespaceRun& run = RunInNamespace();         \
    if (!run.ran) GTEST_SKIP() << run.why

// In an ordinary run the variables are missing and this test shows as skipped, which is its normal
// result there.
TEST(NetUtilNamespace, Child)
{
    const char* child = getenv(kChildVar);
    const char* outPath = getenv(kOutVar);
    if (!child || !outPath) GTEST_SKIP() << "runs only inside the namespace of the other tests";
    ChildRun(outPath);
}

TEST(NetUtilNamespace, DetailedListingMatchesIp)
{
    NAMESPACE_RUN(run);
    EXPECT_EQ(std::vector<std::string>{"1"}, run.Tagged("RESULT"));
    std::vector<std::string> ours = run.Tagged("OURS");
    // The lines are compared in order too. The script sorts by interface index, so the listing has
    // to come in that order as well.
    EXPECT_EQ(run.Tagged("IP"), ours);
    EXPECT_TRUE(run.Tagged("BADADAPTERNAME").empty());
    EXPECT_TRUE(run.Tagged("BADID").empty());
    // The facts the namespace was made with, beside the comparison.
    std::map<std::string, std::vector<std::string>> byName;
    for (const std::string& l : ours) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
        // Splitting drops an empty field at the end, and the bridge name there is often empty:
        // such a line gives seven parts. Filling up to eight makes index 7 valid for each
        // interface.
        f.resize(8);
        byName[f[0]] = f;
    }
    EXPECT_EQ(0u, byName.count("lo"));
    EXPECT_EQ(0u, byName.count("br0"));     // the bridge itself leaves the list
    EXPECT_EQ(0u, byName.count("tun4"));
    ASSERT_EQ(1u, byName.count("dum0"));
    EXPECT_EQ("10.9.0.2,fd00::2", byName["dum0"][4]);
    EXPECT_EQ("10.9.0.1", byName["dum0"][6]);
    EXPECT_EQ("0", byName["dum0"][3]);
    ASSERT_EQ(1u, byName.count("dum1"));
    EXPECT_EQ("1", byName["dum1"][3]);      // an address with a lifetime: leased
    // The route over dum1 names no gateway, so none may be reported.
    EXPECT_EQ("", byName["dum1"][6]);
    ASSERT_EQ(1u, byName.count("dum2"));
    EXPECT_EQ("br0", byName["dum2"][7]);
    ASSERT_EQ(1u, byName.count("veth0"));
    EXPECT_EQ("", byName["veth0"][7]);      // no carrier: a disabled port
    ASSERT_EQ(1u, byName.count("dum3"));
    EXPECT_EQ("1400", byName["dum3"][2]);
    EXPECT_EQ("", byName["dum3"][4]);       // down: no addresses, DNS servers or gateways
    EXPECT_EQ("", byName["dum3"][5]);
}

TEST(NetUtilNamespace, PlainListingHasMacsOnly)
{
    NAMESPACE_RUN(run);
    std::vector<std::string> plain = run.Tagged("PLAIN");
    std::vector<std::string> ours = run.Tagged("OURS");
    // Checked first because the loop pairs the two listings by position.
    ASSERT_EQ(ours.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // The MAC is the second field of the detailed line: the text between the first and the
        // second bar.
        std::string mac = ours[i].substr(ours[i].find('|') + 1);
        mac = mac.substr(0, mac.find('|'));
        // mac | no name (not set, empty) | no IPs | no adapter name | mtu 0
        EXPECT_EQ(mac + "|01010", plain[i].substr(0, plain[i].find('|')) == mac ? mac + plain[i].substr(mac.size())
                                                                                 : plain[i]);
    }
}

TEST(NetUtilNamespace, BridgePassOverListedRecords)
{
    NAMESPACE_RUN(run);
    EXPECT_EQ(std::vector<std::string>{"1 dum2:br0"}, run.Tagged("PASS"));
}

TEST(NetUtilNamespace, AdapterSummaryMatchesIp)
{
    NAMESPACE_RUN(run);
    EXPECT_EQ(run.Tagged("ADIP"), run.Tagged("ADOURS"));
    EXPECT_TRUE(run.Tagged("BADADAPTER").empty());
    std::vector<std::string> virt = run.Tagged("VIRTUAL");
    // Every device of a fresh namespace is virtual, the loopback device aside.
    EXPECT_EQ(run.Tagged("ADOURS").size() - 1, virt.size());
    EXPECT_EQ(virt.end(), std::find(virt.begin(), virt.end(), "lo"));
}

TEST(NetUtilNamespace, BestRouteMatchesIpRouteGet)
{
    NAMESPACE_RUN(run);
    std::vector<std::string> routes = run.Tagged("ROUTE");
    // One line for each address asked; a run that broke off early would otherwise pass with fewer.
    ASSERT_EQ(5u, routes.size());
    for (const std::string& r : routes) {
        std::istringstream f(r);
        std::string address, index, ipIndex;
        int rc, v6;
        f >> address >> rc >> index >> v6 >> ipIndex;
        SCOPED_TRACE(r);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(ipIndex, index);
        // The flag has to be set exactly for the addresses with a colon, which are the IPv6 ones.
        EXPECT_EQ(address.find(':') != std::string::npos, v6 != 0);
    }
    for (const std::string& r : run.Tagged("NOROUTE")) {
        SCOPED_TRACE(r);
        // The result is the text after the last blank, which works for an empty address and for
        // one with blanks inside as well.
        EXPECT_EQ("-1", r.substr(r.rfind(' ') + 1));
    }
}

TEST(NetUtilNamespace, EchoMatchesPing)
{
    NAMESPACE_RUN(run);
    std::vector<std::string> pings = run.Tagged("PING");
    ASSERT_EQ(5u, pings.size());
    for (const std::string& p : pings) {
        std::istringstream f(p);
        std::string address;
        int ours, ping;
        f >> address >> ours >> ping;
        SCOPED_TRACE(p);
        EXPECT_EQ(ping, ours);
    }
    // Two results are pinned by value, since agreement alone would also hold if both sides failed
    // for each address. The positions follow the address list in ChildRun.
    EXPECT_EQ("127.0.0.1 0 0", pings[0]);
    EXPECT_EQ("10.9.0.77 1 1", pings[3]);   // nobody answers on a dummy interface
    std::vector<std::string> dgram = run.Tagged("DGRAMPING");
    // Without lines the setting was refused in the namespace, and the rest of the test still
    // counts.
    if (!dgram.empty()) {
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1 0", "::1 0", "10.9.0.77 1"}), dgram);
    }
    for (const std::string& b : run.Tagged("BADPING")) {
        SCOPED_TRACE(b);
        EXPECT_EQ("-1", b.substr(b.rfind(' ') + 1));
    }
}

TEST(NetUtilNamespace, LeaseFileMeansDhcp)
{
    NAMESPACE_RUN(run);
    std::vector<std::string> lease = run.Tagged("LEASE");
    if (lease.empty()) GTEST_SKIP() << "no private /run could be mounted in the namespace";
    EXPECT_EQ((std::vector<std::string>{"dum0 1", "dum3 0"}), lease);
}

TEST(NetUtilNamespace, NoDomainControllerWithoutNetwork)
{
    NAMESPACE_RUN(run);
    // Both names must be empty; the brackets make that visible in the compared text.
    EXPECT_EQ(std::vector<std::string>{"[] []"}, run.Tagged("DC"));
}

} // namespace
