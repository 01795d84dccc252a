#pragma once
// WMI: namespaces of classes whose instances come from providers. The providers of
// "ROOT\CIMV2" read Linux facts (DMI, os-release, /proc, the event-log file, the account
// database's home folders); tests register fixture namespaces through the same interface.
// Values are typed as WMI types them: a CIM type per property and an automation-variant
// value (type tag plus data). Queries (WQL) are answered above this layer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// CIM types.
enum : uint16_t {
    kCimEmpty = 0,
    kCimSint16 = 2,
    kCimSint32 = 3,
    kCimReal32 = 4,
    kCimReal64 = 5,
    kCimString = 8,
    kCimBoolean = 11,
    kCimObject = 13,
    kCimSint8 = 16,
    kCimUint8 = 17,
    kCimUint16 = 18,
    kCimUint32 = 19,
    kCimSint64 = 20,
    kCimUint64 = 21,
    kCimDatetime = 101,
    kCimReference = 102,
    kCimChar16 = 103,
    kCimFlagArray = 0x2000,
};

// Automation-variant types.
enum : uint16_t {
    kVtEmpty = 0,
    kVtNull = 1,
    kVtI2 = 2,
    kVtI4 = 3,
    kVtR4 = 4,
    kVtR8 = 5,
    kVtCy = 6,
    kVtDate = 7,
    kVtBstr = 8,
    kVtError = 10,
    kVtBool = 11,
    kVtVariant = 12,
    kVtUnknown = 13,
    kVtI1 = 16,
    kVtUi1 = 17,
    kVtUi2 = 18,
    kVtUi4 = 19,
    kVtI8 = 20,
    kVtUi8 = 21,
    kVtInt = 22,
    kVtUint = 23,
    kVtArray = 0x2000,
};

// WMI status codes (HRESULTs).
enum : int32_t {
    kWbemSOk = 0,
    kWbemSFalse = 1,
    kWbemSTimedOut = 0x40004,
    kWbemSNoMoreData = 0x40005,
    kWbemEFailed = static_cast<int32_t>(0x80041001),
    kWbemENotFound = static_cast<int32_t>(0x80041002),
    kWbemEInvalidClass = static_cast<int32_t>(0x80041010),
    kWbemEInvalidNamespace = static_cast<int32_t>(0x8004100E),
    kWbemEInvalidQuery = static_cast<int32_t>(0x80041017),
    kWbemEInvalidQueryType = static_cast<int32_t>(0x80041018),
    kWbemETypeMismatch = static_cast<int32_t>(0x80041005),
};

struct WmiObject;

// One automation-variant value.
struct VYK_EXPORT WmiValue {
    uint16_t vt = kVtEmpty;
    int64_t integer = 0;      // the integer types, VT_BOOL (non-zero is true), VT_CY (raw), VT_ERROR
    double real = 0;          // VT_R4, VT_R8, VT_DATE (days since 1899-12-30, local time)
    std::string text;         // VT_BSTR, UTF-8
    // VT_ARRAY | element type: the elements (each tagged with the element type, or VT_VARIANT
    // elements tagged as themselves); dimensions holds the element count of each dimension.
    std::vector<WmiValue> elements;
    std::vector<uint32_t> dimensions;
    bool declaresElementType = true;   // the array's descriptor names its element type
    // VT_UNKNOWN: the embedded object; null for an interface that is no WMI object.
    std::shared_ptr<const WmiObject> object;

    static WmiValue Null();
    static WmiValue Text(const std::string& utf8);
    static WmiValue Long(int32_t v);            // VT_I4
    static WmiValue Of(uint16_t vt, int64_t v); // any integer type
    static WmiValue Real(double v);             // VT_R8
    static WmiValue Bool(bool v);
    static WmiValue Object(std::shared_ptr<const WmiObject> o);
    // A one-dimensional array of elements of type elementVt.
    static WmiValue Array(uint16_t elementVt, std::vector<WmiValue> elements);
    static WmiValue Bytes(const std::vector<uint8_t>& bytes);
    static WmiValue TextArray(const std::vector<std::string>& items);

    bool IsArray() const { return (vt & kVtArray) != 0; }
};

struct VYK_EXPORT WmiProperty {
    std::string name;
    uint16_t cimType = kCimEmpty;
    WmiValue value;
};

// One instance: its class, the classes it derives from (nearest first), its path and its
// non-system properties in enumeration order.
struct VYK_EXPORT WmiObject {
    std::string className;
    std::vector<std::string> superclasses;
    std::string path;   // "__Path"; empty when the object has none
    std::vector<WmiProperty> properties;

