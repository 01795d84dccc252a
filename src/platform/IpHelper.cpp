/*
 * Asks the kernel about network interfaces and routes over netlink, and sends ICMP echo requests.
 * ListIpAdapters runs three dumps whose order matters: links fill a map keyed by interface index,
 * then addresses and default routes are attached to the entries found there, and a last pass adds
 * what /sys and DHCP lease files tell. BestInterface uses the same NetlinkRequest for a single
 * route lookup. ParseNumericHost turns text into the socket address that BestInterface and
 * IcmpEcho take. Each request opens and closes its own socket, so calls share no state.
 */
#include "platform/IpHelper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace VykPlatform {

// NLMSG_OK without its comparison of a signed length with the unsigned message length.
inline bool NetlinkMessageOk(const nlmsghdr* m, int left)
{
    // The order of the tests matters: the header must fit before its length field is read, and a
    // left that passed the first test is positive, so the cast to unsigned keeps its value.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
           m->nlmsg_len <= static_cast<unsigned>(left);
}


namespace {

const int kNetlinkTimeoutMs = 2000;

uint64_t NowMs()
{
    // The monotonic clock does not jump when the system time is set, so deadlines computed from it
    // hold.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the number was given to
    // another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Sends one netlink request and hands every message of the answer to fn, until NLMSG_DONE
// (dump) or the first message (plain request). 0 or an errno value.
template <class Fn> int NetlinkRequest(void* request, size_t size, bool dump, Fn&& fn)
{
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    nlmsghdr* hdr = static_cast<nlmsghdr*>(request);
    // The low 32 bits of the clock serve as the sequence number, which the kernel repeats in its
    // answer; messages with another number are skipped below.
    uint32_t seq = static_cast<uint32_t>(NowMs());
    hdr->nlmsg_seq = seq;
    ssize_t sent;
    do {
        sent = sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    std::vector<char> buffer(64 * 1024);
    // One deadline covers the whole answer, so a long dump does not get a fresh two seconds for
    // each datagram.
    const uint64_t deadline = NowMs() + kNetlinkTimeoutMs;
    for (;;) {
        uint64_t now = NowMs();
        // Tested before the subtraction below, which is unsigned and would wrap once the deadline
        // is past.
        if (now >= deadline) return ETIMEDOUT;
        pollfd p{fd.get(), POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(deadline - now));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc == 0 ? ETIMEDOUT : errno;
        ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            // The receive does not block, so a wakeup with nothing to read goes back to poll
            // instead of hanging past the deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        int left = static_cast<int>(got);
        for (nlmsghdr* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NetlinkMessageOk(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != seq) continue;
            if (m->nlmsg_type == NLMSG_DONE) return 0;
            if (m->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
                // An error of 0 is a plain acknowledgement and ends a plain request well. Failures
                // come as negative errno values, so -101 is returned as 101; a zero in a dump,
                // like a positive value, becomes EIO.
                if (e->error == 0 && !dump) return 0;
                return e->error < 0 ? -e->error : EIO;
            }
            // The message lies in buffer, which the next receive overwrites, so fn must copy what
            // it wants to keep.
            fn(m);
            if (!dump) return 0;
        }
    }
}

// The three bodies share the place right after the header, so one type serves every dump. The
// caller sets nlmsg_len for the body in use, and only that many bytes are sent.
struct DumpRequest {
    nlmsghdr hdr;
    union {
        ifinfomsg link;
        ifaddrmsg addr;
        rtmsg route;
    } body;
};

// Indexes attributes by type; a repeated type keeps the last one, and an attribute that does not
// fit the remaining length ends the walk. The map holds pointers into the message, valid only as
// long as its buffer.
void ForEachAttribute(const rtattr* first, int length, std::map<unsigned short, const rtattr*>& out)
{
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) out[a->rta_type] = a;
}

// Expects 4 bytes for AF_INET and 16 otherwise, which the callers check beforehand. Link-local
// IPv6 addresses get the interface as scope, because the same address can exist on several links:
// fe80::1 on eth0 reads "fe80::1%eth0". Returns an empty string when the conversion fails.
std::string NumericText(int family, const void* bytes, int scopeIndex)
{
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        memcpy(&s4->sin_addr, bytes, 4);
        len = sizeof *s4;
    } else {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        memcpy(&s6->sin6_addr, bytes, 16);
        if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&s6->sin6_addr))
            s6->sin6_scope_id = static_cast<uint32_t>(scopeIndex);
        len = sizeof *s6;
    }
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return host;
}

