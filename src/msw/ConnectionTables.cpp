/*
 * Turns the system's TCP and UDP endpoint tables into connection entries that carry process
 * details, and finds the process at the far end of a local connection. ReadTables does the shared
 * work: it reads the IPv6 and IPv4 rows, keeps those the selection asks for, looks up owners by
 * socket inode, and appends the converted rows to the caller's vectors. The public table functions
 * only choose protocol and selection. PeerConnection reads the connection tables afresh on each
 * call and compares endpoint texts, so both sides of that comparison must be formatted by the same
 * entry classes.
 */
#include "msw/ConnectionTables.h"

#include <cstring>
#include <unordered_map>

#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/NetTable.h"
#include "platform/Socket.h"

namespace VykCore {

namespace {

using VykPlatform::NetRow;
using VykPlatform::NetSocketOwner;

// ReadTables translates a selection into the row filter of the platform read, and Wanted tests it
// again on each row. The two must agree: a state added to only one of them is still dropped by the
// other.
enum class Select { Listeners, Connections, All };

// Owner details of the rows (by their socket's inode).
void AttachOwners(const std::vector<NetRow>& rows, std::unordered_map<uint64_t, NetSocketOwner>& owners)
{
    // Inode 0 marks a row without a usable socket identity, so it is not looked up; Fill skips
    // such rows by the same test.
    std::vector<uint64_t> inodes;
    inodes.reserve(rows.size());
    for (const NetRow& r : rows)
        if (r.inode)
            inodes.push_back(r.inode);
    VykPlatform::FindSocketOwners(inodes, owners);
}

void Fill(CConnectionInfo& info, const NetRow& row, const std::unordered_map<uint64_t, NetSocketOwner>& owners)
{
    // A row with no inode or no known owner is still reported; its info just stays as the entry's
    // constructor left it.
    if (!row.inode)
        return;
    const auto it = owners.find(row.inode);
    if (it == owners.end())
        return;
    info.processId = it->second.processId;
    info.process = wxString::FromUTF8(it->second.process.c_str());
    info.path = wxString::FromUTF8(it->second.path.c_str());
}

bool Wanted(const NetRow& row, Select select, bool v6)
{
    switch (select) {
    case Select::Listeners:
        return row.state == VykPlatform::kTcpListen;
    case Select::Connections:
        // The IPv4 table holds the established rows only; the IPv6 one every row not listening.
        return v6 ? row.state != VykPlatform::kTcpListen : row.state == VykPlatform::kTcpEstablished;
    case Select::All:
        return true;
    }
    return false;
}

// Reads both tables of a protocol; false only when neither could be read.
bool ReadTables(VykPlatform::NetProtocol protocol, Select select, bool withOwner,
                std::vector<CConnectionTableEntryEx>& ipv4, std::vector<CConnectionTableEntryExV6>& ipv6)
{
    std::vector<NetRow> rows4, rows6;
    int err6 = 0, err4 = 0;
    using VykPlatform::NetRows;
    const NetRows which4 = select == Select::Listeners     ? NetRows::Listening
                           : select == Select::Connections ? NetRows::Established
                                                           : NetRows::All;
    const NetRows which6 = select == Select::Listeners     ? NetRows::Listening
                           : select == Select::Connections ? NetRows::NotListening
                                                           : NetRows::All;
    // The families are read independently, and one readable table is enough for success. ENOENT
    // for IPv6 is not logged, but it still counts as unread, so with IPv4 failing too the result
    // is false.
    const bool have6 = VykPlatform::ReadNetTable(protocol, AF_INET6, which6, rows6, &err6);
    if (!have6 && err6 != ENOENT)
        VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(static_cast<unsigned long>(err6), "%s(AF_INET6)",
                                                      protocol == VykPlatform::NetProtocol::Tcp ? "GetExtendedTcpTable"
                                                                                                : "GetExtendedUdpTable"));
    const bool have4 = VykPlatform::ReadNetTable(protocol, AF_INET, which4, rows4, &err4);
    if (!have4)
        VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(static_cast<unsigned long>(err4), "%s(AF_INET)",
                                                      protocol == VykPlatform::NetProtocol::Tcp ? "GetExtendedTcpTable"
                                                                                                : "GetExtendedUdpTable"));
    if (!have4 && !have6)
        return false;

