/*
 * Checks QueryWMI from query text to typed variants, and CimToVariant, the conversion of a single
 * property, on its own. The fixture registers a namespace with two providers, one holding fixed
 * objects and one that ends its enumeration as a test tells it to, and Run sends queries there.
 * The results map holds lists that the caller must release with FreeWmiResults, so Run does so
 * before a query and TearDown at the end. Later tests register namespaces for RSoP sessions, which
 * are created and deleted around a query, and read back events just written to the event log.
 */
#include <gtest/gtest.h>

#include <wx/datetime.h>

#include <ctime>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "msw/WmiQuery.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

const char kNs[] = "ROOT\\VYKTEST";

// Builds an object with two set properties and a null Note, by which tests see whether nulls are
// left out or kept. Without a path, n also forms the key, as in Fix_Item.Id=3.
WmiObject Item(int n, const std::string& path = std::string())
{
    WmiObject o;
    o.className = "Fix_Item";
    o.path = path.empty() ? "\\\\HOST\\root\\vyktest:Fix_Item.Id=" + std::to_string(n) : path;
    o.Add("Id", kCimUint32, WmiValue::Long(n));
    o.Add("Name", kCimString, WmiValue::Text("item" + std::to_string(n)));
    o.Add("Note", kCimString, WmiValue::Null());
    return o;
}

// Objects handed out one by one, then an end of the given kind.
class ScriptedProvider : public WmiProvider {
public:
    std::vector<WmiObject> objects;
    // What Next reports once the objects are used up. endHr goes out with it and matters to the
    // tests only for Failed.
    WmiEnumerator::Status end = WmiEnumerator::Status::Done;
    int32_t endHr = kWbemEFailed;

    std::vector<std::string> ClassNames() const override { return {"Fix_Scripted"}; }
    // Any class name gives the same objects. The enumerator refers back to this provider, so the
    // provider must outlive it.
    std::unique_ptr<WmiEnumerator> Enumerate(const std::string&, int32_t&) override
    {
        return std::unique_ptr<WmiEnumerator>(new Enum(*this));
    }

private:
    struct Enum : WmiEnumerator {
        explicit Enum(const ScriptedProvider& p) : p(p) {}
        // Hands out a copy of the next object and ignores the time limit, so a time-out happens
        // only when end says so, with no real waiting.
        Status Next(uint32_t, std::shared_ptr<const WmiObject>& out, int32_t& hr) override
        {
            if (i < p.objects.size()) {
                out = std::make_shared<const WmiObject>(p.objects[i++]);
                return Status::Object;
            }
            hr = p.endHr;
            return p.end;
        }
        const ScriptedProvider& p;
        // Belongs to the enumerator, so each query starts again at the first object.
        size_t i = 0;
    };
};

class WmiQuery : public ::testing::Test {
protected:
    // Each test gets new providers and items 1 to 3, so what a test does to the scripted provider
    // does not reach the next one.
    void SetUp() override
    {
        fixed = std::make_shared<WmiFixedProvider>();
        for (int i = 1; i <= 3; ++i) fixed->AddObject(Item(i));
        scripted = std::make_shared<ScriptedProvider>();
        ns = std::make_shared<WmiNamespace>();
        ns->AddProvider(fixed);
        ns->AddProvider(scripted);
        RegisterWmiNamespace(kNs, ns);
    }
    void TearDown() override
    {
        FreeWmiResults(results);
        RegisterWmiNamespace(kNs, nullptr);
    }

    long Run(const wxString& query, unsigned maxObjects = 0, bool includeNull = false, unsigned timeout = 5000)
    {
        // Lists from an earlier call are freed here, so iterators and pointers into results must
        // not be kept across two calls.
        FreeWmiResults(results);
        return QueryWMI(kNs, query, timeout, false, includeNull, error, results, timedOut, maxObjects);
    }

    // The variant of a property of the one object of the answer.
    const wxVariant* Property(const wxString& name)
    {
        if (results.size() != 1) return nullptr;
        for (const wxVariant& v : *results.begin()->second)
            if (v.GetName() == name) return &v;
        return nullptr;
    }