bool Exists(const std::string& path)
{
    // lstat looks at the entry itself, so a symbolic link counts even when its target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether a DHCP client of the system holds a lease for the interface.
bool HasLeaseFile(const std::string& name, int index)
{
    if (Exists("/run/systemd/netif/leases/" + std::to_string(index))) return true;
    if (Exists("/var/lib/dhcpcd/" + name + ".lease") || Exists("/var/lib/dhcpcd/dhcpcd-" + name + ".lease"))
        return true;
    // In these folders the interface name is only the end of the file name. For eth0,
    // "dhclient-eth0.lease" and "dhclient.eth0.leases" match; the leading "-" or "." keeps a file
    // for veth0 from matching. A folder that cannot be opened is passed over.
    static const char* const kFolders[] = {"/var/lib/NetworkManager", "/var/lib/dhcp"};
    for (const char* folder : kFolders) {
        DIR* d = opendir(folder);
        if (!d) continue;
        bool found = false;
        while (dirent* e = readdir(d)) {
            std::string file = e->d_name;
            const std::string suffix = "-" + name + ".lease";
            const std::string suffix2 = "." + name + ".leases";
            if ((file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                (file.size() > suffix2.size() &&
                 file.compare(file.size() - suffix2.size(), suffix2.size(), suffix2) == 0)) {
                found = true;
                break;
            }
        }
        closedir(d);
        if (found) return true;
    }
    return false;
}

// The Internet checksum: 16-bit big-endian words are added, carries are folded back in, and the
// complement is returned in network order. The words 0x0800, 0x1234 and 0x0001 add up to 0x1a35
// and give 0xe5ca. An odd last byte counts as the high half of a word. The packet's checksum field
// must be zero while this runs.
uint16_t Checksum(const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (size & 1) sum += p[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

} // namespace

// Maps the kernel's ARPHRD hardware type to an IANA interface type number. The wireless flag
// matters only for Ethernet, since Wi-Fi interfaces commonly report that type too: 71 with the
// flag, 6 without. Types not listed give 1, "other".
int IanaIfType(unsigned arpType, bool wireless)
{
    switch (arpType) {
    case ARPHRD_ETHER: return wireless ? 71 : 6;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return 71;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_PPP: return 23;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6: return 28;
    case ARPHRD_IEEE1394: return 144;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:   // ARPHRD_IP6GRE
    case ARPHRD_NONE: return 131;
    case ARPHRD_INFINIBAND: return 199;
    case ARPHRD_ATM: return 37;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR: return 9;
    default: return 1;
    }
}

bool ListIpAdapters(std::vector<IpAdapter>& out, std::string& error)
{
    // Filled only in the last pass, so a failed dump leaves it empty. The map is ordered, so
    // adapters come out by rising interface index.
    out.clear();
    std::map<int, IpAdapter> byIndex;
    // Interface index to the index of its master. It is resolved after the dumps, because a port
    // can be listed before the bridge it belongs to.
    std::map<int, int> masters;

    DumpRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.body.link.ifi_family = AF_UNSPEC;
    int rc = NetlinkRequest(&req, req.hdr.nlmsg_len, true, [&](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
        std::map<unsigned short, const rtattr*> attrs;
        ForEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(m)), attrs);
        IpAdapter a;
        a.index = info->ifi_index;
        a.arpType = info->ifi_type;
        // Needs both flags: IFF_UP says the interface is switched on, IFF_RUNNING that it is
        // operational. An enabled port with its cable pulled is therefore not up.
        a.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
        if (attrs.count(IFLA_IFNAME)) {
            const rtattr* n = attrs[IFLA_IFNAME];
            // The payload normally includes the terminating zero, 5 bytes for "eth0"; strnlen
            // drops it and also stays within a payload that has none.
            a.name.assign(static_cast<const char*>(RTA_DATA(n)), strnlen(static_cast<const char*>(RTA_DATA(n)), RTA_PAYLOAD(n)));
        }
        if (attrs.count(IFLA_MTU) && RTA_PAYLOAD(attrs[IFLA_MTU]) >= 4) memcpy(&a.mtu, RTA_DATA(attrs[IFLA_MTU]), 4);
        if (attrs.count(IFLA_ADDRESS) && info->ifi_type != ARPHRD_NONE)
            a.mac.assign(static_cast<const char*>(RTA_DATA(attrs[IFLA_ADDRESS])), RTA_PAYLOAD(attrs[IFLA_ADDRESS]));
        if (attrs.count(IFLA_LINKINFO)) {
            const rtattr* li = attrs[IFLA_LINKINFO];
            // Inside this block info is the map of nested attributes and hides the link message
            // header of the same name.
            std::map<unsigned short, const rtattr*> info;
            ForEachAttribute(static_cast<const rtattr*>(RTA_DATA(li)), static_cast<int>(RTA_PAYLOAD(li)), info);
            auto text = [](const rtattr* t) {
                return std::string(static_cast<const char*>(RTA_DATA(t)), strnlen(static_cast<const char*>(RTA_DATA(t)), RTA_PAYLOAD(t)));
            };
            if (info.count(IFLA_INFO_KIND) && text(info[IFLA_INFO_KIND]) == "bridge") a.isBridge = true;
            if (info.count(IFLA_INFO_SLAVE_KIND) && text(info[IFLA_INFO_SLAVE_KIND]) == "bridge" &&
                info.count(IFLA_INFO_SLAVE_DATA)) {
                const rtattr* sd = info[IFLA_INFO_SLAVE_DATA];
                std::map<unsigned short, const rtattr*> port;
                ForEachAttribute(static_cast<const rtattr*>(RTA_DATA(sd)), static_cast<int>(RTA_PAYLOAD(sd)), port);
                a.bridgePort = true;
                // State 0 is a disabled bridge port; the other states, blocking and learning
                // included, count as enabled.
                a.portEnabled = port.count(IFLA_BRPORT_STATE) && RTA_PAYLOAD(port[IFLA_BRPORT_STATE]) >= 1 &&
                                *static_cast<const uint8_t*>(RTA_DATA(port[IFLA_BRPORT_STATE])) != 0;
            }
        }
        // Bonds and other masters set this as well, so the last pass uses it only for bridge
        // ports.
        if (attrs.count(IFLA_MASTER) && RTA_PAYLOAD(attrs[IFLA_MASTER]) >= 4) {
            int master;
            memcpy(&master, RTA_DATA(attrs[IFLA_MASTER]), 4);
            masters[a.index] = master;
        }
        byIndex[a.index] = a;
    });
    if (rc != 0) {
        error = std::string("netlink link dump: ") + strerror(rc);
        return false;
    }

    // Cleared so that nothing of the link request stays in the shared body.
    req = DumpRequest{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.hdr.nlmsg_type = RTM_GETADDR;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.body.addr.ifa_family = AF_UNSPEC;
    rc = NetlinkRequest(&req, req.hdr.nlmsg_len, true, [&](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const ifaddrmsg* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
        // An interface that appeared after the link dump is not in the map, and its addresses are
        // dropped.
        auto it = byIndex.find(static_cast<int>(info->ifa_index));
        if (it == byIndex.end() || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return;
        std::map<unsigned short, const rtattr*> attrs;
        ForEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(m)), attrs);
        // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the interface's
        // own, so the local one is preferred. IPv6 addresses usually carry just IFA_ADDRESS.
        const rtattr* a = attrs.count(IFA_LOCAL) ? attrs[IFA_LOCAL] : attrs.count(IFA_ADDRESS) ? attrs[IFA_ADDRESS] : nullptr;
        size_t want = info->ifa_family == AF_INET ? 4 : 16;
        if (!a || RTA_PAYLOAD(a) < want) return;
        // The header has room for 8 flag bits only; IFA_FLAGS carries all 32 and replaces them
        // when present.
        uint32_t flags = info->ifa_flags;
        if (attrs.count(IFA_FLAGS) && RTA_PAYLOAD(attrs[IFA_FLAGS]) >= 4) memcpy(&flags, RTA_DATA(attrs[IFA_FLAGS]), 4);
        IpAdapterAddress entry;
        entry.family = info->ifa_family;
        entry.text = NumericText(info->ifa_family, RTA_DATA(a), it->second.index);
        // An address without the permanent flag has a limited lifetime. For IPv4 that is taken as
        // a sign of DHCP; for IPv6 it is not, as router advertisements give such addresses too.
        entry.dynamic = (flags & IFA_F_PERMANENT) == 0;
        if (entry.text.empty()) return;
        if (entry.family == AF_INET && entry.dynamic) it->second.dhcp = true;
        it->second.addresses.push_back(entry);
    });
    if (rc != 0) {
        error = std::string("netlink address dump: ") + strerror(rc);
        return false;
    }

    req = DumpRequest{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.body.route.rtm_family = AF_UNSPEC;
    rc = NetlinkRequest(&req, req.hdr.nlmsg_len, true, [&](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const rtmsg* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
        // A destination length of 0 is a default route. Asking for unicast leaves out default
        // entries that reject or discard traffic.
        if ((r->rtm_family != AF_INET && r->rtm_family != AF_INET6) || r->rtm_dst_len != 0 ||
            r->rtm_type != RTN_UNICAST)
            return;
        std::map<unsigned short, const rtattr*> attrs;
        ForEachAttribute(RTM_RTA(r), static_cast<int>(RTM_PAYLOAD(m)), attrs);
        // The header field has 8 bits, so table numbers above 255 are found only in RTA_TABLE.
        // Only the main table counts, which leaves out policy routing tables.
        uint32_t table = r->rtm_table;
        if (attrs.count(RTA_TABLE) && RTA_PAYLOAD(attrs[RTA_TABLE]) >= 4) memcpy(&table, RTA_DATA(attrs[RTA_TABLE]), 4);
        if (table != RT_TABLE_MAIN) return;
        size_t want = r->rtm_family == AF_INET ? 4 : 16;
        // Adds a gateway to the interface oif once: two default routes through the same router
        // with different metrics give one entry. Routes without a gateway of the route's own
        // family add nothing.
        auto add = [&](int oif, const rtattr* gw) {
            auto it = byIndex.find(oif);
            if (it == byIndex.end() || !gw || RTA_PAYLOAD(gw) < want) return;
            std::string text = NumericText(r->rtm_family, RTA_DATA(gw), oif);
            if (text.empty()) return;
            for (const std::string& g : it->second.gateways)
                if (g == text) return;
            it->second.gateways.push_back(text);
        };
        if (attrs.count(RTA_OIF) && RTA_PAYLOAD(attrs[RTA_OIF]) >= 4) {
            int oif;
            memcpy(&oif, RTA_DATA(attrs[RTA_OIF]), 4);
            add(oif, attrs.count(RTA_GATEWAY) ? attrs[RTA_GATEWAY] : nullptr);
        }
        // A multipath route has no single gateway but a list of next hops, each with its own
        // interface and attributes.
        if (attrs.count(RTA_MULTIPATH)) {
            const rtattr* mp = attrs[RTA_MULTIPATH];
            int left = static_cast<int>(RTA_PAYLOAD(mp));
            const rtnexthop* hop = static_cast<const rtnexthop*>(RTA_DATA(mp));
            while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   hop->rtnh_len <= left) {
                std::map<unsigned short, const rtattr*> hopAttrs;
                // The hop's length includes its 8-byte header: a hop of 16 bytes leaves 8 for
                // attributes, just enough for one IPv4 gateway (4 bytes of header, 4 of address).
                ForEachAttribute(RTNH_DATA(hop), hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0)), hopAttrs);
                add(hop->rtnh_ifindex, hopAttrs.count(RTA_GATEWAY) ? hopAttrs[RTA_GATEWAY] : nullptr);
                // Must come before hop moves on, since it reads the length of the current hop.
                left -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
        }
    });
    if (rc != 0) {
        error = std::string("netlink route dump: ") + strerror(rc);
        return false;
    }

    for (auto& entry : byIndex) {
        IpAdapter& a = entry.second;
        const std::string sys = "/sys/class/net/" + a.name;
        bool wireless = Exists(sys + "/wireless") || Exists(sys + "/phy80211");
        a.ifType = IanaIfType(a.arpType, wireless);
        // Interfaces backed by hardware have a "device" entry in /sys; bridges, tunnels and
        // loopback have none.
        a.isVirtual = !Exists(sys + "/device");
        char real[PATH_MAX];
        // The /sys/class/net entry is a link into the device tree, so its resolved path names the
        // buses on the way, such as "/usb1/", when the adapter hangs on USB.
        if (realpath(sys.c_str(), real)) a.usb = strstr(real, "/usb") != nullptr;
        auto master = masters.find(a.index);
        if (master != masters.end() && a.bridgePort) {
            auto m = byIndex.find(master->second);
            if (m != byIndex.end() && m->second.isBridge) a.bridge = m->second.name;
        }
        // The port state is kept only when the bridge was found by name, so portEnabled is not set
        // without a bridge.
        if (a.bridge.empty()) a.portEnabled = false;
        // Lease files are the second source, asked only when no IPv4 address with a limited
        // lifetime was seen.
        if (!a.dhcp) a.dhcp = HasLeaseFile(a.name, a.index);
        out.push_back(a);
    }
    return true;
}

