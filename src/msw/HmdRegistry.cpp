/*
 * Answers three queries with metadata records: the named values of a registry key, the subkey and
 * value names of a key, and the objects of a WQL query. The registry queries open the key, read
 * through it and turn typed values into text, with helpers that expand environment variables and
 * rebuild the byte image of a multi-string. The WQL query parses its options, runs QueryWMI, and
 * turns each property list it got into a record before freeing the result map. Missing values and
 * empty properties are left out instead of failing the query. The command version is set just
 * before a successful return.
 */
#include "msw/HmdRegistry.h"
#include "common/Utf8Text.h"

#include <wx/datetime.h>
#include <wx/variant.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "common/StringUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "msw/WmiQuery.h"
#include "platform/Env.h"
#include "platform/Registry.h"

namespace VykCore {

namespace {

using VykPlatform::RegValue;

const unsigned kDefaultWmiTimeoutMs = 5000;
const unsigned kMaxWmiTimeoutMs = 60000;

// Writes the low 16 bits, low byte first: 0x20AC becomes AC 20. Larger code points must be split
// by the caller.
void AppendUtf16(std::string& out, uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

// Unsigned decimal of a whole argument text.
bool ParseUnsigned(const wxString& text, unsigned long& value)
{
    const std::string s = text.utf8_string();
    // strtoull by itself would accept leading blanks and a sign, and would wrap "-1" to a huge
    // number; requiring a digit first rules that out.
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // The bound keeps the result to 32 bits whatever the size of unsigned long: 4294967295 passes,
    // 4294967296 fails. On failure value is unchanged.
    if (errno || !end || *end || v > 0xFFFFFFFFull) return false;
    value = static_cast<unsigned long>(v);
    return true;
}

// The text of a property value as the record carries it.
wxString VariantText(const wxVariant& v)
{
    // Binary content is tried first and written as hexadecimal; everything else uses the variant's
    // own text.
    wxMemoryBuffer bytes;
    if (GetVariantMemory(v, bytes)) return toHexString(bytes, true);
    return v.MakeString();
}

void AddWmiRecord(CHostMetaDatas& records, const wxString& path, const std::list<wxVariant>& props, bool integrity,
                  const wxString& suffix)
{
    std::unique_ptr<CHostMetaData> r(new CHostMetaData(L"wmi", path));
    for (const wxVariant& v : props) {
        const wxString name = v.GetName();
        if (v.IsNull()) continue;
        if (v.GetType() == "list") {
            if (v.GetCount() == 0) continue;
            // A list becomes one attribute, such as "[a;b]". An element with empty text keeps its
            // place between the semicolons, whereas an empty single value is dropped.
            wxString text = "[";
            for (size_t i = 0; i < v.GetCount(); ++i) {
                if (i) text += ";";
                text += VariantText(v[i]);
            }
            r->AppendAttribute(name, text + "]");
        } else if (integrity && v.GetType() == "datetime") {
            // With the integrity format a date gives two attributes: milliseconds since the epoch
            // under its own name, and the readable text under the name plus suffix. An invalid
            // date gives the second one alone.
            const wxDateTime when = v.GetDateTime();
            if (when.IsValid()) {
                // GetTicks() counts whole seconds, so the milliseconds are added separately: 12 s
                // and 345 ms give 12345. Widening before the multiplication avoids overflow where
                // time_t is 32 bits.
                const long long ms = static_cast<long long>(when.GetTicks()) * 1000 + when.GetMillisecond(wxDateTime::UTC);
                r->AppendAttribute(name, wxString::Format("%lld", ms));
            }
            r->AppendAttribute(name + suffix, v.MakeString());
        } else {
            const wxString text = VariantText(v);
            if (!text.empty()) r->AppendAttribute(name, text);
        }
    }
    records.AddChild(r.release());
}

} // namespace

wxString ExpandEnvironmentText(const wxString& text)
{
    wxString out;
    size_t i = 0;
    while (i < text.length()) {
        const size_t open = text.find('%', i);
        const size_t close = open == wxString::npos ? wxString::npos : text.find('%', open + 1);
        // With no "%" left, or one that is not closed, the rest is copied as it stands and the
        // scan ends.
        if (close == wxString::npos) {
            out += text.Mid(i);
            break;
        }
        out += text.Mid(i, open - i);
        const std::string name = text.Mid(open + 1, close - open - 1).utf8_string();
        std::string value;
        if (!name.empty() && VykPlatform::GetEnv(name.c_str(), value)) {
            // The scan goes on behind the closing "%", so a "%" inside the inserted value is not
            // expanded again.
            out += TextFromUtf8(value);
            i = close + 1;
        } else {
            // Not a variable: the first "%" stays and the second may open one.
            out += "%" + TextFromUtf8(name);
            // In "100%%PATH%" the empty name between the first two signs is no variable: "100%" is
            // written and the scan resumes at the second "%", which then opens PATH. The position
            // still moves forward, so the loop ends.
            i = close;
        }
    }
    return out;
}

std::string MultiStringImage(const std::vector<std::string>& strings)
{
    std::string out;
    for (const std::string& s : strings) {
        const wxString text = TextFromUtf8(s);
        for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
            const uint32_t c = static_cast<uint32_t>((*it).GetValue());
            // Characters beyond the 16-bit range take two units: U+1F600 leaves 0xF600 after the
            // subtraction, whose upper bits 0x3D and lower bits 0x200 give D83D DE00.
            if (c >= 0x10000) {
                AppendUtf16(out, 0xD800 + ((c - 0x10000) >> 10));
                AppendUtf16(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                AppendUtf16(out, c);
            }
        }
        AppendUtf16(out, 0);
    }
    // The list of the one string "a" gives 61 00 00 00 00 00; an empty list gives just 00 00.
    AppendUtf16(out, 0);
    return out;
}

bool GetHmdRegistryValue(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 2) {
        VYK_LOG(wxLOG_Error, "GetRegistryValue() - registry key and value name(s) must be supplied.");
        return false;
    }
    VykPlatform::RegistryKey key;
    if (!key.Open(argv[0].utf8_string())) return false;
    for (int i = 1; i < argc; ++i) {
        // "@" stands for the key's default value, which has an empty name; the record's path keeps
        // the "@".
        const std::string name = argv[i] == "@" ? std::string() : argv[i].utf8_string();
        RegValue v;
        // A value that cannot be read gives no record and does not fail the query, so a caller
        // must compare the records with the names it asked for.
        if (!key.GetValue(name, v)) continue;
        std::unique_ptr<CHostMetaData> r(new CHostMetaData(L"registryValue", argv[0] + "\\" + argv[i]));
        r->AppendAttribute(L"type", wxString::Format("%d", static_cast<int>(v.type)));
        switch (v.type) {
        case VykPlatform::kRegExpandSz:
            // The text is given both as stored and with its variables expanded in the environment
            // of this process.
            r->AppendAttribute(L"rawValue", TextFromUtf8(v.text));
            r->AppendAttribute(L"value", ExpandEnvironmentText(TextFromUtf8(v.text)));
            break;
        case VykPlatform::kRegSz:
            r->AppendAttribute(L"value", TextFromUtf8(v.text));
            break;
        case VykPlatform::kRegDword:
            // Shown as a signed number: 0xFFFFFFFF appears as -1. The step through int32_t makes
            // this hold where long has 64 bits too.
            r->AppendAttribute(L"value", wxString::Format("%ld", static_cast<long>(static_cast<int32_t>(v.number))));
            break;
        case VykPlatform::kRegMultiSz: {
            int n = 0;
            for (const std::string& s : v.strings) {
                // The numbered attributes, from "string1" on, stop at the first empty string, but
                // the hexadecimal image below covers the entire list.
                if (s.empty()) break;
                r->AppendAttribute(wxString::Format("string%d", ++n), TextFromUtf8(s));
            }
            r->AppendAttribute(L"value", toHexString(MultiStringImage(v.strings)));
            break;
        }
        case VykPlatform::kRegBinary:
            r->AppendAttribute(L"value", toHexString(v.bytes));
            break;
        // Other types leave a record with the type number alone.
        default:
            break;
        }
        result.GetHostMetaDatas().AddChild(r.release());
    }
    result.SetCommandVersion(1);
    return true;
}

bool GetHmdRegistryKey(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 1) {
        VYK_LOG(wxLOG_Error, "GetRegistryKey() - registry key must be supplied.");
        return false;
    }
    VykPlatform::RegistryKey key;
    if (!key.Open(argv[0].utf8_string())) return false;
    std::unique_ptr<CHostMetaData> r(new CHostMetaData(L"registryKey", argv[0]));
    std::vector<std::string> subkeys;
    std::vector<std::pair<std::string, RegValue>> values;
    wxString text;
    // Builds a quoted list such as "a","b"; text being empty tells that no comma is needed yet. If
    // the names cannot be listed, the attribute is left out and the query still succeeds.
    if (key.SubKeys(subkeys))
        for (const std::string& s : subkeys) text += (text.empty() ? "\"" : ",\"") + TextFromUtf8(s) + "\"";
    if (!text.empty()) r->AppendAttribute(L"subkeys", text);
    text.clear();
    if (key.Values(values))
        for (const auto& v : values)
            text += (text.empty() ? "\"" : ",\"") + (v.first.empty() ? wxString("@") : TextFromUtf8(v.first)) + "\"";
    if (!text.empty()) r->AppendAttribute(L"valuenames", text);
    result.GetHostMetaDatas().AddChild(r.release());
    result.SetCommandVersion(1);
    return true;
}

