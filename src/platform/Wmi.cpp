/*
 * Answers WMI-style lookups from Linux facts. A process-wide registry maps a namespace name to a
 * WmiNamespace, which finds the provider that lists a class; the provider's Enumerate then hands
 * out objects through a WmiEnumerator. Both providers here collect their objects in full before
 * the first Next, LinuxProvider from system files and calls, WmiFixedProvider from stored ones.
 * The registry and each namespace guard their state with a mutex of their own, while these
 * providers and their enumerator take no lock. Names of namespaces, classes and properties compare
 * without regard to case.
 */
#include "platform/Wmi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "platform/Accounts.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/System.h"
#include "platform/TaggedValue.h"

namespace VykPlatform {

namespace {

// The size check makes b[i] valid for each index of a. The casts to unsigned char are needed
// because tolower is undefined for negative values other than EOF, which bytes above 0x7F would
// give where char is signed.
bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Builds the key of the registry's map, so registering and finding must both go through it.
// "//HOST/ROOT/CIMV2/" turns into "\\host\root\cimv2" and then into "root\cimv2".
std::string NamespaceKey(const std::string& name)
{
    std::string k;
    k.reserve(name.size());
    for (char c : name) k += c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!k.empty() && k.back() == '\\') k.pop_back();
    // "\\.\root\x" and "\\HOST\root\x": the machine part names this computer
    if (k.compare(0, 2, "\\\\") == 0) {
        const size_t slash = k.find('\\', 2);
        // A machine name with nothing after it leaves an empty key.
        k = slash == std::string::npos ? std::string() : k.substr(slash + 1);
    }
    return k;
}

// Facts read from sysfs end in a newline, which would otherwise become part of the value. For a
// string of blanks b runs up to e and the result is empty.
std::string Trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Changes out only after a successful read, so a caller's earlier value survives a failure.
bool ReadFact(const std::string& path, std::string& out)
{
    std::string raw;
    if (!ReadWholeFile(path.c_str(), raw, 1 << 20, Links::Follow)) return false;
    out = Trimmed(raw);
    return true;
}

// Used for strings in MOF text and for key values in object paths, which share this quoting: a"b
// comes out as "a\"b" with the outer quotes included.
std::string MofQuoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string MofValue(const WmiValue& v, int depth);

// Chooses the form by the type tag with the array bit masked off. The floating types and dates
// take the number in real, the string type takes text, and tags without a case of their own fall
// to the decimal form of integer.
std::string MofScalar(const WmiValue& v, int depth)
{
    char buf[64];
    switch (v.vt & ~kVtArray) {
    case kVtBstr:
        return MofQuoted(v.text);
    case kVtBool:
        return v.integer ? "TRUE" : "FALSE";
    case kVtR4:
    case kVtR8:
    case kVtDate:
        // 17 significant digits are enough for a double to read back as the same value.
        std::snprintf(buf, sizeof buf, "%.17g", v.real);
        return buf;
    case kVtUnknown:
        return v.object && depth < 8 ? v.object->ObjectText() : "NULL";
    case kVtVariant:
        return MofValue(v, depth + 1);
    default:
        return std::to_string(v.integer);
    }
}

// Elements are formatted by their own tags, not by the array's element type. Two integers give {1,
// 2}, and an empty array gives {}.
std::string MofValue(const WmiValue& v, int depth)
{
    if (!v.IsArray()) return MofScalar(v, depth);
    std::string out = "{";
    for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ", ";
        out += MofScalar(v.elements[i], depth);
    }
    return out + "}";
}

// ----- fixed objects -----

class FixedEnumerator : public WmiEnumerator {
public:
    explicit FixedEnumerator(std::vector<std::shared_ptr<const WmiObject>> objects) : m_objects(std::move(objects)) {}
    // Ignores the timeout and hr, since the objects are already in memory: the answer is Object
    // until the list is used up and Done on each call after that. The position belongs to the
    // enumerator, so a new Enumerate starts again at the first object.
    Status Next(uint32_t, std::shared_ptr<const WmiObject>& out, int32_t&) override
    {
        if (m_next >= m_objects.size()) return Status::Done;
        out = m_objects[m_next++];
        return Status::Object;
    }

private:
    std::vector<std::shared_ptr<const WmiObject>> m_objects;
    size_t m_next = 0;
};

