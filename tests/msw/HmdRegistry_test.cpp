// Registry value and key records from a fixture holding every value type, and WMI-data
// records from a fixture namespace, with each option; a result's hash against Python's hashlib.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "hmd/HmdTestSupport.h"
#include "msw/HmdRegistry.h"
#include "platform/Registry.h"
#include "platform/Wmi.h"
#include "../platform/PlatformRoot.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

// Checks the registry and WMI queries against data the tests create themselves. HmdRegistry writes
// one key holding a value of each tested type plus four subkeys, and HmdWmiData registers a
// namespace of five products. Each test passes the query an argument list and compares the
// records, the command version and the log with fixed expectations. The hash test instead rebuilds
// the hashed byte sequence from the records and lets Python compute the digest. Both fixtures must
// be set up before any query, and they undo their process-wide settings in TearDown.
const char* const kKey = "HKLM\\SOFTWARE\\Vyk\\Fixture";

class HmdRegistry : public PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, before any key is created, and is torn down last.
        PlatformRootTest::SetUp();
        // Gives the expandable value a known result whatever the environment. The variable is
        // process-wide, so TearDown removes it.
        setenv("SystemRoot", "C:\\Windows", 1);
        RegistryKey k;
        ASSERT_TRUE(k.Open(kKey, RegOpen::Create));
        // The empty name is the key's default value, which the queries address and list as "@".
        ASSERT_TRUE(k.SetValue("", RegValue::Sz("the default")));
        ASSERT_TRUE(k.SetValue("Text", RegValue::Sz("Grüße")));
        // Holds one variable that is set and one that is not. The first is replaced and the second
        // stays as written, giving C:\Windows\System32;%NoSuchVariable%.
        ASSERT_TRUE(k.SetValue("Expand", RegValue::ExpandSz("%SystemRoot%\\System32;%NoSuchVariable%")));
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        ASSERT_TRUE(k.SetValue("Bytes", RegValue::Binary(std::string("\x00\x01\xAB\xFF", 4))));
        ASSERT_TRUE(k.SetValue("Minus", RegValue::Dword(0xFFFFFFFFu)));
        // The top bit alone, shown as a signed 32-bit number: 0x80000000 becomes -2147483648, as
        // 0xFFFFFFFF becomes -1.
        ASSERT_TRUE(k.SetValue("Big", RegValue::Dword(0x80000000u)));
        ASSERT_TRUE(k.SetValue("Seven", RegValue::Dword(7)));
        ASSERT_TRUE(k.SetValue("Multi", RegValue::MultiSz({"a", "b"})));
        // The empty string in the middle tests where the splitting into string1, string2 and so on
        // stops.
        ASSERT_TRUE(k.SetValue("Gap", RegValue::MultiSz({"x", "", "y"})));
        // A character beyond 16 bits, which takes two UTF-16 units in the stored data.
        ASSERT_TRUE(k.SetValue("Wide", RegValue::MultiSz({"\xF0\x9F\x98\x80"})));
        ASSERT_TRUE(k.SetValue("Quad", RegValue::Qword(5)));
        ASSERT_TRUE(k.SetValue("Nothing", RegValue::None("zz")));
        // One handle is opened on each subkey in turn, so the SetValue after the last Open writes
        // to OnlyDefault and the other three subkeys stay without values.
        RegistryKey sub;
        ASSERT_TRUE(sub.Open(std::string(kKey) + "\\a", RegOpen::Create));
        ASSERT_TRUE(sub.Open(std::string(kKey) + "\\b", RegOpen::Create));
        ASSERT_TRUE(sub.Open(std::string(kKey) + "\\Empty", RegOpen::Create));
        ASSERT_TRUE(sub.Open(std::string(kKey) + "\\OnlyDefault", RegOpen::Create));
        ASSERT_TRUE(sub.SetValue("", RegValue::Dword(1)));
    }
    void TearDown() override
    {
        unsetenv("SystemRoot");
        PlatformRootTest::TearDown();
    }
};

