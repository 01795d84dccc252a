#pragma once
// The host's network facts: adapters as interface records and as a light list, the domain's
// controllers, one echo and the best route to an address. Everything runs on the calling
// thread and keeps no state between calls.
#include <list>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykPlatform {
struct ResolverConfig;
}

namespace VykCore {

class CInterface;
class CInterfaces;

// One adapter of NetGetAdapters.
struct VYK_EXPORT NetAdapterInfo {
    wxString friendlyName;
    wxString adapterName;
    wxString mac;             // upper-case hex pairs separated by ":", empty without one
    int up = 0;               // operational status is up
    int isVirtual = 0;        // always 0: virtual adapters are reported by their bind names
    int ifType = 0;           // IANA interface type
    int ipv4IfIndex = 0;
    int ipv6IfIndex = 0;
};

// Appends the host's adapters (loopback, tunnels, IEEE 1394 and adapters without a hardware
// address left out) to interfaces: "id" 0 and "mac"; in detailed mode also "name",
// "adapterName", "mtu", "dhcp", and for an adapter that is up its addresses, DNS servers and
// gateways. Then the bridge pass. False only when the listing cannot be made at all.
VYK_EXPORT bool GetPlatformInterfaces(CInterfaces& interfaces, bool detailed, int& error, wxString& errorText);
// The bridge pass of GetPlatformInterfaces: every bridge's own entry leaves the list and its
// enabled ports carry its name in "bridgeName".
VYK_EXPORT void AddBridgedAdapters(CInterfaces& interfaces, bool detailed);
// Completion of a PPP or SLIP interface from a dial-up connection; there is none here.
VYK_EXPORT bool GetRASConnectionInfo(CInterface& interface);
// Appends every adapter to adapters and the bind names of virtual adapters (no backing
// device; USB adapters never) to virtualBindNames.
VYK_EXPORT void NetGetAdapters(std::list<NetAdapterInfo>& adapters, std::list<wxString>& virtualBindNames);

// The address of a controller of the computer's domain, or empty (not in a domain, no
// controller found, no answer within the resolver's time-outs).
VYK_EXPORT wxString GetDcName();
VYK_EXPORT wxString GetDcName(const VykPlatform::ResolverConfig& config, const wxString& domain);
// The IPv4 addresses of the domain's controllers, each followed by one blank, or empty.
VYK_EXPORT wxString GetMultiDcName();
VYK_EXPORT wxString GetMultiDcName(const VykPlatform::ResolverConfig& config, const wxString& domain);
// The computer's DNS domain: the resolver's "domain", else its first "search" entry, else
// what follows the first "." of the host name; empty when there is none.
VYK_EXPORT wxString ComputerDomain(const VykPlatform::ResolverConfig& config);

// One echo to a numeric address: 0 reply, 1 no reply within one second, -1 bad address or no
// ICMP socket.
VYK_EXPORT int NetPingAddr(const wxString& address);
// 0 with the index of the interface that reaches the numeric address; -1 otherwise.
VYK_EXPORT int NetBestRouteAddr(const wxString& address, unsigned long& interfaceIndex, bool& isIPv6);

} // namespace VykCore
