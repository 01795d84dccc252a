#pragma once
// The host's network adapters, the best route to an address and one ICMP echo: the facts that
// the IP Helper functions give on Windows, read here from the kernel.
//
//   Windows notion                      Linux source
//   ----------------------------------  ---------------------------------------------------
//   adapter listing, IfIndex/Ipv6Index  netlink RTM_GETLINK dump (one index for both)
//   friendly name, adapter name         the interface name (IFLA_IFNAME)
//   IfType (IANA)                       ARPHRD type (ifi_type) mapped by IanaIfType; 802.11
//                                       when /sys/class/net/NAME/wireless or phy80211 exists
//   physical address                    IFLA_ADDRESS (none for ARPHRD_NONE devices)
//   MTU                                 IFLA_MTU
//   IfOperStatusUp                      IFF_UP and IFF_RUNNING (carrier) both set
//   unicast addresses                   netlink RTM_GETADDR dump (IFA_LOCAL, else IFA_ADDRESS)
//   gateways                            netlink RTM_GETROUTE dump: default routes of the main
//                                       table with a gateway (multipath hops included), per
//                                       outgoing interface
//   DHCP enabled                        a dynamic IPv4 address (IFA_F_PERMANENT clear, as DHCP
//                                       clients set lifetimes), or a lease file of networkd,
//                                       NetworkManager, dhclient or dhcpcd naming the interface
//   NCF_VIRTUAL                         no backing device (/sys/class/net/NAME/device absent)
//   USB adapter                         the device path in /sys contains "/usb"
//   ms_bridge / ms_bridgemp, bindings   IFLA_LINKINFO kind "bridge" (a bridge); IFLA_MASTER and
//                                       the port's IFLA_BRPORT_STATE (disabled: path disabled)
//   GetBestInterfaceEx                  netlink RTM_GETROUTE for the destination (RTA_OIF)
//   IcmpSendEcho / Icmp6SendEcho2       ICMP or ICMPv6 echo on a ping socket, else a raw socket
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

struct sockaddr;

namespace VykPlatform {

struct IpAdapterAddress {
    int family = 0;          // AF_INET or AF_INET6
    std::string text;        // numeric (getnameinfo, with "%NAME" for scoped IPv6 addresses)
    bool dynamic = false;    // has a limited lifetime
};

struct IpAdapter {
    std::string name;
    int index = 0;
    unsigned arpType = 0;    // ARPHRD_*
    int ifType = 1;          // IANA interface type
    std::string mac;         // hardware address bytes (empty when there is none)
    unsigned mtu = 0;
    bool up = false;
    bool isVirtual = false;
    bool usb = false;
    bool dhcp = false;
    bool isBridge = false;
    bool bridgePort = false; // a port of a bridge
    std::string bridge;      // the bridge this interface is a port of, empty when none
    bool portEnabled = false;// a bridge port whose state is not "disabled"
    std::vector<IpAdapterAddress> addresses;
    std::vector<std::string> gateways;
};

// The IANA interface type of an ARPHRD type: 6 Ethernet (71 for wireless), 24 software
// loopback, 23 PPP, 28 SLIP, 144 IEEE 1394, 131 tunnel, 199 InfiniBand, 37 ATM, 9 token
// ring, 1 other.
VYK_EXPORT int IanaIfType(unsigned arpType, bool wireless);

// Every interface of the host's network namespace in index order. False with the text in
// error when the kernel cannot be asked (nothing listed then).
VYK_EXPORT bool ListIpAdapters(std::vector<IpAdapter>& out, std::string& error);

// A numeric IPv4 or IPv6 address text (no name lookup) as a socket address.
struct IpSocketAddress {
    int family = 0;
    unsigned char addr[128] = {};
    unsigned length = 0;
};
VYK_EXPORT bool ParseNumericHost(const std::string& text, IpSocketAddress& out);

// The index of the interface through which the kernel would send to the address. False with
// errno-like code in err (ENETUNREACH when there is no route).
VYK_EXPORT bool BestInterface(const IpSocketAddress& destination, unsigned long& index, int& err);

// One echo request with 16 zero bytes of payload: 0 when a reply came within timeoutMs, 1
// when none came, -1 when no ICMP socket can be opened (neither a ping socket nor a raw one).
VYK_EXPORT int IcmpEcho(const IpSocketAddress& destination, int timeoutMs);

} // namespace VykPlatform