// The query's attributes of one record as "name=value" lines in list order.
std::string Attributes(const CHostMetaData* m)
{
    // Keeps a missing record apart from a record without attributes, which gives an empty string.
    if (!m) return "<none>";
    std::string out;
    const XMLObjectPtrList& list = m->GetAttributes().Children();
    for (XMLObjectPtrList::const_iterator it = list.begin(); it != list.end(); ++it) {
        const CHostMetaDataAttribute* a = static_cast<const CHostMetaDataAttribute*>(*it);
        // Each pair ends with a semicolon. The value is not escaped, so a semicolon inside it, as
        // in Expand, appears as it is.
        out += (a->GetName() + "=" + a->GetSingleValue() + ";").utf8_string();
    }
    return out;
}

} // namespace

TEST_F(HmdRegistry, ValueFormsOfEveryType)
{
    const std::vector<wxString> names = {"@", "Text", "Expand", "Bytes", "Minus", "Big", "Seven", "Multi", "Gap",
                                         "Wide", "Quad", "Nothing", "missing"};
    // The key goes first and the value names follow. One call asks for 13 names, of which 12
    // exist.
    std::vector<wxString> args = {kKey};
    args.insert(args.end(), names.begin(), names.end());
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdRegistryValue(r, int(args.size()), args.data()));
    EXPECT_EQ(1, r.GetCommandVersion());
    EXPECT_EQ(12u, r.GetHostMetaDatas().Count()) << "the missing value is skipped";
    // Attributes come sorted by name. Multi-strings show their UTF-16 little-endian bytes,
    // terminators included: "a" is 61:00 followed by 00:00, and a further 00:00 closes the list.
    // For Gap the numbered strings stop at the empty entry while value still holds "y". Wide
    // appears as the pair D83D DE00, low byte first. Quad and Nothing report their type and no
    // value.
    struct Case {
        const char* name;
        std::string attributes;
    } cases[] = {
        {"@", "type=1;value=the default;"},
        {"Text", "type=1;value=Grüße;"},
        {"Expand", "rawValue=%SystemRoot%\\System32;%NoSuchVariable%;type=2;value=C:\\Windows\\System32;%NoSuchVariable%;"},
        {"Bytes", "type=3;value=00:01:AB:FF;"},
        {"Minus", "type=4;value=-1;"},
        {"Big", "type=4;value=-2147483648;"},
        {"Seven", "type=4;value=7;"},
        {"Multi", "string1=a;string2=b;type=7;value=61:00:00:00:62:00:00:00:00:00;"},
        {"Gap", "string1=x;type=7;value=78:00:00:00:00:00:79:00:00:00:00:00;"},
        {"Wide", "string1=\xF0\x9F\x98\x80;type=7;value=3D:D8:00:DE:00:00:00:00;"},
        {"Quad", "type=11;"},
        {"Nothing", "type=0;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.attributes, Attributes(r.GetHostMetaDatas().Find("registryValue", wxString(kKey) + "\\" + c.name)))
            << c.name;
}

TEST_F(HmdRegistry, KeyNames)
{
    struct Case {
        std::string key;
        std::string attributes;
    } cases[] = {
        {kKey, "subkeys=\"a\",\"b\",\"Empty\",\"OnlyDefault\";valuenames=\"@\",\"Text\",\"Expand\",\"Bytes\",\"Minus\","
               "\"Big\",\"Seven\",\"Multi\",\"Gap\",\"Wide\",\"Quad\",\"Nothing\";"},
        {std::string(kKey) + "\\Empty", ""},
        {std::string(kKey) + "\\OnlyDefault", "valuenames=\"@\";"},
    };
    for (const Case& c : cases) {
        CHostMetaDataQueryResult r;
        const wxString arg = wxString::FromUTF8(c.key);
        ASSERT_TRUE(GetHmdRegistryKey(r, 1, &arg)) << c.key;
        EXPECT_EQ(1, r.GetCommandVersion());
        EXPECT_EQ(c.attributes, Attributes(r.GetHostMetaDatas().Find("registryKey", arg))) << c.key;
    }
}

TEST_F(HmdRegistry, RefusedInput)
{
    // Too few arguments are refused with a message. A key that is absent, malformed or in an
    // unknown hive is refused silently, which a null in logged stands for.
    struct Case {
        bool value;   // GetRegistryValue, else GetRegistryKey
        std::vector<wxString> args;
        const char* logged;
    } cases[] = {
        {true, {kKey}, "GetRegistryValue() - registry key and value name(s) must be supplied."},
        {true, {}, "GetRegistryValue() - registry key and value name(s) must be supplied."},
        {false, {}, "GetRegistryKey() - registry key must be supplied."},
        {true, {"HKLM\\SOFTWARE\\Vyk\\NoSuchKey", "x"}, nullptr},
        {false, {"HKLM\\SOFTWARE\\Vyk\\NoSuchKey"}, nullptr},
        {true, {"NOHIVE\\x", "x"}, nullptr},
        {false, {"HKLM\\bad\\\\path"}, nullptr},
        {false, {""}, nullptr},
    };
    for (const Case& c : cases) {
        CHostMetaDataQueryResult r;
        CLogCapture log;
        // With no arguments the query is given a null pointer and a count of 0.
        const wxString* argv = c.args.empty() ? nullptr : c.args.data();
        EXPECT_FALSE(c.value ? GetHmdRegistryValue(r, int(c.args.size()), argv) : GetHmdRegistryKey(r, int(c.args.size()), argv));
        EXPECT_EQ(0u, r.GetHostMetaDatas().Count());
        // Compares the total number of records, so an unexpected extra message fails the test too.
        EXPECT_EQ(c.logged ? 1u : 0u, log.records.size());
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged));
        }
    }
}