    std::shared_ptr<WmiFixedProvider> fixed;
    std::shared_ptr<ScriptedProvider> scripted;
    std::shared_ptr<WmiNamespace> ns;
    wxStringToWxVariantListPtrMap results;
    // The start values of error and timedOut are chosen to show what a call does: a successful
    // query must leave error as it is and must set timedOut to false.
    wxString error = "unchanged";
    bool timedOut = true;
};

} // namespace

TEST_F(WmiQuery, ObjectsKeyedByPathWithTypedValues)
{
    // Reading to the end gives kWbemSFalse, which is a success code, not a failure.
    EXPECT_EQ(Run("select * from Fix_Item where Id >= 2"), kWbemSFalse);
    EXPECT_EQ(error, "unchanged");
    EXPECT_FALSE(timedOut);
    ASSERT_EQ(results.size(), 2u);
    const auto it = results.find("\\\\HOST\\root\\vyktest:Fix_Item.Id=3");
    ASSERT_NE(it, results.end());
    ASSERT_EQ(it->second->size(), 2u); // the null "Note" is left out
    EXPECT_EQ(it->second->front().GetName(), "Id");
    EXPECT_EQ(it->second->front().GetType(), "long");
    EXPECT_EQ(it->second->front().GetLong(), 3);
    EXPECT_EQ(it->second->back().GetType(), "string");
    EXPECT_EQ(it->second->back().GetString(), "item3");

    // The select list picks properties; null ones come as null variants with includeNull.
    EXPECT_EQ(Run("select Name, Note from Fix_Item where Id = 1", 0, true), kWbemSFalse);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.begin()->second->size(), 2u);
    EXPECT_EQ(results.begin()->second->front().GetName(), "Name");
    EXPECT_TRUE(results.begin()->second->back().IsNull());
    EXPECT_EQ(results.begin()->second->back().GetName(), "Note");
}

TEST_F(WmiQuery, FailuresAndEmptyAnswers)
{
    // The first row fails at connecting, the second at parsing and the third at finding the class.
    // Each leaves the map empty, and the error text names the namespace as it was passed.
    struct Case {
        const char* ns;
        const char* query;
        long hr;
        const char* error;
    } cases[] = {
        {"ROOT\\NOPE", "select * from Fix_Item", kWbemEInvalidNamespace, "Failed to connect to namespace ROOT\\NOPE"},
        {kNs, "select * frm Fix_Item", kWbemEInvalidQuery,
         "Query 'select * frm Fix_Item' failed for namespace ROOT\\VYKTEST"},
        {kNs, "select * from No_Class", kWbemEInvalidClass,
         "Query 'select * from No_Class' failed for namespace ROOT\\VYKTEST"},
    };
    for (const Case& c : cases) {
        wxString err = "unchanged";
        bool to = true;
        wxStringToWxVariantListPtrMap map;
        EXPECT_EQ(QueryWMI(c.ns, c.query, 5000, false, false, err, map, to, 0), c.hr) << c.query;
        EXPECT_EQ(err, c.error);
        EXPECT_TRUE(map.empty());
        EXPECT_FALSE(to);
    }
    // Namespace names ignore case and take "/" and a machine prefix.
    EXPECT_EQ(QueryWMI("\\\\.\\root/vyktest", "select * from fix_item where Id = 1", 5000, false, false, error, results,
                       timedOut, 0),
              kWbemSFalse);
    EXPECT_EQ(results.size(), 1u);

    EXPECT_EQ(Run("select * from Fix_Item where Id = 99"), kWbemSFalse);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(error, "unchanged");
}