// ----- the Linux providers -----

std::string HostName()
{
    return LocalMachineName();
}

std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps a missing fact apart from an empty one: an unreadable file gives Null, which ObjectText
// leaves out, while a readable but blank file gives an empty text, which it prints as "".
WmiValue FactOrNull(const std::string& folder, const char* name)
{
    std::string v;
    if (!ReadFact(folder + "/" + name, v)) return WmiValue::Null();
    return WmiValue::Text(v);
}

// Takes keys with their leading separator. For host pc1, class Win32_ComputerSystem and keys
// .Name="PC1" the path is \\PC1\root\cimv2:Win32_ComputerSystem.Name="PC1".
std::string PathOf(const std::string& cls, const std::string& keys)
{
    return "\\\\" + Upper(HostName()) + "\\root\\cimv2:" + cls + keys;
}

// The kernel writes the SMBIOS UUID in its text order; the table (and WMI) keep the first
// three fields little-endian. Undo that for those three groups.
std::string SmbiosOrder(const std::string& uuid)
{
    std::string out = uuid;
    // Text that lacks the 8-4-4-4-12 layout is returned as it came, so the fixed offsets below
    // stay within the string.
    if (uuid.size() != 36 || uuid[8] != '-' || uuid[13] != '-' || uuid[18] != '-' || uuid[23] != '-') return out;
    // Swaps whole bytes, that is pairs of hex digits, from both ends of a group inwards:
    // 00112233-4455-6677 becomes 33221100-5544-7766. The last two groups keep their order.
    auto reverse = [&](size_t at, size_t len) {
        for (size_t i = 0; i < len / 2; i += 2) {
            const size_t j = at + len - 2 - i;
            std::swap(out[at + i], out[j]);
            std::swap(out[at + i + 1], out[j + 1]);
        }
    };
    reverse(0, 8);
    reverse(9, 4);
    reverse(14, 4);
    return out;
}

// Reads the boot instant, in seconds since 1970, from the "btime" line. seconds is set only when
// the result is true.
bool BootTime(const std::string& procStat, int64_t& seconds)
{
    std::string stat;
    if (!ReadWholeFile(procStat.c_str(), stat, 4 << 20, Links::Follow)) return false;
    // The newline in the pattern ties the match to the start of a line; the second test covers a
    // file that begins with the entry, where no newline precedes it.
    const size_t at = stat.find("\nbtime ");
    const char* p = at != std::string::npos ? stat.c_str() + at + 7 : (stat.compare(0, 6, "btime ") == 0 ? stat.c_str() + 6 : nullptr);
    if (!p) return false;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    // end == p means that no digits followed the name.
    if (end == p || v <= 0) return false;
    seconds = v;
    return true;
}

// Linux keeps no install date, so this estimates it from the birth time of the root folder. File
// systems that record no birth time fall through to the last change of the machine-id file, and
// with neither the caller reports Null.
bool InstallTime(const WmiLinuxSources& src, int64_t& seconds)
{
    FileStatus st;
    if (GetFileStatus(src.rootFolder, Links::Follow, st) && st.hasBirth && st.born.seconds > 0) {
        seconds = st.born.seconds;
        return true;
    }
    if (GetFileStatus(src.machineId, Links::Follow, st) && st.modified.seconds > 0) {
        seconds = st.modified.seconds;
        return true;
    }
    return false;
}

// Returns the value of the first line that sets the key, or an empty string when none does, so a
// missing key and an empty value look the same to the caller.
std::string OsReleaseValue(const std::string& text, const std::string& key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // The comparison starts at column 0 and includes the "=", so NAME matches neither
        // PRETTY_NAME= nor NAME_X=.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = line.substr(key.size() + 1);
        // Quotes are removed only as a matching pair; the size check keeps a lone quote character
        // from counting as both ends.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // Drops the backslash and keeps the character after it, so \" gives ". A backslash at
            // the very end has nothing to escape and stays.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string();
}