bool ParseNumericHost(const std::string& text, IpSocketAddress& out)
{
    // Reset first, so a failed parse leaves an empty address and not an earlier one.
    out = IpSocketAddress();
    addrinfo hints{};
    // Accepts address literals only: a host name fails at once and no DNS query is made.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    bool ok = list->ai_addrlen <= sizeof out.addr;
    if (ok) {
        out.family = list->ai_family;
        memcpy(out.addr, list->ai_addr, list->ai_addrlen);
        out.length = static_cast<unsigned>(list->ai_addrlen);
    }
    freeaddrinfo(list);
    return ok;
}

bool BestInterface(const IpSocketAddress& destination, unsigned long& index, int& err)
{
    // 64 bytes hold the largest attribute set built here: 20 for an IPv6 destination and 8 for the
    // interface.
    struct {
        nlmsghdr hdr;
        rtmsg route;
        char attrs[64];
    } req{};
    const void* bytes;
    size_t size;
    if (destination.family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(destination.addr)->sin_addr;
        size = 4;
    } else if (destination.family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(destination.addr)->sin6_addr;
        size = 16;
    } else {
        err = EAFNOSUPPORT;
        return false;
    }
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.route.rtm_family = static_cast<unsigned char>(destination.family);
    // A full-length prefix, 32 or 128 bits, asks for the route to this one address.
    req.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
    rtattr* dst = reinterpret_cast<rtattr*>(req.attrs);
    dst->rta_type = RTA_DST;
    dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(dst), bytes, size);
    size_t attrLen = RTA_ALIGN(dst->rta_len);
    if (destination.family == AF_INET6) {
        uint32_t scope = reinterpret_cast<const sockaddr_in6*>(destination.addr)->sin6_scope_id;
        // A link-local destination exists on every link, so its scope is passed as the outgoing
        // interface to say which one is meant.
        if (scope) {
            rtattr* oif = reinterpret_cast<rtattr*>(req.attrs + attrLen);
            oif->rta_type = RTA_OIF;
            oif->rta_len = static_cast<unsigned short>(RTA_LENGTH(4));
            memcpy(RTA_DATA(oif), &scope, 4);
            attrLen += RTA_ALIGN(oif->rta_len);
        }
    }
    // For IPv4 this is 16 + 12 + 8 = 36 bytes; for IPv6 with a scope 28 + 20 + 8 = 56. The unused
    // rest of attrs is not sent.
    req.hdr.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + attrLen);
    bool found = false;
    int rc = NetlinkRequest(&req, req.hdr.nlmsg_len, false, [&](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const rtmsg* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
        std::map<unsigned short, const rtattr*> attrs;
        ForEachAttribute(RTM_RTA(r), static_cast<int>(RTM_PAYLOAD(m)), attrs);
        // Local routes are accepted too, so the host's own addresses have an answer. Other types
        // leave found false, which is reported as ENETUNREACH with index untouched.
        if (r->rtm_type != RTN_UNICAST && r->rtm_type != RTN_LOCAL) return;
        if (attrs.count(RTA_OIF) && RTA_PAYLOAD(attrs[RTA_OIF]) >= 4) {
            uint32_t oif;
            memcpy(&oif, RTA_DATA(attrs[RTA_OIF]), 4);
            index = oif;
            found = true;
        }
    });
    if (rc != 0) {
        err = rc;
        return false;
    }
    err = found ? 0 : ENETUNREACH;
    return found;
}