TEST_F(WmiQuery, ClippingAtMaxObjects)
{
    // Reaching the limit is what counts: two matches with a limit of 2 are stored in full and
    // still warn and give kWbemSNoMoreData. A limit of 0 means none, so that query stores all
    // three items.
    struct Case {
        const char* query;
        unsigned max;
        size_t stored;
        bool warned;
    } cases[] = {
        {"select * from Fix_Item", 1, 1, true},
        {"select * from Fix_Item where Id < 3", 2, 2, true},
        {"select * from Fix_Item", 5, 3, false},
        {"select * from Fix_Item", 0, 3, false},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        const long hr = Run(c.query, c.max);
        EXPECT_GE(hr, 0);
        EXPECT_EQ(results.size(), c.stored) << c.query << " max " << c.max;
        const wxString warning = wxString::Format(
            "QueryWMI - Clipped records for query: '%s' because the number of objects exceeded %u", c.query, c.max);
        EXPECT_EQ(log.Has(warning), c.warned) << c.query << " max " << c.max;
        if (c.warned) {
            EXPECT_EQ(hr, kWbemSNoMoreData);
        } else {
            EXPECT_EQ(hr, kWbemSFalse);
        }
    }
}

TEST_F(WmiQuery, TimeOutsProviderFailuresPathlessAndRepeatedObjects)
{
    scripted->objects = {Item(1, "p1"), Item(2, "p2")};
    scripted->objects[0].className = scripted->objects[1].className = "Fix_Scripted";
    scripted->end = WmiEnumerator::Status::TimedOut;
    // The two objects read before the time-out stay in the results, and the time-out is reported
    // through timedOut and the return code while error is left alone.
    EXPECT_EQ(Run("select * from Fix_Scripted", 0, false, 10), kWbemSTimedOut);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(error, "unchanged");

    scripted->end = WmiEnumerator::Status::Failed;
    // The cast to a signed 32-bit number keeps the code negative where long has 64 bits; otherwise
    // 0x80041006 would be a large positive value and compare unequal.
    scripted->endHr = static_cast<int32_t>(0x80041006);
    EXPECT_EQ(Run("select * from Fix_Scripted"), static_cast<long>(static_cast<int32_t>(0x80041006)));
    EXPECT_EQ(error, "Query 'select * from Fix_Scripted' failed for namespace ROOT\\VYKTEST");
    EXPECT_EQ(results.size(), 2u);

    // An object without a path is skipped with a warning; a repeated path keeps the later list
    // (the earlier one is freed: the leak check of the sanitizer run watches it).
    scripted->end = WmiEnumerator::Status::Done;
    scripted->objects = {Item(1, "same"), Item(2, "same"), Item(3, "x")};
    for (WmiObject& o : scripted->objects) o.className = "Fix_Scripted";
    scripted->objects[2].path.clear();
    CLogCapture log;
    EXPECT_EQ(Run("select * from Fix_Scripted"), kWbemSFalse);
    ASSERT_EQ(results.size(), 1u);
    // Items 1 and 2 share the path "same", so the list with Id 2 is left; item 3 has lost its
    // path.
    EXPECT_EQ(results["same"]->front().GetLong(), 2);
    EXPECT_EQ(log.Count("Couldn't retrieve the __Path of a WMI object - skipping it"), 1u);
}

