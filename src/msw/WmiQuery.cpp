/*
 * Answers WQL queries with lists of named variants, one list per object path. QueryWMI calls
 * PlainQuery directly or, for RSoP, creates a session first, queries below the namespace it
 * returned and then deletes the session. PlainQuery finds the namespace, parses the query, asks
 * the provider of the class for objects one at a time and filters them here with the parsed query.
 * Selected properties go through CimToVariant, which decides by CIM type and leaves the remaining
 * cases to OleToVariant. The map holds raw pointers, so lists stored before a failure or time-out
 * also wait for FreeWmiResults.
 */
#include "msw/WmiQuery.h"
#include "common/Utf8Text.h"

#include <wx/buffer.h>
#include <wx/datetime.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "msw/Wql.h"
#include "platform/LocalTime.h"

namespace VykCore {

using namespace VykPlatform;

namespace {

// Raw bytes carried by a variant ("memory").
class wxVariantDataMemory : public wxVariantData {
public:
    explicit wxVariantDataMemory(const wxMemoryBuffer& buffer) : m_buffer(buffer) {}
    bool Eq(wxVariantData& data) const override
    {
        // The type name is compared first because the cast below is unchecked and valid only for
        // another "memory" value.
        if (data.GetType() != GetType()) return false;
        const wxMemoryBuffer& other = static_cast<wxVariantDataMemory&>(data).m_buffer;
        // Two empty buffers are equal without a call to memcmp, which must not be given a null
        // pointer even for zero bytes.
        return other.GetDataLen() == m_buffer.GetDataLen() &&
               (m_buffer.GetDataLen() == 0 || memcmp(other.GetData(), m_buffer.GetData(), m_buffer.GetDataLen()) == 0);
    }
    bool Write(wxString& str) const override
    {
        str = toHexString(m_buffer, true);
        return true;
    }
    wxString GetType() const override { return "memory"; }
    wxVariantData* Clone() const override { return new wxVariantDataMemory(m_buffer); }
    const wxMemoryBuffer& Buffer() const { return m_buffer; }

private:
    wxMemoryBuffer m_buffer;
};

// Reads n decimal digits from position at, so "20240131" with at 4 and n 2 gives 1. A text that is
// too short gives false with out 0; a non-digit gives false with the digits before it left in out,
// so callers must not use out after a failure.
bool Digits(const std::string& s, size_t at, size_t n, int& out)
{
    out = 0;
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The DMTF text yyyymmddHHMMSS.mmmmmmsUUU as a date-time; false when the first fourteen
// characters are no valid date and time.
bool DateTimeOfDmtf(const wxString& objectPath, const std::string& s, wxDateTime& out)
{
    int y, mo, d, h, mi, se;
    if (!Digits(s, 0, 4, y) || !Digits(s, 4, 2, mo) || !Digits(s, 6, 2, d) || !Digits(s, 8, 2, h) ||
        !Digits(s, 10, 2, mi) || !Digits(s, 12, 2, se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 || y < 1601) return false;
    // The day is checked against its month, leap years included: 29 February passes for 2024 and
    // fails for 2023. The framework's months count from 0, hence mo - 1.
    if (d > wxDateTime::GetNumberOfDays(static_cast<wxDateTime::Month>(mo - 1), y)) return false;
    // For event log objects the digits are taken as local wall-clock time; the fraction and the
    // offset in the text are ignored. A second of 60, let through above, is lowered to 59 here.
    if (objectPath.Contains("Win32_NTLogEvent")) {
        out = wxDateTime(static_cast<wxDateTime::wxDateTime_t>(d), static_cast<wxDateTime::Month>(mo - 1), y,
                         static_cast<wxDateTime::wxDateTime_t>(h), static_cast<wxDateTime::wxDateTime_t>(mi),
                         static_cast<wxDateTime::wxDateTime_t>(se > 59 ? 59 : se));
        return out.IsValid();
    }
    int micro = 0, offset = 0;
    // The fraction is optional: unless six digits follow the point at index 14 it counts as zero,
    // which also discards what Digits read before it failed.
    if (!Digits(s, 15, 6, micro)) micro = 0;
    const bool hasOffset = (s.size() > 21 && (s[21] == '+' || s[21] == '-')) && Digits(s, 22, 3, offset);
    if (hasOffset && s[21] == '-') offset = -offset;
    // Rounds microseconds to the nearest millisecond: 123500 gives 124. A fraction of 999500 gives
    // 1000, which carries into the next second when it is added to secs * 1000 below.
    const long long ms = (micro + 500) / 1000;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    long long secs;
    if (hasOffset) {
        // The instant the text denotes: its wall-clock time less its own offset.
        int64_t utc = -1;
        VykPlatform::UtcSecondsOf(tm, utc);
        // The offset is in minutes east of UTC. 12:00:00 with +060 is read as if it were UTC and
        // then moved back 3600 seconds, giving 11:00:00 UTC; with -300 it moves forward to
        // 17:00:00.
        secs = static_cast<long long>(utc) - static_cast<long long>(offset) * 60;
    } else {
        // A text without a usable offset is local time; -1 leaves open whether daylight saving
        // applies on that date.
        tm.tm_isdst = -1;
        int64_t local = -1;
        VykPlatform::LocalSecondsOf(tm, local);
        secs = static_cast<long long>(local);
    }
    out = wxDateTime(wxLongLong(secs * 1000 + ms));
    return out.IsValid();
}

// The framework's conversion of an automation value; false for the types it has none for.
bool OleToVariant(const WmiValue& v, wxVariant& out)
{
    // The name is saved up front because each assignment of a new variant to out replaces the name
    // along with the value.
    const wxString name = out.GetName();
    switch (v.vt) {
    case kVtEmpty:
    case kVtNull:
        out.MakeNull();
        return true;
    case kVtI1:
    case kVtI2:
    case kVtI4:
    case kVtInt:
    case kVtUi1:
    case kVtUi2:
    case kVtUi4:
    case kVtUint:
    case kVtError:
        out = wxVariant(static_cast<long>(v.integer), name);
        return true;
    case kVtI8:
        out = wxVariant(wxLongLong(v.integer), name);
        return true;
    case kVtUi8:
        out = wxVariant(wxULongLong(static_cast<unsigned long long>(v.integer)), name);
        return true;
    case kVtR4:
    case kVtR8:
        out = wxVariant(v.real, name);
        return true;
    case kVtCy:
        // Automation currency is an integer scaled by 10000, so 12345 becomes 1.2345.
        out = wxVariant(static_cast<double>(v.integer) / 10000.0, name);
        return true;
    case kVtDate: {
        // Infinities, NaN and huge day counts are turned away before the conversion to a 64-bit
        // integer, which is undefined for values that do not fit.
        if (!std::isfinite(v.real) || std::fabs(v.real) > 3.0e6) return false;
        // days since 1899-12-30 in local time
        const double secsD = (v.real - 25569.0) * 86400.0;
        std::tm tm{};
        if (!VykPlatform::UtcTimeOf(static_cast<int64_t>(std::floor(secsD)), tm)) return false;
        wxDateTime dt(static_cast<wxDateTime::wxDateTime_t>(tm.tm_mday), static_cast<wxDateTime::Month>(tm.tm_mon),
                      tm.tm_year + 1900, static_cast<wxDateTime::wxDateTime_t>(tm.tm_hour),
                      static_cast<wxDateTime::wxDateTime_t>(tm.tm_min), static_cast<wxDateTime::wxDateTime_t>(tm.tm_sec));
        if (!dt.IsValid()) return false;
        out = wxVariant(dt, name);
        return true;
    }
    case kVtBstr:
        out = wxVariant(TextFromUtf8(v.text), name);
        return true;
    case kVtBool:
        out = wxVariant(v.integer != 0, name);
        return true;
    default:
        return false;
    }
}

// A binary SID as its string form; false when the bytes are no valid SID.
bool SidText(const std::vector<uint8_t>& b, wxString& out)
{
    // Needs revision 1, at most 15 sub-authorities, and exactly the length the count in the second
    // byte calls for: 8 + 4 * 2 = 16 bytes for two. This check is what keeps the indexing below
    // within the bytes.
    if (b.size() < 8 || b[0] != 1 || b[1] > 15 || b.size() != 8u + 4u * b[1]) return false;
    unsigned long long authority = 0;
    // The authority is six bytes with the highest first, while each sub-authority below has its
    // lowest byte first. The bytes 01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00 give
    // S-1-5-32-544.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
    wxString s = wxString::Format("S-1-%llu", authority);
    for (unsigned i = 0; i < b[1]; ++i) {
        const size_t at = 8 + 4 * i;
        const unsigned long sub = static_cast<unsigned long>(b[at]) | (static_cast<unsigned long>(b[at + 1]) << 8) |
                                  (static_cast<unsigned long>(b[at + 2]) << 16) |
                                  (static_cast<unsigned long>(b[at + 3]) << 24);
        s += wxString::Format("-%lu", sub);
    }
    out = s;
    return true;
}

// Reads sixteen bytes without checking, so the caller must have tested the size. The bytes 00 to
// 0f in order give 03020100-0504-0706-0809-0a0b0c0d0e0f.
wxString GuidText(const std::vector<uint8_t>& b)
{
    // The in-memory layout of a GUID: the first three fields little-endian.
    return wxString::Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2], b[1], b[0],
                            b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Accepts only a one-dimensional array of unsigned bytes and leaves out untouched for anything
// else.
bool ByteArray(const WmiValue& v, std::vector<uint8_t>& out)
{
    if (v.vt != (kVtArray | kVtUi1) || v.dimensions.size() != 1) return false;
    out.clear();
    out.reserve(v.elements.size());
    for (const WmiValue& e : v.elements) out.push_back(static_cast<uint8_t>(e.integer));
    return true;
}

wxString EmbeddedObjectText(const wxString& propertyName, const WmiValue& value)
{
    if (!value.object) return "[WmiObject]";
    const WmiObject& o = *value.object;
    if (o.InheritsFrom("Uint8Array")) {
        const WmiProperty* p = o.Find("value");
        std::vector<uint8_t> bytes;
        // Only directory properties, named with the prefix "DS_", have their bytes decoded:
        // "DS_objectGUID" is tested as "objectguid" and "DS_objectSid" as "objectsid". Bytes that
        // fit neither form fall through to the object text below.
        if (p && ByteArray(p->value, bytes) && propertyName.StartsWith("DS_")) {
            const wxString rest = propertyName.Mid(3).Lower();
            if (rest.Contains("guid") && bytes.size() == 16) return GuidText(bytes);
            wxString sid;
            if (rest.EndsWith("sid") && SidText(bytes, sid)) return sid;
            // Binary security descriptors have no reader here: their MOF text is given.
        }
    }
    wxString text = TextFromUtf8(o.ObjectText());
    text.Trim(true).Trim(false);
    return text;
}

long Fail(wxString& error, const wxString& text, long hr)
{
    error = text;
    // Makes sure a failure is reported as one: a status that is not negative would read as success
    // to the caller, so kWbemEFailed takes its place.
    return hr < 0 ? hr : static_cast<long>(kWbemEFailed);
}

long PlainQuery(const wxString& nameSpace, const wxString& query, unsigned int timeout, bool includeNull,
                wxString& error, wxStringToWxVariantListPtrMap& results, bool& timedOut, unsigned int maxObjects)
{
    results.clear();
    timedOut = false;
    const std::shared_ptr<WmiNamespace> ns = FindWmiNamespace(nameSpace.utf8_string());
    if (!ns)
        return Fail(error, wxString::Format("Failed to connect to namespace %s", nameSpace), kWbemEInvalidNamespace);
    const wxString failed = wxString::Format("Query '%s' failed for namespace %s", query, nameSpace);

    CWqlQuery wql;
    std::string why;
    if (!wql.Parse(query.utf8_string(), why)) {
        VYK_LOG(wxLOG_Debug, "WQL: %s in '%s'", TextFromUtf8(why), query);
        return Fail(error, failed, kWbemEInvalidQuery);
    }
    // The provider is chosen by the class in the query, so the query has to be parsed before this
    // step.
    const std::shared_ptr<WmiProvider> provider = ns->ProviderOf(wql.ClassName());
    if (!provider) return Fail(error, failed, kWbemEInvalidClass);
    int32_t hr = kWbemEFailed;
    std::unique_ptr<WmiEnumerator> objects = provider->Enumerate(wql.ClassName(), hr);
    if (!objects) return Fail(error, failed, hr);

    long status = kWbemSFalse;
    unsigned int count = 0;
    for (;;) {
        std::shared_ptr<const WmiObject> o;
        // Reset for each object so that a failed Next which sets no code does not reuse the one
        // from an earlier round.
        hr = kWbemEFailed;
        const WmiEnumerator::Status next = objects->Next(timeout, o, hr);
        if (next == WmiEnumerator::Status::Failed) return Fail(error, failed, hr);
        if (next == WmiEnumerator::Status::TimedOut) {
            // A time-out is no failure: error is not set, and the objects stored so far stay in
            // results.
            timedOut = true;
            return kWbemSTimedOut;
        }
        if (next == WmiEnumerator::Status::Done || !o) return kWbemSFalse;
        // The provider is given only the class name, so the query's condition is applied here.
        // Testing it before the path means that the warning below appears only for objects the
        // query asked for.
        if (!wql.Matches(*o)) continue;
        if (o->path.empty()) {
            VYK_LOG(wxLOG_Warning, "Couldn't retrieve the __Path of a WMI object - skipping it");
            continue;
        }
        const wxString path = TextFromUtf8(o->path);
        // The unique_ptr owns the list until release() hands it to the map, so an exception during
        // the conversions does not leak it.
        std::unique_ptr<std::list<wxVariant>> list(new std::list<wxVariant>);
        for (const WmiProperty& p : o->properties) {
            if (!wql.Selects(p.name)) continue;
            wxVariant v;
            // A property that cannot be converted is left out, while the object keeps its place in
            // the results with the others.
            if (!CimToVariant(path, TextFromUtf8(p.name), p.cimType, p.value, v)) continue;
            if (!v.IsNull() || includeNull) list->push_back(v);
        }
        status = kWbemSNoMoreData;
        std::list<wxVariant>*& slot = results[path];
        delete slot; // an earlier object of the same path is replaced, its list freed
        slot = list.release();
        ++count;
        // The limit is tested after storing, so the object that reaches it is kept and Next is not
        // called again. With maxObjects 2, the second stored object ends the query.
        if (maxObjects != 0 && count >= maxObjects) {
            VYK_LOG(wxLOG_Warning, "QueryWMI - Clipped records for query: '%s' because the number of objects exceeded %d",
                    query, static_cast<int>(maxObjects));
            return status;
        }
    }
}

} // namespace

bool GetVariantMemory(const wxVariant& v, wxMemoryBuffer& out)
{
    // The type name has to match before the unchecked cast; a null variant is turned away first
    // because it carries no data.
    if (v.IsNull() || v.GetType() != "memory") return false;
    out = static_cast<wxVariantDataMemory*>(v.GetData())->Buffer();
    return true;
}

void FreeWmiResults(wxStringToWxVariantListPtrMap& results)
{
    for (auto& entry : results) delete entry.second;
    results.clear();
}

bool CimToVariant(const wxString& objectPath, const wxString& propertyName, uint16_t cimType, const WmiValue& value,
                  wxVariant& out)
{
    out = wxVariant();
    // The name is set before any conversion: OleToVariant takes it from out, and the paths that
    // return a null variant keep it.
    out.SetName(propertyName);

    // Both the declared type and the actual value must be arrays. An array property whose value is
    // null skips this block, matches no case of the switch below and becomes a null variant in
    // OleToVariant.
    if ((cimType & kCimFlagArray) && (value.vt & kVtArray)) {
        out = wxVariant(wxVariantList(), propertyName);
        if (!value.declaresElementType) return false;
        const uint16_t elementVt = static_cast<uint16_t>(value.vt & ~kVtArray);
        // Dimensions are flattened into one sequence, and the product is capped by the elements
        // present: 2 by 3 with only 4 elements gives 4.
        size_t count = 1;
        for (uint32_t d : value.dimensions) count *= d;
        if (count > value.elements.size()) count = value.elements.size();
        // An array without elements stays an empty "list", even one of bytes, so GetVariantMemory
        // returns false for it.
        if (count < 1) return true;
        if (elementVt == kVtUi1) {
            wxMemoryBuffer bytes(count);
            for (size_t i = 0; i < count; ++i) bytes.AppendByte(static_cast<char>(value.elements[i].integer));
            out = wxVariant(new wxVariantDataMemory(bytes), propertyName);
            return true;
        }
        for (size_t i = 0; i < count; ++i) {
            const WmiValue& e = value.elements[i];
            wxVariant item;
            switch (elementVt) {
            case kVtI1:
                // The inner cast restores the sign at the element's own width: a stored 255 gives
                // -1 here, as does 65535 for the 16-bit signed case.
                item = static_cast<long>(static_cast<int8_t>(e.integer));
                break;
            case kVtI2:
                item = static_cast<long>(static_cast<int16_t>(e.integer));
                break;
            case kVtUi2:
                item = static_cast<long>(static_cast<uint16_t>(e.integer));
                break;
            case kVtI4:
            case kVtError:
            case kVtUi4:
            case kVtInt:
            case kVtUint:
                item = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(e.integer)));
                break;
            case kVtR4:
            case kVtR8:
                item = e.real;
                break;
            case kVtCy:
                item = toString(static_cast<long long>(e.integer));
                break;
            case kVtDate: {
                // OleToVariant decides by the element's own vt, so a copy is marked as a date
                // first. A date it refuses becomes a null item, which keeps the later items at
                // their positions.
                WmiValue date = e;
                date.vt = kVtDate;
                if (!OleToVariant(date, item)) item = wxVariant();
                break;
            }
            case kVtBstr:
                item = TextFromUtf8(e.text);
                break;
            case kVtBool:
                item = e.integer != 0;
                break;
            case kVtVariant:
                // Each element is converted by its own content under the array's CIM type without
                // the array flag. One that fails makes the whole property fail.
                if (!CimToVariant(wxString(), propertyName, static_cast<uint16_t>(cimType & ~kCimFlagArray), e, item))
                    return false;
                break;
            default:
                VYK_LOG(wxLOG_Warning, "Unsupported SAFEARRAY data type %d", static_cast<int>(elementVt));
                return false;
            }
            out.Append(item);
        }
        return true;
    }