class LinuxProvider : public WmiProvider {
public:
    explicit LinuxProvider(const WmiLinuxSources& src) : m_src(src) {}

    std::vector<std::string> ClassNames() const override
    {
        // Must agree with the branches of Enumerate: a class missing here is not found through
        // WmiNamespace::ProviderOf, and one listed here without a branch there ends in
        // kWbemEInvalidClass.
        return {"Win32_ComputerSystemProduct", "Win32_ComputerSystem", "Win32_OperatingSystem", "Win32_UserProfile",
                "Win32_NTLogEvent"};
    }

    // Gathers the facts anew on each call and keeps none of them, so two enumerations may differ
    // while one enumerator shows a fixed snapshot. A known class without instances yields an empty
    // enumerator; null is kept for an unknown class.
    std::unique_ptr<WmiEnumerator> Enumerate(const std::string& cls, int32_t& hr) override
    {
        std::vector<std::shared_ptr<const WmiObject>> objects;
        if (SameIgnoringCase(cls, "Win32_ComputerSystemProduct"))
            objects.push_back(Product());
        else if (SameIgnoringCase(cls, "Win32_ComputerSystem"))
            objects.push_back(ComputerSystem());
        else if (SameIgnoringCase(cls, "Win32_OperatingSystem"))
            objects.push_back(OperatingSystem());
        else if (SameIgnoringCase(cls, "Win32_UserProfile"))
            UserProfiles(objects);
        else if (SameIgnoringCase(cls, "Win32_NTLogEvent"))
            LogEvents(objects);
        else {
            hr = kWbemEInvalidClass;
            return nullptr;
        }
        return std::unique_ptr<WmiEnumerator>(new FixedEnumerator(std::move(objects)));
    }

private:
    std::shared_ptr<const WmiObject> Product() const
    {
        auto o = std::make_shared<WmiObject>();
        o->className = "Win32_ComputerSystemProduct";
        o->superclasses = {"CIM_Product"};
        WmiValue uuid = FactOrNull(m_src.dmiFolder, "product_uuid");
        // Only a UUID that was read is reordered and put in upper case; a Null value stays as it
        // is.
        if (uuid.vt == kVtBstr) uuid.text = Upper(SmbiosOrder(uuid.text));
        const WmiValue serial = FactOrNull(m_src.dmiFolder, "product_serial");
        const WmiValue name = FactOrNull(m_src.dmiFolder, "product_name");
        o->Add("Caption", kCimString, WmiValue::Text("Computer System Product"));
        o->Add("IdentifyingNumber", kCimString, serial);
        o->Add("Name", kCimString, name);
        o->Add("UUID", kCimString, uuid);
        o->Add("Vendor", kCimString, FactOrNull(m_src.dmiFolder, "sys_vendor"));
        o->Add("Version", kCimString, FactOrNull(m_src.dmiFolder, "product_version"));
        // The text of a Null value is empty, so a fact that could not be read appears in the path
        // as a key with "".
        o->path = PathOf(o->className, ".IdentifyingNumber=" + MofQuoted(serial.text) + ",Name=" + MofQuoted(name.text) +
                                           ",UUID=" + MofQuoted(uuid.text));
        return o;
    }

    std::shared_ptr<const WmiObject> ComputerSystem() const
    {
        auto o = std::make_shared<WmiObject>();
        o->className = "Win32_ComputerSystem";
        o->superclasses = {"CIM_UnitaryComputerSystem", "CIM_ComputerSystem", "CIM_System"};
        const std::string host = Upper(HostName());
        o->Add("Manufacturer", kCimString, FactOrNull(m_src.dmiFolder, "sys_vendor"));
        o->Add("Model", kCimString, FactOrNull(m_src.dmiFolder, "product_name"));
        o->Add("Name", kCimString, WmiValue::Text(host));
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 when the count is unknown, which is reported as Null rather than as a
        // number.
        o->Add("NumberOfLogicalProcessors", kCimUint32, n > 0 ? WmiValue::Long(static_cast<int32_t>(n)) : WmiValue::Null());
        o->path = PathOf(o->className, ".Name=" + MofQuoted(host));
        return o;
    }