TEST(CimToVariant, Scalars)
{
    // The CIM type decides how a stored number is read: 0xFF becomes -1 as sint8 and 255 as uint8.
    // 64-bit integers stay decimal text; 18446744073709551615 would not fit a signed long. A plain
    // number where an object is expected gives a null variant, while an object value that points
    // to nothing gives "[WmiObject]".
    struct Case {
        uint16_t cim;
        WmiValue value;
        bool ok;
        const char* type;   // "" for a null variant
        const wchar_t* text;
    } cases[] = {
        {kCimEmpty, WmiValue::Long(1), true, "", L""},
        {kCimSint8, WmiValue::Of(kVtI2, 0xFF), true, "long", L"-1"},
        {kCimUint8, WmiValue::Of(kVtUi1, 0xFF), true, "long", L"255"},
        {kCimSint16, WmiValue::Of(kVtI2, -7), true, "long", L"-7"},
        {kCimUint32, WmiValue::Long(-1), true, "long", L"-1"},
        {kCimSint64, WmiValue::Text("-9223372036854775808"), true, "string", L"-9223372036854775808"},
        {kCimUint64, WmiValue::Text("18446744073709551615"), true, "string", L"18446744073709551615"},
        {kCimUint64, WmiValue::Null(), true, "", L""},
        {kCimReal64, WmiValue::Real(2.5), true, "double", L"2.5"},
        {kCimBoolean, WmiValue::Bool(true), true, "bool", L"1"},
        {kCimString, WmiValue::Text("caf\xc3\xa9"), true, "string", L"caf\u00e9"},
        {kCimChar16, WmiValue::Of(kVtI2, 0x20AC), true, "char", L"\u20ac"},
        {kCimObject, WmiValue::Null(), true, "", L""},
        {kCimObject, WmiValue::Long(3), true, "", L""},
        {kCimObject, WmiValue::Object(nullptr), true, "string", L"[WmiObject]"},
        {kCimDatetime, WmiValue::Text("not a date"), true, "string", L"not a date"},
        {kCimString, WmiValue::Of(kVtUnknown, 0), false, "", L""},
    };
    for (const Case& c : cases) {
        wxVariant v;
        EXPECT_EQ(CimToVariant("p", "Prop", c.cim, c.value, v), c.ok) << c.cim;
        // The name is set even when the conversion fails, so this check stands before the skip.
        EXPECT_EQ(v.GetName(), "Prop");
        if (!c.ok) continue;
        if (c.type[0] == 0) {
            EXPECT_TRUE(v.IsNull()) << c.cim;
        } else {
            EXPECT_EQ(v.GetType(), c.type) << c.cim;
            EXPECT_EQ(v.MakeString(), wxString(c.text)) << c.cim;
        }
    }
}