    switch (cimType) {
    case kCimEmpty:
        return true;
    case kCimSint8:
        out = wxVariant(static_cast<long>(static_cast<int8_t>(value.integer)), propertyName);
        return true;
    case kCimUint8:
        out = wxVariant(static_cast<long>(static_cast<uint8_t>(value.integer)), propertyName);
        return true;
    case kCimChar16:
        // Only the low 16 bits are kept, the width of a CIM char16.
        out = wxVariant(wxUniChar(static_cast<unsigned>(value.integer & 0xFFFF)), propertyName);
        return true;
    case kCimObject:
        // An object property with any other kind of value stays null and still counts as
        // converted.
        if (value.vt == kVtUnknown) out = wxVariant(EmbeddedObjectText(propertyName, value), propertyName);
        return true;
    case kCimDatetime:
        // The full form has 14 digits, a point, 6 digits, a sign and 3 digits, 25 characters in
        // all. A text of another length, or one that is no valid date, goes on to OleToVariant and
        // is kept as a string; an interval such as "00000008120000.000000:000" ends there because
        // its month is 00.
        if (value.vt == kVtBstr && value.text.size() == 25) {
            wxDateTime when;
            if (DateTimeOfDmtf(objectPath, value.text, when)) {
                out = wxVariant(when, propertyName);
                return true;
            }
        }
        break;
    default:
        break;
    }
    if (OleToVariant(value, out)) return true;
    VYK_LOG(wxLOG_Debug, "Unable to convert WMI property '%s' of CIM type %d and OLE type %d for object %s", propertyName,
            static_cast<int>(cimType), static_cast<int>(value.vt), objectPath);
    return false;
}

long QueryWMI(const wxString& nameSpace, const wxString& query, unsigned int timeout, bool rsop, bool includeNull,
              wxString& error, wxStringToWxVariantListPtrMap& results, bool& timedOut, unsigned int maxObjects)
{
    if (!rsop) return PlainQuery(nameSpace, query, timeout, includeNull, error, results, timedOut, maxObjects);

    results.clear();
    timedOut = false;
    const std::shared_ptr<WmiNamespace> rsopNs = FindWmiNamespace("root\\rsop");
    if (!rsopNs) return Fail(error, "Failed to connect to namespace root\\rsop", kWbemEInvalidNamespace);
    const std::shared_ptr<RsopLoggingModeProvider> provider = rsopNs->RsopProvider();
    if (!provider) return Fail(error, "Failed to get RsopLoggingModeProvider object", kWbemENotFound);

    RsopSessionOutput session;
    const int32_t hr = provider->CreateSession(5, session);
    if (hr < 0) return Fail(error, "RsopLoggingModeProvider::RsopCreateSession()", hr);
    if (!session.hasHResult) return Fail(error, "Get of hResult output from RsopCreateSession() failed", kWbemENotFound);
    // The call itself succeeding is not enough: the session's own result must also be a 32-bit
    // integer that is not negative before its namespace is used.
    if (session.hResult.vt != kVtI4 || static_cast<int32_t>(session.hResult.integer) < 0) {
        if (session.extendedInfo.vt == kVtI4)
            error = wxString::Format("RsopCreateSession() failed, ExtendedInfo is %#x",
                                     static_cast<unsigned>(session.extendedInfo.integer));
        else
            error = "RsopCreateSession() failed";
        // A result that is no status at all still reports the failure.
        return session.hResult.vt == kVtI4 ? static_cast<long>(static_cast<int32_t>(session.hResult.integer))
                                           : static_cast<long>(kWbemEFailed);
    }
    if (!session.hasNameSpace)
        return Fail(error, "Get of nameSpace output from RsopCreateSession() failed", kWbemENotFound);
    if (session.nameSpace.vt != kVtBstr) {
        VYK_LOG(wxLOG_Error, "The nameSpace output of RsopCreateSession() is not a string value");
        return 0;
    }
    // The caller's namespace is relative to the session: "computer" is appended after a backslash
    // to the namespace that was returned.
    const wxString sessionNs = TextFromUtf8(session.nameSpace.text) + "\\" + nameSpace;
    const long status = PlainQuery(sessionNs, query, timeout, includeNull, error, results, timedOut, maxObjects);
    // The session has to last until PlainQuery is done reading from its namespace. It is then
    // deleted whatever the status; the results hold converted values and do not depend on it.
    provider->DeleteSession(session.nameSpace);
    return status;
}

} // namespace VykCore