// Returns 0 when a matching reply came, 1 when none did before the timeout or sending failed, and
// -1 when the family is unsupported or no socket could be made.
int IcmpEcho(const IpSocketAddress& destination, int timeoutMs)
{
    const bool v6 = destination.family == AF_INET6;
    if (!v6 && destination.family != AF_INET) return -1;
    const int proto = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    bool raw = false;
    // A datagram ICMP socket needs no special privilege where the system's ping group range admits
    // the user; otherwise a raw socket is tried, which does need one. The two deliver replies
    // differently, which raw remembers.
    int fd = socket(destination.family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        fd = socket(destination.family, SOCK_RAW | SOCK_CLOEXEC, proto);
        raw = true;
    }
    if (fd < 0) return -1;
    Fd guard(fd);

    // Random values tell this request from other pings on the host; should getrandom give nothing,
    // they stay 0.
    uint16_t ident = 0, sequence = 0;
    getrandom(&ident, sizeof ident, GRND_NONBLOCK);
    getrandom(&sequence, sizeof sequence, GRND_NONBLOCK);
    uint8_t packet[8 + 16] = {};
    packet[0] = static_cast<uint8_t>(v6 ? int(ICMP6_ECHO_REQUEST) : int(ICMP_ECHO));
    memcpy(packet + 4, &ident, 2);
    memcpy(packet + 6, &sequence, 2);
    // ICMPv6 checksums also cover the IP addresses, so the kernel fills them in. For IPv4 the sum
    // is computed while bytes 2 and 3 are still zero and then stored there.
    if (!v6) {
        uint16_t sum = Checksum(packet, sizeof packet);
        memcpy(packet + 2, &sum, 2);
    }
    if (raw && v6) {
        // Only echo replies reach the socket.
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    ssize_t sent;
    do {
        sent = sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(destination.addr),
                      destination.length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return 1;   // no route, refused by a filter: no reply

    // A timeout of 0 or less puts the deadline at the present, so the result is 1 without waiting
    // for a reply.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    uint8_t reply[1500];
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline) return 1;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(deadline - now));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 1;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return 1;
        }
        const uint8_t* icmp = reply;
        size_t size = static_cast<size_t>(got);
        // A raw IPv4 socket delivers the IP header as well. Its length is the low four bits of the
        // first byte in 4-byte units: 0x45 means 5 * 4 = 20 bytes, and options make it longer.
        if (raw && !v6) {
            if (size < 20) continue;
            size_t header = (reply[0] & 0x0f) * 4u;
            if (header < 20 || size < header) continue;
            icmp += header;
            size -= header;
        }
        if (size < 8) continue;
        if (icmp[0] != (v6 ? int(ICMP6_ECHO_REPLY) : int(ICMP_ECHOREPLY))) continue;
        // A ping socket gets its own replies only (the kernel sets the identifier); a raw
        // socket sees every reply, so the identifier must be ours.
        if (raw && memcmp(icmp + 4, &ident, 2) != 0) continue;
        // A late answer to an earlier ping is passed over, and waiting goes on until the same
        // deadline.
        if (memcmp(icmp + 6, &sequence, 2) != 0) continue;
        return 0;
    }
}

} // namespace VykPlatform