TEST(CimToVariant, Arrays)
{
    // uint8: one "memory" variant, upper-case hexadecimal text, equal to a copy
    wxVariant v;
    ASSERT_TRUE(CimToVariant("p", "Bytes", kCimUint8 | kCimFlagArray, WmiValue::Bytes({0x00, 0xAB, 0x7f}), v));
    EXPECT_EQ(v.GetType(), "memory");
    EXPECT_EQ(v.GetName(), "Bytes");
    EXPECT_EQ(v.MakeString(), "00AB7F");
    wxMemoryBuffer buf;
    ASSERT_TRUE(GetVariantMemory(v, buf));
    EXPECT_EQ(buf.GetDataLen(), 3u);
    wxVariant copy = v;
    EXPECT_TRUE(copy == v);

    // 4294967295 has all 32 bits set and comes out as the signed -1, in line with the scalar
    // uint32 case.
    std::vector<WmiValue> u32 = {WmiValue::Of(kVtUi4, 4294967295LL), WmiValue::Of(kVtUi4, 7)};
    ASSERT_TRUE(CimToVariant("p", "L", kCimUint32 | kCimFlagArray, WmiValue::Array(kVtUi4, u32), v));
    ASSERT_EQ(v.GetType(), "list");
    ASSERT_EQ(v.GetCount(), 2u);
    EXPECT_EQ(v[0].GetLong(), -1);
    EXPECT_EQ(v[1].GetLong(), 7);

    // The rows share kCimString as the CIM type, so it is the element's own type that picks the
    // conversion. 0x80 as a signed byte is 128 - 256 = -128, and 0x8000 as 16 bits is 32768 -
    // 65536 = -32768. The currency comes out as its raw integer, not as 12.3456, and the boolean 2
    // becomes 1.
    struct Case {
        uint16_t elementVt;
        WmiValue element;
        const char* type;
        const wchar_t* text;
    } cases[] = {
        {kVtI1, WmiValue::Of(kVtI1, 0x80), "long", L"-128"},
        {kVtI2, WmiValue::Of(kVtI2, 0x8000), "long", L"-32768"},
        {kVtUi2, WmiValue::Of(kVtUi2, 0xFFFF), "long", L"65535"},
        {kVtI4, WmiValue::Of(kVtI4, -5), "long", L"-5"},
        {kVtR4, WmiValue::Real(0.5), "double", L"0.5"},
        {kVtCy, WmiValue::Of(kVtCy, 123456), "string", L"123456"},
        {kVtBstr, WmiValue::Text("x"), "string", L"x"},
        {kVtBool, WmiValue::Of(kVtBool, 2), "bool", L"1"},
        {kVtVariant, WmiValue::Text("inner"), "string", L"inner"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(CimToVariant("p", "A", kCimString | kCimFlagArray, WmiValue::Array(c.elementVt, {c.element}), v))
            << c.elementVt;
        ASSERT_EQ(v.GetCount(), 1u);
        EXPECT_EQ(v[0].GetType(), c.type) << c.elementVt;
        EXPECT_EQ(v[0].MakeString(), wxString(c.text)) << c.elementVt;
    }

    // An empty array is an empty list; an array without its element type, an unsupported
    // element type or a VT_VARIANT element that cannot be converted makes the property fail.
    EXPECT_TRUE(CimToVariant("p", "E", kCimString | kCimFlagArray, WmiValue::Array(kVtBstr, {}), v));
    EXPECT_EQ(v.GetType(), "list");
    EXPECT_EQ(v.GetCount(), 0u);
    WmiValue untyped = WmiValue::TextArray({"a"});
    // Takes away the element type while the element stays, so the failure comes from the missing
    // type and not from the content.
    untyped.declaresElementType = false;
    EXPECT_FALSE(CimToVariant("p", "E", kCimString | kCimFlagArray, untyped, v));
    CLogCapture log;
    EXPECT_FALSE(CimToVariant("p", "E", kCimObject | kCimFlagArray, WmiValue::Array(kVtUnknown, {WmiValue::Object(nullptr)}), v));
    EXPECT_TRUE(log.Has("Unsupported SAFEARRAY data type 13"));
    EXPECT_FALSE(CimToVariant("p", "E", kCimString | kCimFlagArray,
                              WmiValue::Array(kVtVariant, {WmiValue::Of(kVtUnknown, 0)}), v));
    // Two dimensions: the product of their counts.
    WmiValue grid = WmiValue::Array(kVtI4, {WmiValue::Long(1), WmiValue::Long(2), WmiValue::Long(3), WmiValue::Long(4)});
    // 2 * 2 elements come out as one flat list of 4, with no nesting.
    grid.dimensions = {2, 2};
    ASSERT_TRUE(CimToVariant("p", "G", kCimSint32 | kCimFlagArray, grid, v));
    EXPECT_EQ(v.GetCount(), 4u);
}

TEST(CimToVariant, DateTimes)
{
    // 13:45:01 at 60 minutes ahead of UTC is 12:45:01 UTC; the digits after the point are
    // microseconds.
    const std::string text = "20240229134501.123600+060";
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 1;
    // timegm reads the fields as UTC, whatever the zone of the machine, so the offset is the only
    // correction needed. tm_mon counts from 0, which makes 1 February.
    const long long instant = static_cast<long long>(timegm(&tm)) - 60 * 60; // less its +60 minutes

    wxVariant v;
    // The object path takes part in the conversion: this one gives the exact instant with the
    // offset applied, the event-log path below does not.
    ASSERT_TRUE(CimToVariant("\\\\H\\root\\cimv2:Win32_OperatingSystem=@", "T", kCimDatetime, WmiValue::Text(text), v));
    ASSERT_EQ(v.GetType(), "datetime");
    EXPECT_EQ(v.GetDateTime().GetValue().GetValue(), instant * 1000 + 124); // (123600 + 500) / 1000 ms

    // In an event-log object: the local reading of the digits, whole seconds, no offset.
    ASSERT_TRUE(CimToVariant("\\\\H\\root\\cimv2:Win32_NTLogEvent.Logfile=\"Application\",RecordNumber=1", "T", kCimDatetime,
                             WmiValue::Text(text), v));
    // The getters below read in the local zone, so the digits come back as written in whatever
    // zone the test runs.
    const wxDateTime local = v.GetDateTime();
    EXPECT_EQ(local.GetYear(), 2024);
    EXPECT_EQ(local.GetMonth(), wxDateTime::Feb);
    EXPECT_EQ(local.GetDay(), 29);
    EXPECT_EQ(local.GetHour(), 13);
    EXPECT_EQ(local.GetMinute(), 45);
    EXPECT_EQ(local.GetSecond(), 1);
    EXPECT_EQ(local.GetMillisecond(), 0);

    // The text the Linux providers write reads back as the same instant.
    const std::string ours = WmiDateTimeOf(1700000000, 250000);
    // 14 digits for date and time, a point, 6 digits, a sign and 3 digits make 25.
    ASSERT_EQ(ours.size(), 25u);
    ASSERT_TRUE(CimToVariant("x", "T", kCimDatetime, WmiValue::Text(ours), v));
    EXPECT_EQ(v.GetDateTime().GetValue().GetValue(), 1700000000LL * 1000 + 250);

    // Not a date: 24 characters, a bad month, or 30 February: any other value's conversion.
    for (const char* bad : {"20240229134501.123600+06", "20241329134501.123600+060", "20230230134501.123600+060"}) {
        ASSERT_TRUE(CimToVariant("x", "T", kCimDatetime, WmiValue::Text(bad), v)) << bad;
        EXPECT_EQ(v.GetType(), "string") << bad;
    }
}

TEST(CimToVariant, EmbeddedObjects)
{
    // Builds an object derived from Uint8Array with its bytes in "value". Whether they are shown
    // as a GUID, a SID or MOF text depends on the property name and the bytes, as the rows below
    // show.
    auto bytesObject = [](std::vector<uint8_t> bytes) {
        auto o = std::make_shared<WmiObject>();
        o->className = "DS_Bytes";
        o->superclasses = {"Uint8Array"};
        o->Add("value", kCimUint8 | kCimFlagArray, WmiValue::Bytes(bytes));
        return o;
    };
    // The first three groups are stored with the low byte first: 33 22 11 00 reads 00112233, and
    // 55 44 reads 4455. The last eight bytes keep their order.
    const std::vector<uint8_t> guid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The second byte counts the four numbers at the end, each of four bytes with the low byte
    // first: e8 03 00 00 is 0x3E8 = 1000, the last part of the text.
    const std::vector<uint8_t> sid = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xe8, 3, 0, 0};
    auto plain = std::make_shared<WmiObject>();
    plain->className = "Fix_Inner";
    plain->Add("Name", kCimString, WmiValue::Text("in\"ner"));
    plain->Add("Count", kCimUint32, WmiValue::Long(2));
    // A null text means that no special reading applies and the object is written as MOF. Name and
    // contents both have to fit: the GUID bytes under "objectGUID" and three bytes under
    // "DS_objectGUID" fall back to MOF alike.
    struct Case {
        const char* property;
        std::shared_ptr<const WmiObject> object;
        const wchar_t* text;
    } cases[] = {
        {"DS_objectGUID", bytesObject(guid), L"00112233-4455-6677-8899-aabbccddeeff"},
        {"DS_objectSid", bytesObject(sid), L"S-1-5-21-1-2-1000"},
        {"DS_badSid", bytesObject({1, 4, 0}), nullptr},           // no valid SID: the MOF text
        {"objectGUID", bytesObject(guid), nullptr},               // no "DS_" prefix
        {"DS_objectGUID", bytesObject({1, 2, 3}), nullptr},       // not 16 bytes
        {"Inner", plain, L"instance of Fix_Inner\n{\n\tName = \"in\\\"ner\";\n\tCount = 2;\n};"},
    };
    for (const Case& c : cases) {
        wxVariant v;
        ASSERT_TRUE(CimToVariant("p", c.property, kCimObject, WmiValue::Object(c.object), v)) << c.property;
        ASSERT_EQ(v.GetType(), "string");
        if (c.text) {
            EXPECT_EQ(v.GetString(), wxString(c.text)) << c.property;
        } else {
            EXPECT_TRUE(v.GetString().StartsWith("instance of DS_Bytes")) << c.property << ": " << v.GetString();
        }
    }
}