bool GetHmdWmiData(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 2) {
        VYK_LOG(wxLOG_Error, "CAgentApp::GetHmdWmiData() - invalid arguments");
        return false;
    }
    unsigned long timeout = kDefaultWmiTimeoutMs;
    unsigned long maxObjects = 0;
    bool rsop = false, integrity = false, requiresAll = false;
    wxString suffix = "Friendly";
    for (int i = 2; i < argc; ++i) {
        const wxString& a = argv[i];
        unsigned long n = 0;
        if (a.StartsWith("timeout=")) {
            // A malformed number is ignored, keeping the earlier timeout; well-formed ones are
            // brought into the range 1 to 60000.
            if (!ParseUnsigned(a.Mid(8), n)) continue;
            timeout = n;
            if (timeout == 0) {
                VYK_LOG(wxLOG_Warning, "WMI query timeout value (%lu) out of range; using 1 msec.", timeout);
                timeout = 1;
            } else if (timeout > kMaxWmiTimeoutMs) {
                VYK_LOG(wxLOG_Warning, "WMI query timeout value (%lu) out of range; using 60 sec.", timeout);
                timeout = kMaxWmiTimeoutMs;
            }
        } else if (a.StartsWith("provider=")) {
            // An unknown provider fails the whole query before anything is run, unlike unknown
            // options, which are ignored.
            if (a.Mid(9) != "RsopLoggingModeProvider") {
                VYK_LOG(wxLOG_Error, "Unknown WMI provider specified: %s", a);
                return false;
            }
            rsop = true;
        } else if (a.StartsWith("integrityFormat")) {
            integrity = true;
            // Index 15 is the character right after the option's name. "integrityFormat=Text" sets
            // the suffix to "Text", while "integrityFormat=" has a length of 16 and keeps
            // "Friendly".
            if (a.length() > 16 && a[15] == '=') suffix = a.Mid(16);
        } else if (a.StartsWith("maxObject=")) {
            if (ParseUnsigned(a.Mid(10), n)) maxObjects = n;
        } else if (a.StartsWith("requiresAllSucceed")) {
            requiresAll = true;
        }
    }
    wxString error;
    wxStringToWxVariantListPtrMap objects;
    bool timedOut = false;
    const long hr = QueryWMI(argv[0], argv[1], static_cast<unsigned>(timeout), rsop, false, error, objects, timedOut,
                             static_cast<unsigned>(maxObjects));
    if (timedOut)
        VYK_LOG(wxLOG_Warning, "Query '%s' timed out (%ums) for namespace '%s'", argv[1], static_cast<unsigned>(timeout),
                argv[0]);
    if (hr < 0) VYK_LOG(wxLOG_Error, "%s", DoSysErrString(static_cast<unsigned long>(static_cast<uint32_t>(hr)), L"%ls", error.wc_str()));
    // Without this option, a timeout or an error is just logged and the objects received so far
    // are still returned.
    if (requiresAll && (timedOut || hr < 0)) {
        // The map holds pointers to the property lists, so this early return must free them just
        // as the normal end does.
        FreeWmiResults(objects);
        return false;
    }
    unsigned long count = 0;
    for (wxStringToWxVariantListPtrMap::iterator it = objects.begin(); it != objects.end(); ++it) {
        // A limit of 0 means no limit here. An entry with a null list gives no record but still
        // counts.
        if (maxObjects && count >= maxObjects) break;
        if (it->second) AddWmiRecord(result.GetHostMetaDatas(), it->first, *it->second, integrity, suffix);
        if (maxObjects && ++count == maxObjects) {
            VYK_LOG(wxLOG_Warning, "Clipped records for query: '%s' because the number of records exceeded %d", argv[1],
                    static_cast<int>(maxObjects));
            break;
        }
    }
    FreeWmiResults(objects);
    result.SetCommandVersion(1);
    return true;
}

} // namespace VykCore