TEST_F(HmdRegistry, HashAgainstPython)
{
    const std::vector<wxString> args = {kKey, "Multi", "Text", "@", "Minus"};
    CHostMetaDataQueryResult r;
    // Goes through RunHostMetaDataQuery, unlike the other registry tests, because this test needs
    // the result's hash and algorithm name.
    ASSERT_TRUE(RunHostMetaDataQuery(GetHmdRegistryValue, r, int(args.size()), args.data()));
    // The composition: every record's type and identifier, then each attribute's name and values.
    std::string program = "import hashlib\nh = hashlib.sha1()\n";
    const CHostMetaDatas& list = r.GetHostMetaDatas();
    for (size_t i = 0; i < list.Count(); ++i) {
        const CHostMetaData* m = list.At(i);
        std::vector<std::string> parts = {m->GetType().utf8_string(), m->GetIdentifier().utf8_string()};
        const XMLObjectPtrList& attrs = m->GetAttributes().Children();
        for (XMLObjectPtrList::const_iterator it = attrs.begin(); it != attrs.end(); ++it) {
            const CHostMetaDataAttribute* a = static_cast<const CHostMetaDataAttribute*>(*it);
            parts.push_back(a->GetName().utf8_string());
            // An attribute may hold several values, and each one goes into the hash in order.
            for (const wxString& v : a->GetValue()) parts.push_back(v.utf8_string());
        }
        // Successive updates hash the same as one update over the joined bytes, so no separator
        // stands between the parts.
        for (const std::string& p : parts) {
            // Passing bytes as hex avoids quoting and encoding trouble in the generated program:
            // "ü" is sent as c3bc and a backslash as 5c.
            program += "h.update(bytes.fromhex('";
            // The unsigned type matters: a negative char would be widened and print as ffffffc3 in
            // place of c3, and the small buffer would cut that to "ff".
            for (unsigned char ch : p) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02x", ch);
                program += hex;
            }
            program += "'))\n";
        }
    }
    // Prints upper-case pairs joined by colons, the form GetHash returns, and no newline, since
    // the output is compared whole.
    program += "print(':'.join('%02X' % b for b in h.digest()), end='')\n";
    std::string expected;
    ASSERT_TRUE(HmdTest::RunPython(program, expected));
    EXPECT_EQ(expected, r.GetHash().utf8_string());
    EXPECT_EQ("SHA1", r.GetHashAlg().utf8_string());
}