namespace {

// A logging-mode provider whose sessions are namespaces of fixture objects.
class FixtureRsop : public RsopLoggingModeProvider {
public:
    // answer holds the outputs of the call and callStatus the result of the call itself, so a test
    // can let either one fail alone.
    RsopSessionOutput answer;
    int32_t callStatus = 0;
    std::vector<std::string> deleted;
    int32_t flags = 0;

    int32_t CreateSession(int32_t f, RsopSessionOutput& out) override
    {
        flags = f;
        out = answer;
        return callStatus;
    }
    // Only notes the name, so the number of entries is the number of deletions asked for.
    void DeleteSession(const WmiValue& nameSpace) override { deleted.push_back(nameSpace.text); }
};

} // namespace

TEST(QueryWmiRsop, QueriesInsideASessionAndDeletesIt)
{
    auto rsop = std::make_shared<FixtureRsop>();
    rsop->answer.hasHResult = true;
    rsop->answer.hResult = WmiValue::Long(0);
    rsop->answer.hasNameSpace = true;
    rsop->answer.nameSpace = WmiValue::Text("\\\\.\\Root\\Rsop\\NS1234");
    auto rsopNs = std::make_shared<WmiNamespace>();
    rsopNs->SetRsopProvider(rsop);
    RegisterWmiNamespace("root\\rsop", rsopNs);
    auto session = std::make_shared<WmiNamespace>();
    auto objects = std::make_shared<WmiFixedProvider>();
    WmiObject gpo;
    gpo.className = "RSOP_GPO";
    gpo.path = "RSOP_GPO.id=\"1\"";
    gpo.Add("name", kCimString, WmiValue::Text("Default Domain Policy"));
    objects->AddObject(gpo);
    session->AddProvider(objects);
    // This is the session's nameSpace, less the machine prefix, with "Computer" added, which is
    // where the query below must arrive.
    RegisterWmiNamespace("root\\rsop\\NS1234\\Computer", session);

    wxString error = "unchanged";
    wxStringToWxVariantListPtrMap results;
    bool timedOut = true;
    // In this mode the first argument is the part within the session, not a full namespace. The
    // call creates a session, queries the joined namespace and then deletes the session.
    EXPECT_EQ(QueryWMI("Computer", "select * from RSOP_GPO", 5000, true, false, error, results, timedOut, 0), kWbemSFalse);
    EXPECT_EQ(rsop->flags, 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.begin()->second->front().GetString(), "Default Domain Policy");
    ASSERT_EQ(rsop->deleted.size(), 1u);
    EXPECT_EQ(rsop->deleted[0], "\\\\.\\Root\\Rsop\\NS1234");
    FreeWmiResults(results);

    // A failing query deletes the session too.
    EXPECT_LT(QueryWMI("Computer", "select * from", 5000, true, false, error, results, timedOut, 0), 0);
    // The text names the joined namespace, not the "Computer" that was passed in.
    EXPECT_EQ(error, "Query 'select * from' failed for namespace \\\\.\\Root\\Rsop\\NS1234\\Computer");
    EXPECT_EQ(rsop->deleted.size(), 2u);

    // The session's own failures.
    struct Case {
        int32_t call;
        bool hasHResult;
        WmiValue hResult;
        WmiValue extended;
        bool hasNameSpace;
        WmiValue nameSpace;
        long hr;
        const char* error;
    } cases[] = {
        {static_cast<int32_t>(0x80041003), true, WmiValue::Long(0), WmiValue(), true, WmiValue::Text("x"),
         static_cast<int32_t>(0x80041003), "RsopLoggingModeProvider::RsopCreateSession()"},
        {0, false, WmiValue(), WmiValue(), true, WmiValue::Text("x"), kWbemENotFound,
         "Get of hResult output from RsopCreateSession() failed"},
        {0, true, WmiValue::Long(static_cast<int32_t>(0x80070005)), WmiValue::Long(5), true, WmiValue::Text("x"),
         static_cast<int32_t>(0x80070005), "RsopCreateSession() failed, ExtendedInfo is 0x5"},
        {0, true, WmiValue::Long(static_cast<int32_t>(0x80070005)), WmiValue::Null(), true, WmiValue::Text("x"),
         static_cast<int32_t>(0x80070005), "RsopCreateSession() failed"},
        {0, true, WmiValue::Text("0"), WmiValue::Null(), true, WmiValue::Text("x"), kWbemEFailed, "RsopCreateSession() failed"},
        {0, true, WmiValue::Long(0), WmiValue(), false, WmiValue(), kWbemENotFound,
         "Get of nameSpace output from RsopCreateSession() failed"},
        {0, true, WmiValue::Long(0), WmiValue(), true, WmiValue::Long(1), 0, "unchanged"},
    };
    for (const Case& c : cases) {
        rsop->callStatus = c.call;
        rsop->answer.hasHResult = c.hasHResult;
        rsop->answer.hResult = c.hResult;
        rsop->answer.extendedInfo = c.extended;
        rsop->answer.hasNameSpace = c.hasNameSpace;
        rsop->answer.nameSpace = c.nameSpace;
        error = "unchanged";
        CLogCapture log;
        EXPECT_EQ(QueryWMI("Computer", "select * from RSOP_GPO", 5000, true, false, error, results, timedOut, 0), c.hr)
            << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(results.empty());
        if (c.hr == 0) {
            EXPECT_TRUE(log.Has("The nameSpace output of RsopCreateSession() is not a string value"));
        }
    }
    // None of the rows calls DeleteSession, not even the last, whose nameSpace is no string.
    EXPECT_EQ(rsop->deleted.size(), 2u);

    RegisterWmiNamespace("root\\rsop\\NS1234\\Computer", nullptr);
    // The namespace stays registered without a provider, which gives kWbemENotFound; once the
    // namespace is gone as well, the failure comes earlier, at connecting.
    rsopNs->SetRsopProvider(nullptr);
    EXPECT_EQ(QueryWMI("Computer", "select * from RSOP_GPO", 5000, true, false, error, results, timedOut, 0), kWbemENotFound);
    EXPECT_EQ(error, "Failed to get RsopLoggingModeProvider object");
    RegisterWmiNamespace("root\\rsop", nullptr);
    EXPECT_EQ(QueryWMI("Computer", "select * from RSOP_GPO", 5000, true, false, error, results, timedOut, 0),
              kWbemEInvalidNamespace);
    EXPECT_EQ(error, "Failed to connect to namespace root\\rsop");
}