    // Filtering comes before the owner lookup, so that only the inodes of rows that will be
    // returned are searched for.
    std::vector<NetRow> used4, used6;
    for (const NetRow& r : rows4)
        if (Wanted(r, select, false))
            used4.push_back(r);
    for (const NetRow& r : rows6)
        if (Wanted(r, select, true))
            used6.push_back(r);

    // The IPv6 table always carries owners; the flag governs the IPv4 one.
    std::unordered_map<uint64_t, NetSocketOwner> owners;
    if (withOwner)
        AttachOwners(used4, owners);
    AttachOwners(used6, owners);

    // The vectors may already hold entries from the caller, so room is reserved on top of their
    // present size and nothing is cleared.
    ipv4.reserve(ipv4.size() + used4.size());
    for (const NetRow& r : used4) {
        uint32_t local = 0, remote = 0;
        // The address bytes are copied as they lie, with no byte swapping; EndpointText does the
        // same, which keeps table rows and socket addresses comparable. IPv4 uses the first 4
        // bytes of the row's address field, IPv6 all 16.
        std::memcpy(&local, r.localAddr, 4);
        std::memcpy(&remote, r.remoteAddr, 4);
        CConnectionTableEntryEx e(CConnectionTableEntry(local, remote, r.localPort, r.remotePort));
        if (withOwner)
            Fill(e.info, r, owners);
        ipv4.push_back(std::move(e));
    }
    ipv6.reserve(ipv6.size() + used6.size());
    for (const NetRow& r : used6) {
        VykPlatform::In6Address local, remote;
        std::memcpy(&local, r.localAddr, 16);
        std::memcpy(&remote, r.remoteAddr, 16);
        CConnectionTableEntryExV6 e(CConnectionTableEntryV6(local, remote, r.localPort, r.remotePort));
        Fill(e.info, r, owners);
        ipv6.push_back(std::move(e));
    }
    return true;
}

// The endpoint texts of a socket address, as the connection-table keys write them.
bool EndpointText(const sockaddr_storage& sa, wxString& out)
{
    int family = 0;
    uint8_t addr[16] = {};
    uint16_t port = 0;
    // Fails for an address that cannot be split into family, address and port; PeerConnection then
    // gives up without a lookup.
    if (!VykPlatform::SplitSocketAddress(&sa, family, addr, port)) return false;
    if (family == VykPlatform::kAfInet) {
        uint32_t a = 0;
        std::memcpy(&a, addr, 4);
        // The address is placed at the local end of a throwaway entry with a zero remote end, just
        // to borrow the formatter that Match applies to the table rows.
        return CConnectionTableEntry(a, 0, port, 0).LocalOrDestNameInfo(out);
    }
    VykPlatform::In6Address a{}, any{};
    std::memcpy(&a, addr, 16);
    return CConnectionTableEntryV6(a, any, port, 0).LocalOrDestNameInfo(out);
}

// Finds the row of the other process by crossing the ends: what is local for the caller's socket
// is foreign in the peer's row. The first match wins, and info is left alone when there is none.
template <class Entry>
bool Match(const std::vector<Entry>& entries, const wxString& local, const wxString& remote, const wxString& prefix,
           CConnectionInfo& info)
{
    for (const Entry& e : entries) {
        wxString el, er;
        // A row whose endpoints cannot be written as text cannot be compared, so it is passed over
        // and the search goes on.
        if (!e.LocalOrDestNameInfo(el) || !e.ForeignOrSrcNameInfo(er))
            continue;
        // For a socket with local port 5000 and remote port 80, the peer's row has local port 80
        // and foreign port 5000. The caller's own row has them the other way round and does not
        // match. The prefix goes on the row's texts only, never on local or remote.
        if (prefix + er == local && prefix + el == remote) {
            info = e.info;
            return true;
        }
    }
    return false;
}

} // namespace

