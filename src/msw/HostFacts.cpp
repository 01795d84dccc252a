// Host facts read through WMI: BIOS UUID, manufacturer, install and boot times.
#include "msw/SysUtilWindows.h"
#include "msw/SysUtilWindowsPrivate.h"

#include <wx/arrstr.h>

#include <mutex>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "msw/WmiQuery.h"
#include "xml/XMLObject.h"

namespace VykCore {

namespace {

// Runs the query in "ROOT\CIMV2" and hands every property named `name` (ignoring case) of
// variant type `type` to `take`; a later match overwrites an earlier one.
template <class Take>
void ReadWmi(const char* query, const char* const* names, size_t count, const char* type, Take take)
{
    wxString error;
    wxStringToWxVariantListPtrMap results;
    bool timedOut = false;
    const long hr = QueryWMI("ROOT\\CIMV2", query, 5000, false, false, error, results, timedOut, 0);
    // A failure is only logged: the loop below still runs over whatever came back, and callers
    // notice a failure by `take` never being called.
    if (hr < 0) VYK_LOG(wxLOG_Error, "%s (error %#lx)", error, static_cast<unsigned long>(hr) & 0xFFFFFFFFul);
    for (auto& entry : results) {
        for (const wxVariant& v : *entry.second)
            for (size_t i = 0; i < count; ++i)
                if (v.GetName().IsSameAs(names[i], false) && v.GetType() == type) take(i, v);
    }
    // `v` refers into these lists, so they go only after the last `take`, which must copy what it
    // keeps.
    FreeWmiResults(results);
}

bool DoGetSystemInstallTime(wxDateTime& cached)
{
    static const char* const names[] = {"InstallDate"};
    bool found = false;
    ReadWmi("select __Path,InstallDate from Win32_OperatingSystem", names, 1, "datetime", [&](size_t, const wxVariant& v) {
        cached = v.GetDateTime();
        found = true;
    });
    return found;
}

} // namespace

// Reverses the bytes of a hex group: first the two bytes within each four-digit block, then, in an
// eight-digit group, the two blocks. "33221100" becomes "22330011" and then "00112233"; "5544"
// becomes "4455" and skips the last step.
void SwapUuidByteOrder(wxString& group)
{
    for (size_t i = 0; i + 4 <= group.length(); i += 4) {
        const wxString block = group.Mid(i, 4);
        group.replace(i, 4, block.Mid(2, 2) + block.Mid(0, 2));
    }
    if (group.length() >= 5) group = group.Mid(4) + group.Left(4);
}

bool GetBiosUuid(wxString& uuid)
{
    // The lambda's index is the position in this array, not in the select: 0 is UUID, 1 is
    // IdentifyingNumber.
    static const char* const names[] = {"UUID", "IdentifyingNumber"};
    wxString found[2];
    bool has[2] = {false, false};
    ReadWmi("select __Path,IdentifyingNumber,UUID from win32_ComputerSystemProduct", names, 2, "string",
            [&](size_t i, const wxVariant& v) {
                found[i] = v.GetString();
                has[i] = true;
            });
    if (!has[0]) return false;
    const wxString& raw = found[0];
    // A UUID that starts with "ec2" and equals the identifying number is returned as it is,
    // without the byte swap below.
    if (has[1] && raw.IsSameAs(found[1], false) && found[1].Lower().StartsWith("ec2")) {
        uuid = raw;
        return true;
    }
    wxArrayString pieces;
    Tokenize(pieces, raw, "-");
    // Here `uuid` receives the raw text although the result is false; when no UUID property was
    // found it stays untouched.
    if (pieces.size() != 5) {
        VYK_LOG(wxLOG_Error, "The uuid is not expected [%s].", raw);
        uuid = raw;
        return false;
    }
    wxString joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // SMBIOS keeps the first three fields little-endian, so only these are reversed:
        // 33221100-5544-7766-8899-AABBCCDDEEFF gives 00112233-4455-6677-8899-AABBCCDDEEFF.
        if (i < 3) SwapUuidByteOrder(pieces[i]);
        joined += pieces[i] + "-";
    }
    joined.RemoveLast();
    if (joined.length() < 2) {
        VYK_LOG(wxLOG_Error, "Unexpected uuid:[%s].", joined);
        uuid = raw;
        return false;
    }
    uuid = joined;
    return true;
}

bool GetSystemManufacturer(wxString& manufacturer)
{
    static const char* const names[] = {"Manufacturer"};
    bool found = false;
    ReadWmi("select __Path, Manufacturer from Win32_ComputerSystem", names, 1, "string", [&](size_t, const wxVariant& v) {
        manufacturer = v.GetString();
        found = true;
    });
    return found;
}

namespace {

// `when` is meaningful only while `have` is true; both are read and written under `lock`.
struct InstallTimeCache {
    std::recursive_mutex lock;
    wxDateTime when;
    bool have = false;
};

InstallTimeCache& TheInstallTimeCache()
{
    static InstallTimeCache* cache = new InstallTimeCache; // made on first use, never freed
    return *cache;
}

} // namespace

bool GetSystemInstallTime(wxDateTime& when)
{
    InstallTimeCache& c = TheInstallTimeCache();
    std::lock_guard<std::recursive_mutex> hold(c.lock);
    // The query runs under the lock, so simultaneous callers wait and share one result. A failure
    // is not kept: the next call asks WMI again.
    if (!c.have) c.have = DoGetSystemInstallTime(c.when);
    if (c.have) when = c.when;
    return c.have;
}

void ForgetSystemInstallTime()
{
    InstallTimeCache& c = TheInstallTimeCache();
    std::lock_guard<std::recursive_mutex> hold(c.lock);
    c.have = false;
    c.when = wxDateTime();
}

// Not cached, unlike the install time: each call runs the query, and `when` keeps its value if
// nothing matches.
bool GetLastBootTime(wxDateTime& when)
{
    static const char* const names[] = {"LastBootUpTime"};
    bool found = false;
    ReadWmi("select __Path,LastBootUpTime from Win32_OperatingSystem", names, 1, "datetime",
            [&](size_t, const wxVariant& v) {
                when = v.GetDateTime();
                found = true;
            });
    return found;
}

} // namespace VykCore