#include "platform/EventLog.h"
#include "platform/PlatformRoot.h"

class WmiEventLogQuery : public PlatformRootTest {};

TEST_F(WmiEventLogQuery, TheDiagnosticsQueryOfRecentEvents)
{
    // Both events are written now, so a bound one hour back finds two and one an hour ahead finds
    // none. They land in Application, so the System log has neither.
    ASSERT_TRUE(ReportEvent("vyktest", kEventLogInformation, 0, 1000, {"started"}));
    ASSERT_TRUE(ReportEvent("vyktest", kEventLogError, 0, 1001, {"failed"}));
    struct Case {
        const char* log;
        long long shiftSeconds;   // since = now + shift, in UTC
        size_t found;
    } cases[] = {{"Application", -3600, 2}, {"Application", 3600, 0}, {"System", -3600, 0}};
    for (const Case& c : cases) {
        const wxDateTime since = wxDateTime::Now() + wxTimeSpan::Seconds(c.shiftSeconds);
        // The bound is written in UTC with an offset of zero; local digits with that offset would
        // shift it by the zone's difference.
        const wxString query = wxString::Format("select * from Win32_NTLogEvent where Logfile = '%s' and TimeGenerated > '%s'",
                                                c.log, since.Format("%Y%m%d%H%M%S.000000-000", wxDateTime::UTC));
        wxString error;
        wxStringToWxVariantListPtrMap results;
        bool timedOut = false;
        EXPECT_GE(QueryWMI("root\\cimv2", query, 5000, false, false, error, results, timedOut, 5000), 0) << error;
        EXPECT_EQ(results.size(), c.found) << query;
        for (auto& e : results) {
            // Starts as false for each event, so a single event without a datetime TimeGenerated
            // is enough to fail.
            bool sawTime = false;
            for (const wxVariant& v : *e.second)
                if (v.GetName() == "TimeGenerated") sawTime = v.GetType() == "datetime";
            EXPECT_TRUE(sawTime);
        }
        // The map is local to the round, so its lists have to be freed before it goes.
        FreeWmiResults(results);
    }
}