bool DoGetTcpTable(bool listeners, bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                   std::vector<CConnectionTableEntryExV6>& ipv6Entries)
{
    return ReadTables(VykPlatform::NetProtocol::Tcp, listeners ? Select::Listeners : Select::Connections, withOwner,
                      ipv4Entries, ipv6Entries);
}

bool GetTcpTable(bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                 std::vector<CConnectionTableEntryExV6>& ipv6Entries)
{
    // Despite the general name this gives the listeners only; connections are had through
    // DoGetTcpTable with listeners false.
    return DoGetTcpTable(true, withOwner, ipv4Entries, ipv6Entries);
}

bool GetUdpTable(bool withOwner, std::vector<CConnectionTableEntryEx>& ipv4Entries,
                 std::vector<CConnectionTableEntryExV6>& ipv6Entries)
{
    // Selects all rows, since UDP has no listening or established state to choose by.
    return ReadTables(VykPlatform::NetProtocol::Udp, Select::All, withOwner, ipv4Entries, ipv6Entries);
}

// True says that a row matched, not that its owner was found: info is then copied as the row
// carried it, possibly without process details.
bool PeerConnection(int socket, CConnectionInfo& info)
{
    if (socket < 0)
        return false;
    sockaddr_storage local{}, remote{};
    socklen_t localLength = 0, remoteLength = 0;
    int localError = 0, remoteError = 0;
    if (!VykPlatform::SocketAddresses(socket, local, localLength, remote, remoteLength, &localError, &remoteError)) {
        // A nonzero localError means the local name could not be read; otherwise the failure is
        // put down to the remote name.
        if (localError)
            VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(static_cast<unsigned long>(localError), "Error on getsockname"));
        else
            VYK_LOG(wxLOG_Error, "%s",
                    DoSysErrStringUtf8(static_cast<unsigned long>(remoteError), "Error on getpeername"));
        return false;
    }
    if (local.ss_family != remote.ss_family) {
        VYK_LOG(wxLOG_Warning, "Oops! socket address family not matched (local %#x, remote %#x)",
                static_cast<unsigned>(local.ss_family), static_cast<unsigned>(remote.ss_family));
        return false;
    }
    std::vector<CConnectionTableEntryEx> v4;
    std::vector<CConnectionTableEntryExV6> v6;
    // Asks for connections with owners. Without the owner flag the IPv4 rows would match but carry
    // no process details.
    if (!DoGetTcpTable(false, true, v4, v6))
        return false;
    VYK_TRACE(L"Intf", "Read %llu/%llu entries from TCP v4/v6 tables", static_cast<unsigned long long>(v4.size()),
              static_cast<unsigned long long>(v6.size()));
    wxString l, r;
    if (!EndpointText(local, l) || !EndpointText(remote, r))
        return false;
    VYK_TRACE(L"Intf", "Lookup connection peer's info from connection (local='%s' remote='%s')", l, r);
    // The two ends of one connection can appear in different tables, when one process uses an IPv4
    // socket and the other an IPv6 socket with a mapped address. The table of the socket's own
    // family is tried first, then the other one with this prefix making up the difference.
    const wxString mapped = "::ffff:";
    if (local.ss_family == AF_INET) {
        if (Match(v4, l, r, wxString(), info))
            return true;
        // Here the rows are already in IPv6 form, so the socket's IPv4 texts get the prefix.
        return Match(v6, mapped + l, mapped + r, wxString(), info);
    }
    if (Match(v6, l, r, wxString(), info))
        return true;
    // Here the socket's texts are in IPv6 form, so Match puts the prefix on each IPv4 row instead.
    return Match(v4, l, r, mapped, info);
}

} // namespace VykCore
