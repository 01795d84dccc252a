#pragma once
// The host's TCP and UDP endpoint tables as connection-table records, with the owning process
// and its executable where the caller may see them, and the local process at the other end
// of a connection.
#include <vector>
#include "common/ConnectionTable.h"
#include "platform/Export.h"

namespace VykCore {

// Each appends to the vectors it is given and returns false only when neither the IPv4 nor
// the IPv6 table could be read. Without owner details IPv4 rows carry none; IPv6 rows always
// carry what can be found.
// The TCP listeners.
VYK_EXPORT bool GetTcpTable(bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                            std::vector<CConnectionTableEntryExV6>& ipv6Entries);
// Every UDP endpoint (no remote end: address and port 0).
VYK_EXPORT bool GetUdpTable(bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                            std::vector<CConnectionTableEntryExV6>& ipv6Entries);
// Listeners (state listen), or connections: established IPv4 rows and every IPv6 row that
// is not listening.
VYK_EXPORT bool DoGetTcpTable(bool listeners, bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                              std::vector<CConnectionTableEntryExV6>& ipv6Entries);

// For a connected TCP socket (a descriptor) between two processes of this host: the owner of
// the other end. False when the socket is invalid, its names cannot be read, the families
// differ, no table can be read or no established row matches.
VYK_EXPORT bool PeerConnection(int socket, CConnectionInfo& info);

} // namespace VykCore