    void Add(const std::string& name, uint16_t cimType, WmiValue value);
    // The property of that name (compared ignoring ASCII case), null when absent.
    const WmiProperty* Find(const std::string& name) const;
    // Whether the class is className or derives from it (ignoring case).
    bool InheritsFrom(const std::string& name) const;
    // The object's MOF text ("instance of Class\n{\n\tName = value;\n};").
    std::string ObjectText() const;
};

// Objects of one class, handed out one at a time.
class VYK_EXPORT WmiEnumerator {
public:
    enum class Status { Object, Done, TimedOut, Failed };
    virtual ~WmiEnumerator();
    // The next object, waiting at most timeoutMs (0xFFFFFFFF: no limit). Failed sets hr.
    virtual Status Next(uint32_t timeoutMs, std::shared_ptr<const WmiObject>& out, int32_t& hr) = 0;
};

// The instances of one or more classes.
class VYK_EXPORT WmiProvider {
public:
    virtual ~WmiProvider();
    virtual std::vector<std::string> ClassNames() const = 0;
    // Every instance of the class (one of ClassNames); null with hr set when it cannot.
    virtual std::unique_ptr<WmiEnumerator> Enumerate(const std::string& className, int32_t& hr) = 0;
};

// The RSoP logging-mode provider of "root\rsop": a session is a namespace made for it.
struct VYK_EXPORT RsopSessionOutput {
    bool hasHResult = false;      // the output parameter "hResult" could be read
    WmiValue hResult;             // normally a VT_I4
    WmiValue extendedInfo;        // "ExtendedInfo", normally a VT_I4
    bool hasNameSpace = false;
    WmiValue nameSpace;           // normally a VT_BSTR
};
class VYK_EXPORT RsopLoggingModeProvider {
public:
    virtual ~RsopLoggingModeProvider();
    // The method call's own status (negative when the call failed); outputs as above.
    virtual int32_t CreateSession(int32_t flags, RsopSessionOutput& out) = 0;
    virtual void DeleteSession(const WmiValue& nameSpace) = 0;
};

// A namespace: providers by class name (compared ignoring case) and, for "root\rsop", the
// RSoP provider.
class VYK_EXPORT WmiNamespace {
public:
    void AddProvider(std::shared_ptr<WmiProvider> provider);
    std::shared_ptr<WmiProvider> ProviderOf(const std::string& className) const;
    void SetRsopProvider(std::shared_ptr<RsopLoggingModeProvider> provider);
    std::shared_ptr<RsopLoggingModeProvider> RsopProvider() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<WmiProvider>> m_providers;   // asked for their classes at each lookup
    std::shared_ptr<RsopLoggingModeProvider> m_rsop;
};

// The registry of namespaces (names compared ignoring case, "/" same as "\"). "ROOT\CIMV2"
// holds the Linux providers from the first lookup on, unless a namespace was registered
// under that name before. Registering an empty pointer removes the name.
VYK_EXPORT void RegisterWmiNamespace(const std::string& name, std::shared_ptr<WmiNamespace> ns);
VYK_EXPORT std::shared_ptr<WmiNamespace> FindWmiNamespace(const std::string& name);

// A provider of fixed objects (for fixtures): every object of a class, in the order added.
class VYK_EXPORT WmiFixedProvider : public WmiProvider {
public:
    void AddObject(WmiObject object);
    std::vector<std::string> ClassNames() const override;
    std::unique_ptr<WmiEnumerator> Enumerate(const std::string& className, int32_t& hr) override;

private:
    std::vector<std::shared_ptr<const WmiObject>> m_objects;
    std::vector<std::string> m_classes;
};

// Where the Linux providers read their facts (tests point them at fixture folders).
struct VYK_EXPORT WmiLinuxSources {
    std::string dmiFolder = "/sys/class/dmi/id";
    std::string osRelease = "/etc/os-release";
    std::string procStat = "/proc/stat";
    std::string rootFolder = "/";           // the install time is its birth time
    std::string machineId = "/etc/machine-id";
    std::string passwd = "/etc/passwd";     // home folders of the accounts
};
// A namespace with the Linux providers over those sources.
VYK_EXPORT std::shared_ptr<WmiNamespace> MakeLinuxCimv2(const WmiLinuxSources& sources = WmiLinuxSources());

// The DMTF date-time text of a UTC instant, in local time with its offset:
// "yyyymmddHHMMSS.mmmmmmsUUU".
VYK_EXPORT std::string WmiDateTimeOf(int64_t secondsSince1970, uint32_t microseconds = 0);

} // namespace VykPlatform
