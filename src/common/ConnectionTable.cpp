/*
 * Orders connection records for sorted containers and turns their endpoints into text. The keys
 * compare as raw memory, so their layout is part of the ordering, and the Ex records fall back on
 * the owner when the keys are equal. Endpoint texts go from LocalOrDestNameInfo or
 * ForeignOrSrcNameInfo through NameInfo to a NumericHostAndService overload, which asks the
 * platform layer and lets NameInfoTexts convert the answer or log the failure. IsIPv4Host stands
 * apart and judges a text by its form, without any lookup.
 */
#include "common/ConnectionTable.h"
#include <cstddef>
#include <cstring>
#include <string>
#include <wx/regex.h>
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Socket.h"
#include "platform/Udp.h"

namespace VykCore {

// memcmp reads the key as one block of 4 + 4 + 2 + 2 = 12 bytes. Padding between the fields would
// bring indeterminate bytes into the order, so such a layout has to stop the build.
static_assert(offsetof(CConnectionTableEntry, foreignPort) + sizeof(uint16_t) == 12 && sizeof(CConnectionTableEntry) == 12,
              "the IPv4 key lies back to back");
static_assert(offsetof(CConnectionTableEntryV6, foreignPort) + sizeof(uint16_t) == 36,
              "the IPv6 key lies back to back");

namespace {
constexpr size_t kKeyV4 = 12;
constexpr size_t kKeyV6 = 36;

int Compare(const wxString& a, const wxString& b) { return a.compare(b); }
} // namespace

// The first field that differs decides, and equal owners give false both ways, as ordered
// containers require. A field left out here would make records that differ only in it count as
// duplicates.
bool CConnectionInfo::operator<(const CConnectionInfo& o) const
{
    if (created != o.created) return created < o.created;
    if (processId != o.processId) return processId < o.processId;
    const wxString CConnectionInfo::*texts[] = {&CConnectionInfo::groupId, &CConnectionInfo::group,
                                                &CConnectionInfo::path,    &CConnectionInfo::process,
                                                &CConnectionInfo::userId,  &CConnectionInfo::user};
    for (auto member : texts) {
        const int c = Compare(this->*member, o.*member);
        if (c != 0) return c < 0;
    }
    return false;
}

// The order is consistent but not numeric: on a little-endian machine port 256 (bytes 00 01) sorts
// before port 1 (bytes 01 00).
bool CConnectionTableEntry::operator<(const CConnectionTableEntry& o) const
{
    return std::memcmp(this, &o, kKeyV4) < 0;
}

bool CConnectionTableEntry::NameInfo(uint32_t addr, uint16_t port, wxString& out)
{
    wxString host, service;
    if (!NumericHostAndService(addr, port, host, service)) return false;
    out = wxString::Format("%s:%s", host, service).Lower();
    return true;
}

bool CConnectionTableEntry::LocalOrDestNameInfo(wxString& out) const { return NameInfo(localAddr, localPort, out); }
bool CConnectionTableEntry::ForeignOrSrcNameInfo(wxString& out) const { return NameInfo(foreignAddr, foreignPort, out); }

bool CConnectionTableEntryV6::operator<(const CConnectionTableEntryV6& o) const
{
    return std::memcmp(this, &o, kKeyV6) < 0;
}

// The address gets no brackets, so the port is what follows the last colon: ::1 with port 80
// becomes "::1:80".
bool CConnectionTableEntryV6::NameInfo(const VykPlatform::In6Address& addr, uint16_t port, wxString& out)
{
    wxString host, service;
    if (!NumericHostAndService(addr, port, host, service)) return false;
    out = wxString::Format("%s:%s", host, service).Lower();
    return true;
}

bool CConnectionTableEntryV6::LocalOrDestNameInfo(wxString& out) const { return NameInfo(localAddr, localPort, out); }
bool CConnectionTableEntryV6::ForeignOrSrcNameInfo(wxString& out) const { return NameInfo(foreignAddr, foreignPort, out); }

bool CConnectionTableEntryEx::operator<(const CConnectionTableEntryEx& o) const
{
    // The casts select the base key, and the length stops at its end: the strings in info hold
    // pointers and must go through their own operator<, not through memcmp.
    const int c = std::memcmp(static_cast<const CConnectionTableEntry*>(this), static_cast<const CConnectionTableEntry*>(&o), kKeyV4);
    if (c != 0) return c < 0;
    return info < o.info;
}

bool CConnectionTableEntryExV6::operator<(const CConnectionTableEntryExV6& o) const
{
    const int c = std::memcmp(static_cast<const CConnectionTableEntryV6*>(this), static_cast<const CConnectionTableEntryV6*>(&o), kKeyV6);
    if (c != 0) return c < 0;
    return info < o.info;
}

namespace {
// The texts of a lookup that succeeded; otherwise logs why.
bool NameInfoTexts(bool ok, const std::string& h, const std::string& s, int code, const std::string& error,
                   wxString& host, wxString& service)
{
    // On failure host and service keep the values they had.
    if (!ok) {
        VYK_LOG(wxLOG_Error, "Error on getnameinfo (error %#x: %s)", static_cast<unsigned>(code), wxString::FromUTF8(error.c_str()));
        return false;
    }
    host = wxString::FromAscii(h.c_str());
    service = wxString::FromAscii(s.c_str());
    return true;
}
} // namespace

bool NumericHostAndService(const sockaddr* address, unsigned int length, wxString& host, wxString& service)
{
    std::string h, s, error;
    int code = 0;
    const bool ok = VykPlatform::NumericNameInfo(address, length, h, s, code, error);
    return NameInfoTexts(ok, h, s, code, error, host, service);
}

bool NumericHostAndService(uint32_t address, uint16_t port, wxString& host, wxString& service)
{
    std::string h, s, error;
    int code = 0;
    const bool ok = VykPlatform::NumericHostV4(address, port, h, s, code, error);
    return NameInfoTexts(ok, h, s, code, error, host, service);
}

bool NumericHostAndService(const VykPlatform::In6Address& address, uint16_t port, wxString& host, wxString& service)
{
    std::string h, s, error;
    int code = 0;
    const bool ok = VykPlatform::NumericHostV6(address, port, h, s, code, error);
    return NameInfoTexts(ok, h, s, code, error, host, service);
}

bool IsIPv4Host(const wxString& host)
{
    static const wxString kPattern =
        "^([[:digit:]]{1,3})[.]([[:digit:]]{1,3})[.]([[:digit:]]{1,3})[.]([[:digit:]]{1,3})$";
    wxRegEx re(kPattern);
    if (!re.IsValid() || !re.Matches(host)) return false;
    for (size_t i = 1; i <= 4; ++i) {
        unsigned long v = 0;
        if (!re.GetMatch(host, i).ToULong(&v, 10) || v >= 256) return false;
    }
    return true;
}

} // namespace VykCore
