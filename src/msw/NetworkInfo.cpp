/*
 * Turns the host's adapter listing into interface records or a light list, and answers questions
 * about domain controllers, echo and routing. GetPlatformInterfaces builds the records and notes
 * them by interface index; BridgePass then uses that index to drop bridges and tag their ports,
 * and AddBridgedAdapters rebuilds the index for a list made earlier. The controller functions go
 * from resolver settings to a domain, from there to sorted SRV records and then to addresses. For
 * these and for the numeric address functions a failed lookup shows as an empty text or -1.
 */
#include "msw/NetworkInfo.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "platform/DnsResolver.h"
#include "platform/IpHelper.h"
#include "platform/HostNames.h"
#include "platform/Socket.h"
#include "platform/Udp.h"
#include "xml/Interface.h"

// How the adapter facts of this file map onto the host (see platform/IpHelper.h for the
// kernel sources of each field):
//
//   Windows notion                      here
//   ----------------------------------  ---------------------------------------------------
//   friendly name / adapter name        the interface name (both), so a script can match
//                                       either against the bind names
//   bind name of a virtual adapter      the interface name
//   DNS servers of an adapter           the "nameserver" lines of /etc/resolv.conf: the host
//                                       has one list, given to every adapter that is up
//   RAS connection of a PPP adapter     none: PPP and SLIP adapters keep "dhcp" true
//   bridge miniport (ms_bridgemp)       a bridge device; its own entry leaves the list
//   bridge member (binding path)        a port of that bridge; enabled when its port state
//                                       is not "disabled"
//   DsGetDcName / DsGetDcOpen           SRV records "_ldap._tcp.dc._msdcs.DOMAIN" of the
//                                       computer's DNS domain, addresses by A/AAAA lookups
//   Windows version checks              none: the modern listing always