namespace {

// Builds the n-th test object. Besides ordinary values it has an empty text, a null and an empty
// list, none of which may become an attribute.
WmiObject Product(int n)
{
    WmiObject o;
    o.className = "Fix_Product";
    o.path = "\\\\HOST\\root\\vykhmd:Fix_Product.Id=" + std::to_string(n);
    o.Add("Id", kCimUint32, WmiValue::Long(n));
    o.Add("Name", kCimString, WmiValue::Text("product" + std::to_string(n)));
    o.Add("Empty", kCimString, WmiValue::Text(""));
    o.Add("Nothing", kCimString, WmiValue::Null());
    // The second argument is the fraction in microseconds. For n = 2 the time is 1700000002.25 s,
    // which the query reports as 1700000002250 milliseconds.
    o.Add("InstallDate", kCimDatetime, WmiValue::Text(WmiDateTimeOf(1700000000 + n, 250000)));
    o.Add("Tags", kCimString | kCimFlagArray, WmiValue::TextArray({"x", "y"}));
    o.Add("None", kCimString | kCimFlagArray, WmiValue::TextArray({}));
    o.Add("Blob", kCimUint8 | kCimFlagArray, WmiValue::Bytes({0xDE, 0xAD}));
    return o;
}

class HmdWmiData : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fixed = std::make_shared<WmiFixedProvider>();
        for (int i = 1; i <= 5; ++i) fixed->AddObject(Product(i));
        auto ns = std::make_shared<WmiNamespace>();
        ns->AddProvider(fixed);
        // Registered last, when the provider already holds its five objects. The namespace is
        // found by this name, so the queries must pass the same text.
        RegisterWmiNamespace("root\\vykhmd", ns);
    }
    // Replaces the registration with null, so the products do not stay behind for later tests.
    void TearDown() override { RegisterWmiNamespace("root\\vykhmd", nullptr); }
};

} // namespace

TEST_F(HmdWmiData, PropertiesAsAttributes)
{
    const std::vector<wxString> args = {"root\\vykhmd", "select * from Fix_Product where Id = 1"};
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdWmiData(r, 2, args.data()));
    EXPECT_EQ(1, r.GetCommandVersion());
    ASSERT_EQ(1u, r.GetHostMetaDatas().Count());
    const CHostMetaData* m = r.GetHostMetaDatas().At(0);
    EXPECT_EQ("wmi", m->GetType());
    EXPECT_EQ("\\\\HOST\\root\\vykhmd:Fix_Product.Id=1", m->GetIdentifier());
    // "Blob=DEAD;" is ten characters long and sorts first. Byte arrays appear here as hex without
    // the colons that registry binary values have.
    EXPECT_EQ("Blob=DEAD;", Attributes(m).substr(0, 10));
    EXPECT_EQ("", m->GetAttribute("Empty"));
    // The text accessor returns an empty string for an absent attribute as well, so absence has to
    // be checked on the attribute list.
    EXPECT_EQ(nullptr, m->GetAttributes().GetAttribute("Empty")) << "an empty text gives no attribute";
    EXPECT_EQ(nullptr, m->GetAttributes().GetAttribute("Nothing"));
    EXPECT_EQ(nullptr, m->GetAttributes().GetAttribute("None")) << "an empty list gives no attribute";
    EXPECT_EQ("[x;y]", m->GetAttribute("Tags"));
    EXPECT_EQ("product1", m->GetAttribute("Name"));
    EXPECT_EQ("1", m->GetAttribute("Id"));
    // Without the integrityFormat option the date has no second, readable attribute.
    EXPECT_EQ(nullptr, m->GetAttributes().GetAttribute("InstallDateFriendly"));
    // Only checked for being present; the IntegrityFormat test compares the exact number.
    EXPECT_NE("", m->GetAttribute("InstallDate"));
}