    std::shared_ptr<const WmiObject> OperatingSystem() const
    {
        auto o = std::make_shared<WmiObject>();
        o->className = "Win32_OperatingSystem";
        o->superclasses = {"CIM_OperatingSystem"};
        std::string release;
        ReadWholeFile(m_src.osRelease.c_str(), release, 1 << 16, Links::Follow);
        const std::string pretty = OsReleaseValue(release, "PRETTY_NAME");
        KernelInfo kernel;
        const bool hasKernel = GetKernelInfo(kernel);
        o->Add("Caption", kCimString, pretty.empty() ? WmiValue::Text("Linux") : WmiValue::Text(pretty));
        o->Add("CSName", kCimString, WmiValue::Text(Upper(HostName())));
        int64_t installed = 0, booted = 0;
        // The condition of ?: is evaluated first, so installed is set before WmiDateTimeOf reads
        // it. The same holds for booted below.
        o->Add("InstallDate", kCimDatetime,
               InstallTime(m_src, installed) ? WmiValue::Text(WmiDateTimeOf(installed)) : WmiValue::Null());
        o->Add("LastBootUpTime", kCimDatetime,
               BootTime(m_src.procStat, booted) ? WmiValue::Text(WmiDateTimeOf(booted)) : WmiValue::Null());
        const int64_t nowUs = WallClockMicros();
        // Splits microseconds into whole seconds and the rest: 1700000000123456 gives 1700000000
        // and 123456.
        o->Add("LocalDateTime", kCimDatetime,
               WmiValue::Text(WmiDateTimeOf(nowUs / 1000000, static_cast<uint32_t>(nowUs % 1000000))));
        o->Add("OSArchitecture", kCimString, hasKernel ? WmiValue::Text(kernel.machine) : WmiValue::Null());
        o->Add("Version", kCimString, hasKernel ? WmiValue::Text(kernel.release) : WmiValue::Null());
        // "=@" is the WMI path form for a class with a single instance, which has no key
        // properties.
        o->path = PathOf(o->className, "=@");
        return o;
    }

    // Adds one object per passwd line whose home folder exists. An unreadable file adds none,
    // which the caller sees as an empty enumeration and not as an error.
    void UserProfiles(std::vector<std::shared_ptr<const WmiObject>>& out) const
    {
        std::string passwd;
        if (!ReadWholeFile(m_src.passwd.c_str(), passwd, 16 << 20, Links::Follow)) return;
        size_t pos = 0;
        while (pos < passwd.size()) {
            size_t eol = passwd.find('\n', pos);
            if (eol == std::string::npos) eol = passwd.size();
            const std::string line = passwd.substr(pos, eol - pos);
            pos = eol + 1;
            std::vector<std::string> f;
            size_t a = 0;
            // Pushes the field after the last colon too, even when it is empty, so a line with six
            // colons gives the seven fields the check below asks for.
            for (;;) {
                const size_t c = line.find(':', a);
                f.push_back(line.substr(a, c == std::string::npos ? std::string::npos : c - a));
                if (c == std::string::npos) break;
                a = c + 1;
            }
            // Field 5 is the home folder and must be an absolute path; a relative one would be
            // looked up against the current folder of the process.
            if (f.size() < 7 || f[5].empty() || f[5][0] != '/') continue;
            char* end = nullptr;
            const unsigned long uid = std::strtoul(f[2].c_str(), &end, 10);
            // Skips the line unless the whole user id field was read as a number: an empty field
            // or text left after the digits fails.
            if (!end || *end || f[2].empty()) continue;
            FileStatus st;
            if (!GetFileStatus(f[5], Links::Follow, st) || !st.IsFolder()) continue;
            auto o = std::make_shared<WmiObject>();
            o->className = "Win32_UserProfile";
            // S-1-22-1 is the prefix Samba uses for Unix users without a mapped SID, so user 1000
            // becomes S-1-22-1-1000.
            const std::string sid = "S-1-22-1-" + std::to_string(uid);
            o->Add("LocalPath", kCimString, WmiValue::Text(f[5]));
            o->Add("SID", kCimString, WmiValue::Text(sid));
            // Marks ids 1 to 999, by custom the system accounts, as special. Root is left out, so
            // its profile counts as an ordinary one.
            o->Add("Special", kCimBoolean, WmiValue::Bool(uid != 0 && uid < 1000));
            o->path = PathOf(o->className, ".SID=" + MofQuoted(sid));
            out.push_back(o);
        }
    }

