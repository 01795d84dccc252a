#pragma once
// Connection-table records: the keys of IPv4 and IPv6 connections (addresses and ports),
// optionally joined with the owning process, ordered byte-wise for ordered containers, and
// the numeric texts of their endpoints.
#include <cstdint>
#include <wx/string.h>
#include "platform/Export.h"
#include "platform/InetTypes.h"

struct sockaddr;

namespace VykCore {

// The owning process of a connection.
struct VYK_EXPORT CConnectionInfo {
    int64_t created = 0;      // creation stamp of the owner entry (0 when unknown)
    wxString groupId;
    wxString group;
    wxString path;
    wxString process;
    int64_t processId = 0;
    wxString userId;
    wxString user;

    CConnectionInfo() = default;
    CConnectionInfo(const CConnectionInfo&) = default;
    CConnectionInfo(CConnectionInfo&& other) : CConnectionInfo(static_cast<const CConnectionInfo&>(other)) {}
    CConnectionInfo& operator=(const CConnectionInfo&) = default;
    CConnectionInfo& operator=(CConnectionInfo&& other) { return *this = static_cast<const CConnectionInfo&>(other); }
    ~CConnectionInfo() = default;
    bool operator<(const CConnectionInfo& other) const;
};

// The key of an IPv4 connection: addresses in network byte order, ports in host byte order,
// back to back (12 bytes) and compared as raw bytes.
struct VYK_EXPORT CConnectionTableEntry {
    uint32_t localAddr;
    uint32_t foreignAddr;
    uint16_t localPort;
    uint16_t foreignPort;

    CConnectionTableEntry(uint32_t local, uint32_t foreign, uint16_t lport, uint16_t fport)
        : localAddr(local), foreignAddr(foreign), localPort(lport), foreignPort(fport)
    {
    }
    CConnectionTableEntry(const CConnectionTableEntry&) = default;
    CConnectionTableEntry& operator=(const CConnectionTableEntry&) = default;
    CConnectionTableEntry& operator=(CConnectionTableEntry&&) = default;
    bool operator<(const CConnectionTableEntry& other) const;
    // "address:port" of the endpoint, numeric, lower case; false (out unchanged) on failure.
    bool LocalOrDestNameInfo(wxString& out) const;
    bool ForeignOrSrcNameInfo(wxString& out) const;

private:
    static bool NameInfo(uint32_t addr, uint16_t port, wxString& out);
};

// The key of an IPv6 connection (36 bytes, compared as raw bytes).
struct VYK_EXPORT CConnectionTableEntryV6 {
    VykPlatform::In6Address localAddr;
    VykPlatform::In6Address foreignAddr;
    uint16_t localPort;
    uint16_t foreignPort;

    CConnectionTableEntryV6(const VykPlatform::In6Address& local, const VykPlatform::In6Address& foreign, uint16_t lport, uint16_t fport)
        : localAddr(local), foreignAddr(foreign), localPort(lport), foreignPort(fport)
    {
    }
    CConnectionTableEntryV6(const CConnectionTableEntryV6&) = default;
    CConnectionTableEntryV6& operator=(const CConnectionTableEntryV6&) = default;
    CConnectionTableEntryV6& operator=(CConnectionTableEntryV6&&) = default;
    bool operator<(const CConnectionTableEntryV6& other) const;
    bool LocalOrDestNameInfo(wxString& out) const;
    bool ForeignOrSrcNameInfo(wxString& out) const;

private:
    static bool NameInfo(const VykPlatform::In6Address& addr, uint16_t port, wxString& out);
};

// An IPv4 key with its owner: ordered by the key bytes, then by the owner.
struct VYK_EXPORT CConnectionTableEntryEx : CConnectionTableEntry {
    CConnectionInfo info;

    explicit CConnectionTableEntryEx(const CConnectionTableEntry& key) : CConnectionTableEntry(key) {}
    CConnectionTableEntryEx(const CConnectionTableEntry& key, const CConnectionInfo& owner)
        : CConnectionTableEntry(key), info(owner)
    {
    }
    CConnectionTableEntryEx(const CConnectionTableEntryEx&) = default;
    CConnectionTableEntryEx(CConnectionTableEntryEx&&) = default;
    CConnectionTableEntryEx& operator=(const CConnectionTableEntryEx&) = default;
    CConnectionTableEntryEx& operator=(CConnectionTableEntryEx&&) = default;
    ~CConnectionTableEntryEx() = default;
    bool operator<(const CConnectionTableEntryEx& other) const;
};

struct VYK_EXPORT CConnectionTableEntryExV6 : CConnectionTableEntryV6 {
    CConnectionInfo info;

    explicit CConnectionTableEntryExV6(const CConnectionTableEntryV6& key) : CConnectionTableEntryV6(key) {}
    CConnectionTableEntryExV6(const CConnectionTableEntryV6& key, const CConnectionInfo& owner)
        : CConnectionTableEntryV6(key), info(owner)
    {
    }
    CConnectionTableEntryExV6(const CConnectionTableEntryExV6&) = default;
    CConnectionTableEntryExV6(CConnectionTableEntryExV6&&) = default;
    CConnectionTableEntryExV6& operator=(const CConnectionTableEntryExV6&) = default;
    CConnectionTableEntryExV6& operator=(CConnectionTableEntryExV6&&) = default;
    ~CConnectionTableEntryExV6() = default;
    bool operator<(const CConnectionTableEntryExV6& other) const;
};

// Numeric host and service texts of a socket address; logs "Error on getnameinfo" and
// returns false when the lookup fails.
VYK_EXPORT bool NumericHostAndService(const sockaddr* address, unsigned int length, wxString& host, wxString& service);
// The same of an IPv4 address in network order or an IPv6 address, and a port in host order.
VYK_EXPORT bool NumericHostAndService(uint32_t address, uint16_t port, wxString& host, wxString& service);
VYK_EXPORT bool NumericHostAndService(const VykPlatform::In6Address& address, uint16_t port, wxString& host,
                                      wxString& service);

// True for a dotted quad of four decimal groups below 256 (leading zeros accepted).
VYK_EXPORT bool IsIPv4Host(const wxString& host);

} // namespace VykCore