TEST_F(HmdWmiData, Options)
{
    const wxString ns = "root\\vykhmd";
    const wxString all = "select * from Fix_Product";
    // Time-outs out of range are moved to the nearest limit and the query still answers. An
    // unparsable query or unknown namespace counts as an empty answer, unless requiresAllSucceed
    // turns it into a failure. An unknown provider or a missing query text fails in either case.
    struct Case {
        std::vector<wxString> args;
        bool answer;
        size_t records;
        std::vector<const char*> logged;
    } cases[] = {
        {{ns, all}, true, 5, {}},
        {{ns, all, "timeout=0"}, true, 5, {"WMI query timeout value (0) out of range; using 1 msec."}},
        {{ns, all, "timeout=90000"}, true, 5, {"WMI query timeout value (90000) out of range; using 60 sec."}},
        {{ns, all, "timeout=abc", "Timeout=0"}, true, 5, {}},
        {{ns, all, "maxObject=2"},
         true,
         2,
         {"Clipped records for query: 'select * from Fix_Product' because the number of records exceeded 2"}},
        {{ns, all, "maxObject=x"}, true, 5, {}},
        {{ns, all, "provider=Other"}, false, 0, {"Unknown WMI provider specified: provider=Other"}},
        {{ns, "select from where"}, true, 0, {}},
        {{ns, "select from where", "requiresAllSucceed"}, false, 0, {}},
        {{"root\\nosuchnamespace", all}, true, 0, {}},
        {{"root\\nosuchnamespace", all, "requiresAllSucceed"}, false, 0, {}},
        {{ns}, false, 0, {"CAgentApp::GetHmdWmiData() - invalid arguments"}},
    };
    for (const Case& c : cases) {
        // Names the failing case by its first option if it has one, then by its query, then by the
        // namespace.
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args.size() > 1 ? c.args[1] : c.args[0]);
        CHostMetaDataQueryResult r;
        CLogCapture log;
        EXPECT_EQ(c.answer, GetHmdWmiData(r, int(c.args.size()), c.args.data()));
        EXPECT_EQ(c.records, r.GetHostMetaDatas().Count());
        // The command version is set to 1 for an answered query and stays 0 when the query is
        // refused.
        EXPECT_EQ(c.answer ? 1 : 0, r.GetCommandVersion());
        // Requires the listed texts but does not reject others, so an empty list makes no
        // statement about the log.
        for (const char* text : c.logged) EXPECT_TRUE(log.Has(text)) << text;
    }
    // A query that does not parse is logged as an error, with or without the option.
    CHostMetaDataQueryResult r;
    CLogCapture log;
    const std::vector<wxString> bad = {ns, "select from where"};
    EXPECT_TRUE(GetHmdWmiData(r, 2, bad.data()));
    // Has to stop the test here, since back() on an empty list is undefined.
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(wxLOG_Error, log.records.back().level);
}

TEST_F(HmdWmiData, IntegrityFormat)
{
    // The text after the equals sign becomes the suffix of the additional attribute's name. A bare
    // option and an empty text both fall back to "Friendly", giving InstallDateFriendly.
    struct Case {
        const char* option;
        const char* suffix;
    } cases[] = {{"integrityFormat", "Friendly"}, {"integrityFormat=", "Friendly"}, {"integrityFormat=Text", "Text"}};
    for (const Case& c : cases) {
        const std::vector<wxString> args = {"root\\vykhmd", "select * from Fix_Product where Id = 2", c.option};
        CHostMetaDataQueryResult r;
        ASSERT_TRUE(GetHmdWmiData(r, 3, args.data())) << c.option;
        ASSERT_EQ(1u, r.GetHostMetaDatas().Count());
        const CHostMetaData* m = r.GetHostMetaDatas().At(0);
        // The option adds an attribute and leaves the original InstallDate number as it was.
        EXPECT_EQ("1700000002250", m->GetAttribute("InstallDate")) << c.option;
        EXPECT_NE("", m->GetAttribute(wxString("InstallDate") + c.suffix)) << c.option;
    }
}