namespace VykCore {

namespace {

const wchar_t* const kMask = L"Intf";
const char* const kResolvConf = "/etc/resolv.conf";

wxString Text(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
std::string Narrow(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// The interface types that are never listed: software loopback, tunnel, IEEE 1394.
bool SkippedType(int ifType) { return ifType == 24 || ifType == 131 || ifType == 144; }

std::vector<std::string> HostDnsServers()
{
    VykPlatform::ResolverConfig config;
    VykPlatform::ReadResolverConfig(kResolvConf, config);
    std::vector<std::string> out;
    for (const VykPlatform::DnsServer& s : config.servers) out.push_back(s.address);
    return out;
}

// Interface index to record. The pointers are borrowed: the CInterfaces list owns the records, so
// an entry must go when its record is deleted.
typedef std::map<int, CInterface*> RecordsByIndex;

// For each bridge, removes its own record and then writes its name into the records of its enabled
// ports. With a bridge br0 over eth0 and a disabled eth1, br0 leaves the list, eth0 gets the
// bridge name "br0" and eth1 stays as it was. Both loops run over the full adapter listing, so
// ports that were filtered out of the records are still seen.
void BridgePass(CInterfaces& interfaces, const std::vector<VykPlatform::IpAdapter>& adapters,
                RecordsByIndex& records)
{
    for (const VykPlatform::IpAdapter& bridge : adapters) {
        if (!bridge.isBridge) continue;
        auto own = records.find(bridge.index);
        if (own != records.end()) {
            interfaces.Children().DeleteObject(own->second);   // the list owns it: destroyed
            // The record is already destroyed here; leaving the entry would let a later lookup of
            // this index reach a dead pointer.
            records.erase(own);
        }
        for (const VykPlatform::IpAdapter& port : adapters) {
            if (port.bridge != bridge.name || !port.portEnabled) continue;
            // A port may have no record, for instance because its type is skipped or it lacks a
            // hardware address. It then gets a new one with just id, name, hardware address and
            // bridge name.
            auto listed = records.find(port.index);
            if (listed != records.end()) {
                listed->second->SetBridgeName(Text(bridge.name));
                continue;
            }
            CInterface* member = new CInterface;
            member->SetID(0);
            member->SetName(Text(port.name));
            member->SetMACBinary(port.mac);
            member->SetBridgeName(Text(bridge.name));
            interfaces.AddChild(member);
            // Entered in the map so that a later look at the same index finds this record and does
            // not add a second one.
            records[port.index] = member;
        }
    }
}

} // namespace

bool GetRASConnectionInfo(CInterface&)
{
    VYK_TRACE(kMask, "No RAS APIs - info for PPP & SLIP adapters may not be accurate.");
    return false;
}

// Makes one record per listed adapter and finishes with the bridge pass over the same listing. The
// result is true even after a failed listing, which simply adds no records, and error and
// errorText keep the caller's values.
bool GetPlatformInterfaces(CInterfaces& interfaces, bool detailed, int& error, wxString& errorText)
{
    (void)error;
    (void)errorText;
    std::vector<VykPlatform::IpAdapter> adapters;
    std::string failure;
    VYK_TRACE(kMask, "Calling GetAdaptersAddresses");
    RecordsByIndex records;
    if (!VykPlatform::ListIpAdapters(adapters, failure)) {
        // As a failed listing: no adapters from it, the bridge pass still runs.
        VYK_TRACE(kMask, "GetAdaptersAddresses failed: %s", Text(failure));
        adapters.clear();
    } else {
        VYK_TRACE(kMask, "GetAdaptersAddresses Succeeded");
    }
    std::vector<std::string> hostDns;
    bool dnsRead = false;
    for (const VykPlatform::IpAdapter& a : adapters) {
        // An adapter left out here is also missing from the index map, which is how BridgePass
        // recognises a port that still needs a record.
        if (SkippedType(a.ifType) || a.mac.empty()) continue;
        CInterface* record = new CInterface;
        record->SetID(0);
        record->SetMACBinary(a.mac);
        VYK_TRACE(kMask, "Adapter: MACAddress('%s')", record->GetMAC());
        if (detailed) {
            const wxString name = Text(a.name);
            record->SetName(name);
            record->SetMTU(static_cast<int>(a.mtu));
            record->SetAdapterName(name);
            VYK_TRACE(kMask, "Adapter: Name('%s'), ('%s')", name, name);
            // The PPP and SLIP types: "dhcp" is set to true whatever the listing says, and the
            // dial-up completion leaves the record unchanged.
            if (a.ifType == 23 || a.ifType == 28) {
                record->SetDHCP(true);
                GetRASConnectionInfo(*record);
            } else {
                record->SetDHCP(a.dhcp);
            }
            // An adapter that is down keeps its name, MTU and DHCP flag but gets no addresses, DNS
            // servers or gateways, even if the listing holds some.
            if (a.up) {
                for (const VykPlatform::IpAdapterAddress& address : a.addresses) {
                    VYK_TRACE(kMask, "Adapter: Ipaddress('%s')", Text(address.text));
                    // The all-zero address stands for "none" and is dropped, here as well as among
                    // the DNS servers and gateways below.
                    if (address.text == "0.0.0.0") continue;
                    CIP* ip = new CIP;
                    ip->SetIpAddress(Text(address.text));
                    record->GetIPs().AddChild(ip);
                }
                // The host's DNS list is the same for every adapter, so the file is read once per
                // call, and only when some adapter is up. The flag, unlike a test for an empty
                // list, also prevents rereading a file that names no servers.
                if (!dnsRead) {
                    hostDns = HostDnsServers();
                    dnsRead = true;
                }
                wxString dnsServers;
                for (const std::string& d : hostDns) {
                    VYK_TRACE(kMask, "Adapter: Dns Server('%s')", Text(d));
                    if (d == "0.0.0.0") continue;
                    // The comma goes in front of every entry but the first kept one, so skipped
                    // entries leave no stray separators. The field is set only if something
                    // remains.
                    if (!dnsServers.empty()) dnsServers += ",";
                    dnsServers += Text(d);
                }
                if (!dnsServers.empty()) record->SetDNSServers(dnsServers);
                wxString gateways;
                for (const std::string& g : a.gateways) {
                    VYK_TRACE(kMask, "Adapter: Gateway('%s')", Text(g));
                    if (g == "0.0.0.0") continue;
                    if (!gateways.empty()) gateways += ",";
                    gateways += Text(g);
                }
                if (!gateways.empty()) record->SetGateway(gateways);
            }
        }
        interfaces.AddChild(record);
        // BridgePass needs this entry to find the record again when the adapter turns out to be a
        // bridge or a port.
        records[a.index] = record;
    }
    BridgePass(interfaces, adapters, records);
    return true;
}

// Lists the adapters afresh and pairs them with the records already in interfaces, then runs the
// bridge pass on the pairs. The detailed flag must match the one the records were made with:
// without it they carry no name and can be recognised by hardware address alone. If the listing
// fails, interfaces stays as it is.
void AddBridgedAdapters(CInterfaces& interfaces, bool detailed)
{
    std::vector<VykPlatform::IpAdapter> adapters;
    std::string failure;
    if (!VykPlatform::ListIpAdapters(adapters, failure)) return;
    // The listed records of the adapters: by name in detailed mode, else by hardware address.
    RecordsByIndex records;
    std::vector<CInterface*> taken;
    for (const VykPlatform::IpAdapter& a : adapters) {
        for (wxXMLObjectPtrListNode* n = interfaces.Children().GetFirst(); n; n = n->GetNext()) {
            CInterface* record = dynamic_cast<CInterface*>(n->GetData());
            // A record is claimed by one adapter at most. A bridge often has the same hardware
            // address as one of its ports; without this check both would pair with the first such
            // record. Among equals the order of the list and of the listing decides.
            if (!record || std::find(taken.begin(), taken.end(), record) != taken.end()) continue;
            bool same = detailed ? record->GetName() == Text(a.name) : (!a.mac.empty() && record->GetMACBinary() == a.mac);
            if (same) {
                records[a.index] = record;
                taken.push_back(record);
                break;
            }
        }
    }
    BridgePass(interfaces, adapters, records);
}

// Both lists are appended to, never cleared, and a failed listing leaves them unchanged. The first
// loop reports every adapter, loopback included; the second picks the virtual ones by name.
void NetGetAdapters(std::list<NetAdapterInfo>& adapters, std::list<wxString>& virtualBindNames)
{
    std::vector<VykPlatform::IpAdapter> list;
    std::string failure;
    if (!VykPlatform::ListIpAdapters(list, failure)) {
        VYK_LOG(1, "NetGetAdapters - unable to list adapters: %s", Text(failure));
        return;
    }
    for (const VykPlatform::IpAdapter& a : list) {
        NetAdapterInfo info;
        info.friendlyName = Text(a.name);
        info.adapterName = Text(a.name);
        info.mac = a.mac.empty() ? wxString() : toHexString(a.mac);
        info.up = a.up ? 1 : 0;
        info.isVirtual = 0;
        info.ifType = a.ifType;
        info.ipv4IfIndex = a.index;
        // The host numbers an interface once for both address families, so the two fields carry
        // the same index.
        info.ipv6IfIndex = a.index;
        VYK_TRACE(kMask, "add interface %s, Description: %s, IPv4 interface: %d, IPv6 interface: %d",
                  info.friendlyName, info.friendlyName, info.ipv4IfIndex, info.ipv6IfIndex);
        adapters.push_back(info);
    }
    for (const VykPlatform::IpAdapter& a : list) {
        if (a.ifType == 24) continue;   // the loopback device is no network adapter
        // A USB adapter counts as physical here even when the listing marks it as virtual.
        bool isVirtual = a.isVirtual && !a.usb;
        VYK_TRACE(kMask, "device name=%s characteristics=%0x", Text(a.name), isVirtual ? 1u : 0u);
        if (isVirtual) virtualBindNames.push_back(Text(a.name));
    }
}

// ---- Domain controllers ----

namespace {

// SRV targets in the order a client tries them: lower priority first, then heavier weight.
std::vector<VykPlatform::DnsRecord> ControllerRecords(const VykPlatform::ResolverConfig& config,
                                                      const wxString& domain,
                                                      std::vector<VykPlatform::DnsRecord>& extra)
{
    // Gives the usable SRV records sorted, and puts the other records of the answer into extra,
    // where FirstAddress looks for addresses. An empty domain or a query that is not answered
    // gives an empty list.
    std::vector<VykPlatform::DnsRecord> srv;
    // Cleared before the early returns, so a failed query cannot leave addresses from an earlier
    // one.
    extra.clear();
    if (domain.empty()) return srv;
    std::vector<VykPlatform::DnsRecord> records;
    const std::string name = "_ldap._tcp.dc._msdcs." + Narrow(domain);
    if (VykPlatform::DnsQuery(config, name, VykPlatform::DnsTypeSRV, records) != VykPlatform::DnsStatus::Answered)
        return srv;
    for (const VykPlatform::DnsRecord& r : records) {
        if (r.type == VykPlatform::DnsTypeSRV && !r.target.empty()) srv.push_back(r);
        else extra.push_back(r);
    }
    // Records given as priority/weight 10/5, 0/1, 0/9 come out as 0/9, 0/1, 10/5. The sort is
    // stable, so full ties keep the order of the answer.
    std::stable_sort(srv.begin(), srv.end(), [](const VykPlatform::DnsRecord& a, const VykPlatform::DnsRecord& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    return srv;
}

// The first address of a host: from the answer's additional records, else by lookup.
std::string FirstAddress(const VykPlatform::ResolverConfig& config, const std::string& host, uint16_t type,
                         const std::vector<VykPlatform::DnsRecord>& extra)
{
    // A match here saves a query. Names are compared exactly, and a target that differs in
    // spelling merely falls through to the lookup.
    for (const VykPlatform::DnsRecord& r : extra)
        if (r.type == type && r.name == host) return r.address;
    std::vector<VykPlatform::DnsRecord> records;
    if (VykPlatform::DnsQuery(config, host, type, records) != VykPlatform::DnsStatus::Answered) return std::string();
    // An answer can hold other record types too, such as an alias, so the type is checked again.
    for (const VykPlatform::DnsRecord& r : records)
        if (r.type == type && !r.address.empty()) return r.address;
    return std::string();
}

// Waits bounded for the controller lookups: at most two seconds per try and two rounds.
VykPlatform::ResolverConfig Bounded(const VykPlatform::ResolverConfig& config)
{
    VykPlatform::ResolverConfig c = config;
    // Limits are only lowered: 5000 ms and 3 attempts become 2000 ms and 2, while 500 ms and 1
    // attempt stay.
    if (c.timeoutMs > 2000) c.timeoutMs = 2000;
    if (c.attempts > 2) c.attempts = 2;
    return c;
}

} // namespace

// The host name is asked for only when the resolver settings name no domain. A host
// "pc1.corp.example" gives "corp.example", a plain "pc1" gives nothing. Trailing dots are removed
// from whichever source was used, because the result is appended to query names.
wxString ComputerDomain(const VykPlatform::ResolverConfig& config)
{
    std::string domain = config.domain;
    if (domain.empty() && !config.search.empty()) domain = config.search.front();
    if (domain.empty()) {
        std::string host;
        int err = 0;
        if (VykPlatform::HostName(host, err)) {
            size_t dot = host.find('.');
            if (dot != std::string::npos) domain = host.substr(dot + 1);
        }
    }
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    return Text(domain);
}

wxString GetDcName(const VykPlatform::ResolverConfig& rawConfig, const wxString& domain)
{
    const VykPlatform::ResolverConfig config = Bounded(rawConfig);
    std::vector<VykPlatform::DnsRecord> extra;
    // The records are fetched once, which also fills extra before the first pass through the body.
    // Each controller is tried for IPv4 and then IPv6 before the next one, so the preferred
    // controller wins even if it has only an IPv6 address.
    for (const VykPlatform::DnsRecord& srv : ControllerRecords(config, domain, extra)) {
        std::string address = FirstAddress(config, srv.target, VykPlatform::DnsTypeA, extra);
        if (address.empty()) address = FirstAddress(config, srv.target, VykPlatform::DnsTypeAAAA, extra);
        if (!address.empty()) return Text(address);
    }
    return wxString();
}

wxString GetMultiDcName(const VykPlatform::ResolverConfig& rawConfig, const wxString& domain)
{
    const VykPlatform::ResolverConfig config = Bounded(rawConfig);
    std::vector<VykPlatform::DnsRecord> extra;
    wxString out;
    for (const VykPlatform::DnsRecord& srv : ControllerRecords(config, domain, extra)) {
        std::string address = FirstAddress(config, srv.target, VykPlatform::DnsTypeA, extra);
        // A controller without an IPv4 address is left out without a gap; unlike GetDcName there
        // is no IPv6 attempt.
        if (!address.empty()) out += Text(address) + " ";
    }
    return out;
}

wxString GetDcName()
{
    VykPlatform::ResolverConfig config;
    // The same settings serve for finding the domain and for the queries. An unreadable file ends
    // the search with an empty result.
    if (!VykPlatform::ReadResolverConfig(kResolvConf, config)) return wxString();
    return GetDcName(config, ComputerDomain(config));
}

wxString GetMultiDcName()
{
    VykPlatform::ResolverConfig config;
    if (!VykPlatform::ReadResolverConfig(kResolvConf, config)) return wxString();
    return GetMultiDcName(config, ComputerDomain(config));
}

// ---- Echo and best route ----

namespace {

// In milliseconds and shared by both address families; the header promises callers this one
// second, so the two must change together.
const int kEchoTimeoutMs = 1000;

int EchoRequestV4(const VykPlatform::IpSocketAddress& destination)
{
    return VykPlatform::IcmpEcho(destination, kEchoTimeoutMs);
}

int EchoRequestV6(const VykPlatform::IpSocketAddress& destination)
{
    return VykPlatform::IcmpEcho(destination, kEchoTimeoutMs);
}

} // namespace

int NetPingAddr(const wxString& address)
{
    if (address.empty()) return -1;
    VykPlatform::IpSocketAddress destination;
    // Only numeric addresses are accepted, so no name lookup happens here. The ASCII test comes
    // first and keeps other text away from the parser.
    if (!address.IsAscii() || !VykPlatform::ParseNumericHost(Narrow(address), destination)) {
        VYK_TRACE(kMask, "getaddrinfo() failed: host name = %s", address);
        return -1;
    }
    if (destination.family == VykPlatform::kAfInet) return EchoRequestV4(destination);
    if (destination.family == VykPlatform::kAfInet6) return EchoRequestV6(destination);
    VYK_TRACE(kMask, "%s is an unknown address format %d", address, destination.family);
    return -1;
}

int NetBestRouteAddr(const wxString& address, unsigned long& interfaceIndex, bool& isIPv6)
{
    VykPlatform::IpSocketAddress destination;
    if (address.empty() || !address.IsAscii() || !VykPlatform::ParseNumericHost(Narrow(address), destination)) {
        VYK_TRACE(kMask, "getaddrinfo() failed: host name = %s", address);
        return -1;
    }
    // Set as soon as the address is parsed, so it also changes when the route lookup then fails;
    // after a bad address it keeps the caller's value.
    isIPv6 = destination.family == VykPlatform::kAfInet6;
    int err = 0;
    if (!VykPlatform::BestInterface(destination, interfaceIndex, err)) return -1;
    VYK_TRACE(kMask, "Best interface to '%s' is %s %d (0x%02x)", address, isIPv6 ? "IPv6" : "IPv4",
              static_cast<int>(interfaceIndex), static_cast<unsigned>(interfaceIndex));
    return 0;
}

} // namespace VykCore