    // Turns the records of the event log into objects, in the order ReadEventLog returns them, all
    // under the log name "Application".
    void LogEvents(std::vector<std::shared_ptr<const WmiObject>>& out) const
    {
        const std::vector<EventLogRecord> records = ReadEventLog();
        const std::string host = Upper(HostName());
        uint32_t number = 0;
        for (const EventLogRecord& r : records) {
            // Numbers start at 1 and come from the position in the list, not from the record
            // itself. They must advance for each record, because the object path uses the number
            // as its key.
            ++number;
            auto o = std::make_shared<WmiObject>();
            o->className = "Win32_NTLogEvent";
            const char* type = r.type == kEventLogError ? "Error" : r.type == kEventLogWarning ? "Warning" : "Information";
            const int eventType = r.type == kEventLogError ? 1 : r.type == kEventLogWarning ? 2 : 3;
            o->Add("Category", kCimUint16, WmiValue::Long(r.category));
            o->Add("ComputerName", kCimString, WmiValue::Text(host));
            // The event code is the low 16 bits of the identifier: 0xC0000064 gives 100. The full
            // identifier goes into a VT_I4 below, where the same value shows as -1073741724.
            o->Add("EventCode", kCimUint16, WmiValue::Long(static_cast<int32_t>(r.eventId & 0xFFFF)));
            o->Add("EventIdentifier", kCimUint32, WmiValue::Long(static_cast<int32_t>(r.eventId)));
            o->Add("EventType", kCimUint8, WmiValue::Of(kVtUi1, eventType));
            o->Add("InsertionStrings", kCimString | kCimFlagArray,
                   r.strings.empty() ? WmiValue::Null() : WmiValue::TextArray(r.strings));
            o->Add("Logfile", kCimString, WmiValue::Text("Application"));
            o->Add("Message", kCimString, r.text.empty() ? WmiValue::Null() : WmiValue::Text(r.text));
            o->Add("RecordNumber", kCimUint32, WmiValue::Long(static_cast<int32_t>(number)));
            o->Add("SourceName", kCimString, WmiValue::Text(r.source));
            // 1500 ms gives 1 second and 500000 microseconds. The record's single time serves for
            // both TimeGenerated and TimeWritten.
            const int64_t secs = r.timeMs / 1000;
            const uint32_t us = static_cast<uint32_t>((r.timeMs % 1000) * 1000);
            o->Add("TimeGenerated", kCimDatetime, WmiValue::Text(WmiDateTimeOf(secs, us)));
            o->Add("TimeWritten", kCimDatetime, WmiValue::Text(WmiDateTimeOf(secs, us)));
            o->Add("Type", kCimString, WmiValue::Text(type));
            o->path = PathOf(o->className, ".Logfile=\"Application\",RecordNumber=" + std::to_string(number));
            out.push_back(o);
        }
    }

    WmiLinuxSources m_src;
};

// The mutex guards both other fields. linuxAdded says that the default for root\cimv2 has been
// settled, not that the entry is present.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WmiNamespace>> namespaces;
    bool linuxAdded = false;
};

Registry& TheRegistry()
{
    // Allocated and not deleted, so code that runs in static destructors at exit can still reach
    // it. The language makes the first initialization of a local static thread-safe.
    static Registry* r = new Registry; // lives as long as the process
    return *r;
}

} // namespace

// ----- values -----

WmiValue WmiValue::Null()
{
    // A default-made value is tagged kVtEmpty, so Null needs its own tag; ObjectText omits both.
    WmiValue v;
    v.vt = kVtNull;
    return v;
}

WmiValue WmiValue::Text(const std::string& utf8)
{
    return TaggedValue(&WmiValue::vt, kVtBstr, &WmiValue::text, utf8);
}

WmiValue WmiValue::Long(int32_t value)
{
    return Of(kVtI4, value);
}

WmiValue WmiValue::Of(uint16_t vt, int64_t value)
{
    return TaggedValue(&WmiValue::vt, vt, &WmiValue::integer, value);
}

WmiValue WmiValue::Real(double value)
{
    return TaggedValue(&WmiValue::vt, kVtR8, &WmiValue::real, value);
}

WmiValue WmiValue::Bool(bool value)
{
    // Automation's true is -1, all bits set. Readers should test for non-zero, as MofScalar does,
    // and not compare with 1.
    return Of(kVtBool, value ? -1 : 0);
}

WmiValue WmiValue::Object(std::shared_ptr<const WmiObject> o)
{
    return TaggedValue(&WmiValue::vt, kVtUnknown, &WmiValue::object, std::move(o));
}

// Does not check the elements against elementVt; the caller has to tag them to match.
WmiValue WmiValue::Array(uint16_t elementVt, std::vector<WmiValue> elements)
{
    WmiValue v;
    v.vt = static_cast<uint16_t>(kVtArray | elementVt);
    // The count must be taken before the elements are moved away in the next step.
    v.dimensions.push_back(static_cast<uint32_t>(elements.size()));
    v.elements = std::move(elements);
    return v;
}

WmiValue WmiValue::Bytes(const std::vector<uint8_t>& bytes)
{
    std::vector<WmiValue> e;
    e.reserve(bytes.size());
    for (uint8_t b : bytes) e.push_back(Of(kVtUi1, b));
    return Array(kVtUi1, std::move(e));
}

WmiValue WmiValue::TextArray(const std::vector<std::string>& items)
{
    std::vector<WmiValue> e;
    e.reserve(items.size());
    for (const std::string& s : items) e.push_back(Text(s));
    return Array(kVtBstr, std::move(e));
}

// ----- objects -----

void WmiObject::Add(const std::string& name, uint16_t cimType, WmiValue value)
{
    // Appends without looking for the name, so a repeated name is kept twice and Find returns the
    // earlier one.
    properties.push_back(WmiProperty{name, cimType, std::move(value)});
}

// The pointer leads into the properties vector, so a later Add may leave it dangling.
const WmiProperty* WmiObject::Find(const std::string& name) const
{
    for (const WmiProperty& p : properties)
        if (SameIgnoringCase(p.name, name)) return &p;
    return nullptr;
}

bool WmiObject::InheritsFrom(const std::string& name) const
{
    if (SameIgnoringCase(className, name)) return true;
    for (const std::string& s : superclasses)
        if (SameIgnoringCase(s, name)) return true;
    return false;
}

std::string WmiObject::ObjectText() const
{
    std::string out = "\ninstance of " + className + "\n{\n";
    for (const WmiProperty& p : properties) {
        // Properties without a value are left out altogether instead of being written as NULL.
        if (p.value.vt == kVtNull || p.value.vt == kVtEmpty) continue;
        out += "\t" + p.name + " = " + MofValue(p.value, 0) + ";\n";
    }
    return out + "};\n";
}

WmiEnumerator::~WmiEnumerator() = default;
WmiProvider::~WmiProvider() = default;
RsopLoggingModeProvider::~RsopLoggingModeProvider() = default;

// ----- namespaces -----

void WmiNamespace::AddProvider(std::shared_ptr<WmiProvider> provider)
{
    // Null pointers are kept out here because ProviderOf uses each entry without a check.
    if (!provider) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_providers.push_back(std::move(provider));
}

// The earliest added provider that lists the class wins. ClassNames runs with m_mutex held, so a
// provider must not call back into this namespace from it. The returned pointer shares ownership,
// which lets the caller enumerate after the lock is released.
std::shared_ptr<WmiProvider> WmiNamespace::ProviderOf(const std::string& className) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& p : m_providers)
        for (const std::string& cls : p->ClassNames())
            if (SameIgnoringCase(cls, className)) return p;
    return nullptr;
}

void WmiNamespace::SetRsopProvider(std::shared_ptr<RsopLoggingModeProvider> provider)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the earlier provider, and a null pointer clears it. Callers that already got the
    // old one from RsopProvider keep it alive.
    m_rsop = std::move(provider);
}

std::shared_ptr<RsopLoggingModeProvider> WmiNamespace::RsopProvider() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rsop;
}

void RegisterWmiNamespace(const std::string& name, std::shared_ptr<WmiNamespace> ns)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string key = NamespaceKey(name);
    // Set even when ns is null, so removing root\cimv2 before the first lookup keeps
    // FindWmiNamespace from adding the Linux default afterwards.
    if (key == "root\\cimv2") r.linuxAdded = true;
    if (ns)
        r.namespaces[key] = std::move(ns);
    else
        r.namespaces.erase(key);
}

std::shared_ptr<WmiNamespace> FindWmiNamespace(const std::string& name)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Happens at the first lookup of whatever name. It runs under the registry's lock, which is
    // not recursive, so MakeLinuxCimv2 must not register or look up namespaces itself; it only
    // builds the provider and reads no facts yet.
    if (!r.linuxAdded) {
        r.linuxAdded = true;
        r.namespaces["root\\cimv2"] = MakeLinuxCimv2();
    }
    const auto it = r.namespaces.find(NamespaceKey(name));
    // The result shares ownership, so a namespace stays usable for its holder after it was
    // replaced or removed.
    return it == r.namespaces.end() ? nullptr : it->second;
}

// Builds a separate namespace on each call and does not register it. The provider keeps its own
// copy of the sources, so changing them later has no effect on it.
std::shared_ptr<WmiNamespace> MakeLinuxCimv2(const WmiLinuxSources& sources)
{
    auto ns = std::make_shared<WmiNamespace>();
    ns->AddProvider(std::make_shared<LinuxProvider>(sources));
    return ns;
}

// ----- fixed provider -----

void WmiFixedProvider::AddObject(WmiObject object)
{
    // Keeps m_classes free of names that differ only in case; the first spelling is the one
    // reported. The class name has to be read before the object is moved into the list. No lock is
    // taken, so add the objects before other threads use the provider.
    bool known = false;
    for (const std::string& c : m_classes)
        if (SameIgnoringCase(c, object.className)) known = true;
    if (!known) m_classes.push_back(object.className);
    m_objects.push_back(std::make_shared<const WmiObject>(std::move(object)));
}

std::vector<std::string> WmiFixedProvider::ClassNames() const
{
    return m_classes;
}

std::unique_ptr<WmiEnumerator> WmiFixedProvider::Enumerate(const std::string& className, int32_t&)
{
    // Copies pointers, not objects, so an enumerator stays valid when more objects are added
    // later. An unknown class gives an empty enumerator and leaves hr untouched, unlike
    // LinuxProvider.
    std::vector<std::shared_ptr<const WmiObject>> objects;
    for (const auto& o : m_objects)
        if (SameIgnoringCase(o->className, className)) objects.push_back(o);
    return std::unique_ptr<WmiEnumerator>(new FixedEnumerator(std::move(objects)));
}

std::string WmiDateTimeOf(int64_t secondsSince1970, uint32_t microseconds)
{
    std::tm tm{};
    const time_t t = static_cast<time_t>(secondsSince1970);
    // Fails when the year does not fit into tm, and the caller then gets an empty string.
    if (!localtime_r(&t, &tm)) return std::string();
    // tm_gmtoff is in seconds east of UTC, the suffix in minutes: 19800 gives +330 and -18000
    // gives -300. The sign is printed on its own, hence the absolute value below.
    long offsetMin = tm.tm_gmtoff / 60;
    if (offsetMin > 999 || offsetMin < -999) offsetMin = 0;
    const int off = static_cast<int>(offsetMin < 0 ? -offsetMin : offsetMin);
    char buf[64];
    // Second 0 in a UTC zone gives 19700101000000.000000+000. The remainder keeps the fraction at
    // six digits.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06u%c%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds % 1000000u, offsetMin < 0 ? '-' : '+', off);
    return buf;
}

} // namespace VykPlatform
