// The configuration and inventory records: each family parsed from a document with every
// attribute and read back through its accessors, the defaults of a new record and of
// missing attributes, hostile texts, and the lists.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "RecordTestSupport.h"
#include "XmlTestRecords.h"
#include "xml/AgentEvent.h"
#include "xml/ConfigRecords.h"
#include "xml/Feature.h"
#include "xml/IdObject.h"
#include "xml/Interface.h"
#include "xml/VmwareOvfEnv.h"

using namespace RecordTest;
using XmlTest::LogText;
using XmlTest::Logged;

namespace {

// Checks record classes mainly through tables of Field rows: CheckRecord builds documents from the
// rows, parses them, and compares the getters, the null and parsed flags, copies and rewritten
// text with what the rows promise. The Text overloads turn each getter's result into a string, so
// that values of different types fit one table. CheckListCopies does similar work for lists. The
// other tests cover what a table can't express, such as nested lists, MAC bytes, masked passwords
// and copies that must not share children. Trace masks and log captures are scoped objects, set up
// before the step they watch.
std::string Text(bool v) { return v ? "true" : "false"; }
std::string Text(const wxString& v) { return U8(v); }
// Takes integers and enums alike, so an enum getter compares with its number in the table. For
// bool and wxString the plain overloads win over this template, which is why true gives "true" and
// not "1".
template <class T> std::string Text(T v) { return std::to_string(static_cast<long long>(v)); }

// One attribute of a record R: its name in the document and in the attribute table,
// a value as written in the document and as the getter gives it, the default, and
// whether it is a text (which then also gets the hostile values).
template <class R> struct Field {
    // Written with its prefix, as in "ve:mac". The prefix must be one that the shape's namespace
    // declarations define.
    const char* xmlName;
    // The key in the record's attribute table. For a namespaced attribute it is the namespace URI,
    // a space and the local name, not the prefixed form.
    std::wstring attr;
    // Pasted between single quotes without escaping, so it must already be valid attribute text:
    // the password row writes "p&amp;ss" here and expects "p&ss" as its value.
    const char* xmlValue;
    std::string value;
    // What the getter gives for a new record, and again after a parse that lacks the attribute.
    std::string def;
    // Text rows need an empty default, because the rejected hostile documents expect an empty
    // string from the getter.
    bool isText;
    std::string (*get)(const R&);
    // True only when the last parse supplied the attribute. Setting a value through a setter does
    // not count.
    bool (*has)(const R&);
    wxString (*name)(const R&);
};

// Pastes Stem onto Get, Has and Attr, so it must be spelled as in the accessors: DHCP leads to
// GetDHCP, HasDHCP and AttrDHCP. The lambdas capture nothing, which lets them convert to the plain
// function pointers in Field.
#define FIELD(R, xmlName, attr, Stem, xmlValue, value, def, isText)                                      \
    Field<R>{xmlName, attr, xmlValue, value, def, isText, [](const R& r) { return Text(r.Get##Stem()); }, \
             [](const R& r) { return r.Has##Stem(); }, [](const R& r) { return r.Attr##Stem(); }}

// How a record's element is written: open "<" + element + extra, then the attributes.
struct Shape {
    std::string element;
    std::string extra;          // namespace declarations
    // A null separator means parsing without namespaces. It also decides whether CheckRecord
    // writes the record out and reads it back, which it does only when this is null.
    const char* separator;      // FromXML's namespace separator
};

std::string Doc(const Shape& s, const std::string& attrs)
{
    return "<" + s.element + s.extra + " " + attrs + "/>";
}

// Serves both a new record and one parsed again without attributes, since both must look the same
// from outside: default values and nothing marked as parsed.
template <class R> void CheckDefaults(const R& r, const std::vector<Field<R>>& fields, const std::string& what)
{
    for (const Field<R>& f : fields) {
        EXPECT_EQ(f.def, f.get(r)) << what << " " << f.xmlName;
        EXPECT_FALSE(f.has(r)) << what << " " << f.xmlName;
    }
}

// Runs through a new record, a full document, single attributes and hostile texts, with a new
// record for each step so that no state carries over. A failed ASSERT leaves only this function;
// the calling test goes on with its next statement.
template <class R> void CheckRecord(const Shape& shape, const std::vector<Field<R>>& fields)
{
    {   // A new record: every attribute at its default, null, not parsed; names as declared.
        R r;
        CheckDefaults(r, fields, "new");
        for (const Field<R>& f : fields) {
            EXPECT_EQ(wxString(f.attr.c_str()), f.name(r)) << f.xmlName;
            EXPECT_TRUE(IsNull(r, f.attr.c_str())) << f.xmlName;
            const XMLAttribute& a = r.GetAttributes().find(wxString(f.attr.c_str()))->second;
            EXPECT_TRUE(a.Has(XMLAttribute::HasDefault)) << f.xmlName;
            // Compares both ways: "id" must be the primary key, and an attribute of another name
            // that carries the flag fails too.
            EXPECT_EQ(f.attr == L"id", a.Has(XMLAttribute::PrimaryKey)) << f.xmlName;
        }
        // Forces the table to be complete. An attribute added to a record class without a Field
        // row here makes the counts differ.
        EXPECT_EQ(fields.size(), r.GetAttributes().size());
        EXPECT_TRUE(r.IsStrict());
    }
    {   // Every attribute given.
        std::string attrs;
        for (const Field<R>& f : fields)
            attrs += std::string(f.xmlName) + "='" + f.xmlValue + "' ";
        R r;
        const std::string doc = Doc(shape, attrs);
        ASSERT_EQ(0, ParseInto(r, doc, shape.separator)) << doc;
        EXPECT_TRUE(r.ElementWasParsed()) << doc;
        for (const Field<R>& f : fields) {
            EXPECT_EQ(f.value, f.get(r)) << f.xmlName;
            EXPECT_TRUE(f.has(r)) << f.xmlName;
            EXPECT_FALSE(IsNull(r, f.attr.c_str())) << f.xmlName;
        }
        // Copy assignment: every value, none of them null.
        R copy;
        // Only values and null flags are compared for the copy; whether the parsed flags travel
        // with an assignment is left open here.
        copy = r;
        for (const Field<R>& f : fields) {
            EXPECT_EQ(f.value, f.get(copy)) << "copy " << f.xmlName;
            EXPECT_FALSE(IsNull(copy, f.attr.c_str())) << "copy " << f.xmlName;
        }
        if (!shape.separator) {
            // Written and read back: the same values, each parsed.
            const wxString text = r.toString();
            R back;
            ASSERT_EQ(0, back.FromXML(text)) << U8(text);
            for (const Field<R>& f : fields) {
                EXPECT_EQ(f.value, f.get(back)) << U8(text) << " " << f.xmlName;
                EXPECT_TRUE(f.has(back)) << U8(text) << " " << f.xmlName;
            }
            // Writing must be stable: a record read from its own text has to produce the very same
            // text again.
            EXPECT_EQ(U8(text), U8(back.toString()));
        }
        // Parsing again without attributes puts every default back.
        ASSERT_EQ(0, ParseInto(r, Doc(shape, ""), shape.separator));
        // The record still held every value from the full document, so this shows that a parse
        // first resets what the new document leaves out.
        CheckDefaults(r, fields, "reparsed");
    }
    // One attribute at a time: the others keep their defaults.
    for (const Field<R>& one : fields) {
        // Catches attributes wired to the wrong member. With all of them present, two swapped rows
        // of equal value could go unnoticed; alone, the value turns up under the wrong getter.
        R r;
        const std::string doc = Doc(shape, std::string(one.xmlName) + "='" + one.xmlValue + "'");
        ASSERT_EQ(0, ParseInto(r, doc, shape.separator)) << doc;
        for (const Field<R>& f : fields) {
            // Rows are told apart by address, which works because both loops walk the same vector
            // by reference.
            EXPECT_EQ(&f == &one ? f.value : f.def, f.get(r)) << doc << " " << f.xmlName;
            EXPECT_EQ(&f == &one, f.has(r)) << doc << " " << f.xmlName;
        }
    }
    // Hostile texts: controls, CDATA end, quotes, markup, characters above U+FFFF.
    struct Hostile { const char* xml; const char* value; int ok; } hostile[] = {
        {"a&#9;b&#10;c&#13;d", "a\tb\nc\rd", 1},
        {"]]&gt; &lt;![CDATA[x]]&gt;", "]]> <![CDATA[x]]>", 1},
        {"&quot;&apos;\"&amp;&lt;/x&gt;", "\"'\"&</x>", 1},
        {"\xf0\x9f\x98\x80&#x10FFFF;\xef\xbf\xbd", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbd", 1},
        {"&#xFFFE;", "", 0},
        {"\xef\xbf\xbe", "", 0},
        {"&#1;", "", 0},
        {"a\x02", "", 0},
    };
    // Tabs and line ends are given as character references because an XML parser turns literal
    // ones in attributes into spaces. U+FFFE and the controls 1 and 2 are not XML characters in
    // either spelling, so those documents must fail.
    for (const Field<R>& f : fields) {
        if (!f.isText)
            continue;
        for (const Hostile& h : hostile) {
            // A new record for each row, so that a rejected document shows the default and not the
            // value of the row before.
            R r;
            const std::string doc = Doc(shape, std::string(f.xmlName) + "='" + h.xml + "'");
            // Collects the messages that the rejected rows are expected to log.
            CLogCapture quiet;
            const int rc = ParseInto(r, doc, shape.separator);
            EXPECT_EQ(h.ok == 1, rc == 0) << doc;
            EXPECT_EQ(h.value, f.get(r)) << doc;
            EXPECT_EQ(h.ok == 1, f.has(r)) << doc;
            // Only accepted texts go on to be written and read back, and again only for shapes
            // without namespaces.
            if (h.ok && !shape.separator) {
                const wxString text = r.toString();
                R back;
                ASSERT_EQ(0, back.FromXML(text)) << U8(text);
                EXPECT_EQ(h.value, f.get(back)) << U8(text);
            }
        }
    }
}

// A record of the id family that names an element, so that it can be parsed.
template <class Base> class Named : public Base {
public:
    // The base classes answer "-BaseXmlObject-", which cannot name an element because an XML name
    // may not start with a hyphen.
    const wchar_t* GetElementName() const override { return L"Named"; }
};

class LooseNamed : public CIdNameObject {
public:
    // Passing false makes the record not strict, so element and attribute names match without
    // regard to case.
    LooseNamed() : CIdNameObject(false) {}
    const wchar_t* GetElementName() const override { return L"Named"; }
};

class ScanReport : public CScanStatus {
public:
    // Gives the status record an element name of its own, which CheckRecord needs to parse it.
    const wchar_t* GetElementName() const override { return L"ScanReport"; }
};

// The default namespace and "oe" share one URI. Elements without a prefix take the default
// namespace, but attributes without one belong to none, so "id" stays plain "id" while "oe:key"
// becomes the URI, a space and "key". The last member is that space, handed to the parser as
// separator.
const Shape kOvf{"Environment", " xmlns='" "http://schemas.dmtf.org/ovf/environment/1" "' xmlns:oe='"
                                "http://schemas.dmtf.org/ovf/environment/1" "' xmlns:ve='"
                                "http://www.vmware.com/schema/ovfenv" "'",
                 " "};

} // namespace

// Expands to two rows joined by a comma and without outer braces, so further rows can follow it in
// the same list. The name holds a two-byte UTF-8 character, which shows up any conversion done
// byte by byte.
#define ID_FIELDS(R)                                                                     \
    FIELD(R, "id", L"id", ID, "-42", "-42", "0", false),                                  \
        FIELD(R, "name", L"name", Name, "caf\xc3\xa9", "caf\xc3\xa9", "", true)

TEST(Records, IdFamily)
{
    using A = Named<CIdObject>;
    // The id is INT_MAX here, and the shared rows use a negative one, so both signs of the range
    // are covered.
    CheckRecord<A>({"Named", "", nullptr}, {FIELD(A, "id", L"id", ID, "2147483647", "2147483647", "0", false)});
    using B = Named<CIdNameObject>;
    CheckRecord<B>({"Named", "", nullptr}, {ID_FIELDS(B)});
    using C = Named<CIdNameDescObject>;
    CheckRecord<C>({"Named", "", nullptr},
                   {ID_FIELDS(C), FIELD(C, "description", L"description", Description, "d e", "d e", "", true)});
    using D = Named<CIdNameItemsObject>;
    CheckRecord<D>({"Named", "", nullptr}, {ID_FIELDS(D), FIELD(D, "items", L"items", Items, "a,b", "a,b", "", true)});
    using E = Named<CIdNameDescItemsObject>;
    CheckRecord<E>({"Named", "", nullptr},
                   {ID_FIELDS(E), FIELD(E, "description", L"description", Description, "d", "d", "", true),
                    FIELD(E, "items", L"items", Items, "1;2", "1;2", "", true)});

    // No element of their own; the strict flag is the constructor's.
    CIdObject loose(false);
    // A record class without an element still reports the flag its constructor received; the
    // default constructor used below gives a strict one.
    EXPECT_FALSE(loose.IsStrict());
    EXPECT_STREQ(L"-BaseXmlObject-", loose.GetElementName());
    EXPECT_STREQ(L"-BaseXmlObject-", CIdObject::ElementName());
    CIdNameObject named;
    EXPECT_TRUE(named.IsStrict());
    EXPECT_STREQ(L"-BaseXmlObject-", named.GetElementName());
    // Strict records compare attribute names exactly, the others without case.
    Named<CIdNameObject> strict;
    // The parse succeeds although "iD" is unknown to a strict record: unknown attributes are
    // skipped and are no error.
    EXPECT_EQ(0, ParseInto(strict, "<Named iD='5'/>"));
    EXPECT_FALSE(strict.HasID());
    LooseNamed loose2;
    // Both the element and the attributes differ in case from the declared names, and both are
    // still matched.
    EXPECT_EQ(0, ParseInto(loose2, "<named iD='5' nAME='n'/>"));
    EXPECT_EQ(5, loose2.GetID());
    EXPECT_EQ("n", U8(loose2.GetName()));
}

TEST(Records, Feature)
{
    using R = CFeature;
    CheckRecord<R>({"Feature", "", nullptr}, {ID_FIELDS(R), FIELD(R, "state", L"state", State, "3", "3", "0", false)});
    EXPECT_STREQ(L"Feature", CFeature().GetElementName());
}

TEST(Records, IP)
{
    using R = CIP;
    // "TRUE" must read as true, so booleans are parsed without regard to case. The address with a
    // zone suffix shows that addresses are kept as plain text and not interpreted.
    CheckRecord<R>({"IP", "", nullptr},
                   {FIELD(R, "id", L"id", ID, "7", "7", "0", false),
                    FIELD(R, "ipAddress", L"ipAddress", IpAddress, "fe80::1%eth0", "fe80::1%eth0", "", true),
                    FIELD(R, "notAvailable", L"notAvailable", NotAvailable, "TRUE", "true", "false", false)});
}

TEST(Records, Interface)
{
    using R = CInterface;
    // The "mac" row is not marked as text although its getter returns one. What gets written is
    // made from the MAC bytes, so the hostile texts would not come back as they were given. The
    // sample is in upper case with colons because that is the form the bytes are printed in.
    CheckRecord<R>({"Interface", "", nullptr},
                   {ID_FIELDS(R), FIELD(R, "notAvailable", L"notAvailable", NotAvailable, "true", "true", "false", false),
                    FIELD(R, "bridgeName", L"bridgeName", BridgeName, "br0", "br0", "", true),
                    FIELD(R, "dhcp", L"dhcp", DHCP, "true", "true", "false", false),
                    FIELD(R, "dnsServers", L"dnsServers", DNSServers, "1.1.1.1, 8.8.8.8", "1.1.1.1, 8.8.8.8", "", true),
                    FIELD(R, "gateway", L"gateway", Gateway, "10.0.0.1", "10.0.0.1", "", true),
                    FIELD(R, "mtu", L"mtu", MTU, "9000", "9000", "0", false),
                    FIELD(R, "typeId", L"typeId", TypeID, "6", "6", "0", false),
                    FIELD(R, "typeName", L"typeName", TypeName, "ethernet", "ethernet", "", true),
                    FIELD(R, "mac", L"mac", MAC, "00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E", "", false),
                    FIELD(R, "virtualDeviceKey", L"virtualDeviceKey", VirtualDeviceKey, "4000", "4000", "0", false),
                    FIELD(R, "adapterName", L"adapterName", AdapterName, "eth0", "eth0", "", true)});
    EXPECT_EQ(8u, CInterface::MAX_MACADDR_SIZE);
}

TEST(Records, InterfaceMacBytesAndText)
{
    CInterface i;
    // The length is given explicitly because the first byte is zero and would end a C string at
    // once.
    i.SetMACBinary(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
    EXPECT_EQ("00:1A:2B:3C:4D:5E", U8(i.GetMAC()));
    EXPECT_FALSE(IsNull(i, L"mac"));
    // Setting bytes updates the text and clears null, but the attribute did not come from a
    // document.
    EXPECT_FALSE(i.HasMAC());
    const unsigned char raw[] = {0xde, 0xad, 0xbe, 0xef};
    // The pointer and length overload replaces the earlier six bytes entirely, leaving four.
    i.SetMACBinary(raw, sizeof raw);
    EXPECT_EQ("DE:AD:BE:EF", U8(i.GetMAC()));
    EXPECT_EQ(std::string("\xde\xad\xbe\xef", 4), i.GetMACBinary());
    // A text set alone is replaced by the bytes' text when the record is synchronised
    // for writing; without bytes it becomes empty.
    i.SetMAC("11:22");
    i.SyncMACText();
    EXPECT_EQ("DE:AD:BE:EF", U8(i.GetMAC()));
    CInterface none;
    none.SetMAC("11:22");
    none.SyncMACText();
    EXPECT_EQ("", U8(none.GetMAC()));
    // The text was emptied by the synchronising, yet the attribute is not null: empty and null are
    // different states.
    EXPECT_FALSE(IsNull(none, L"mac"));
    // A null pointer yields no bytes even though the length says 3, so the pointer must be tested
    // before the length is used.
    none.SetMACBinary(nullptr, 3);
    EXPECT_EQ("", none.GetMACBinary());

    // Parsing "mac" sets the bytes; separators "-" and ":" are both read.
    struct Case { const char* mac; std::string bytes; } cases[] = {
        {"00:1A:2B:3C:4D:5E", std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)},
        {"00-1a-2b-3c-4d-5e", std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)},
        {"", ""},
        {"ABC", ""}, // odd length: no bytes
    };
    for (const Case& c : cases) {
        CInterface p;
        // A leftover byte is planted first. The empty and odd-length cases would pass on a new
        // record even if parsing forgot to clear the old bytes.
        p.SetMACBinary(std::string("\x01", 1));
        CLogCapture quiet;
        ASSERT_EQ(0, ParseInto(p, std::string("<Interface mac='") + c.mac + "'/>")) << c.mac;
        EXPECT_EQ(c.bytes, p.GetMACBinary()) << c.mac;
        // The text stays as the document spelled it, also with lower-case digits, hyphens or the
        // odd length that gives no bytes. It takes the printed form only when the record is
        // synchronised.
        EXPECT_EQ(c.mac, U8(p.GetMAC()));
    }
}

TEST(Records, InterfaceWithItsIPsAndTheList)
{
    CInterfaces list;
    EXPECT_STREQ(L"Interfaces", list.GetElementName());
    EXPECT_STREQ(L"Interface", list.ChildElementName());
    // One interface has a nested IP list and the other has none, so the list must fill in the
    // right parent and leave the second one's empty.
    ASSERT_EQ(0, ParseInto(list, "<Interfaces>"
                                 "<Interface id='1' name='eth0' mac='00:11:22:33:44:55'>"
                                 "<IPs><IP ipAddress='10.0.0.2'/><IP ipAddress='fe80::2' notAvailable='true'/></IPs>"
                                 "</Interface>"
                                 "<Interface id='2' name='lo'/>"
                                 "</Interfaces>"));
    ASSERT_EQ(2u, list.Children().size());
    const CInterface* eth0 = dynamic_cast<const CInterface*>(list.Children()[0]);
    const CInterface* lo = dynamic_cast<const CInterface*>(list.Children()[1]);
    ASSERT_TRUE(eth0 && lo);
    EXPECT_EQ("eth0", U8(eth0->GetName()));
    EXPECT_EQ(std::string("\x00\x11\x22\x33\x44\x55", 6), eth0->GetMACBinary());
    const CIPs& ips = eth0->GetIPs();
    EXPECT_STREQ(L"IPs", ips.GetElementName());
    EXPECT_STREQ(L"IP", ips.ChildElementName());
    ASSERT_EQ(2u, ips.Children().size());
    EXPECT_EQ("10.0.0.2", U8(dynamic_cast<const CIP*>(ips.Children()[0])->GetIpAddress()));
    EXPECT_TRUE(dynamic_cast<const CIP*>(ips.Children()[1])->GetNotAvailable());
    EXPECT_TRUE(lo->GetIPs().Children().empty());
    // GetChildren gives the nested objects a record is made of, here the one IP list. Children,
    // used on lists, gives their items.
    EXPECT_EQ(1u, eth0->GetChildren().size()); // its IP list

    // Parsing again starts from nothing: the old IPs go.
    CInterface again;
    ASSERT_EQ(0, ParseInto(again, "<Interface><IPs><IP/></IPs></Interface>"));
    ASSERT_EQ(1u, again.GetIPs().Children().size());
    ASSERT_EQ(0, ParseInto(again, "<Interface/>"));
    EXPECT_TRUE(again.GetIPs().Children().empty());
}

TEST(Records, NotificationConfiguration)
{
    using R = CNotificationConfiguration;
    // The mixed-case "True" adds a second spelling to the booleans checked elsewhere.
    CheckRecord<R>({"NotificationConfiguration", "", nullptr},
                   {FIELD(R, "notificationMsgForAM", L"notificationMsgForAM", NotificationMsgForAM, "true", "true", "false", false),
                    FIELD(R, "notificationMsgForWP", L"notificationMsgForWP", NotificationMsgForWP, "True", "true", "false", false)});
}

TEST(Records, ProxyConfiguration)
{
    using R = CProxyConfiguration;
    CheckRecord<R>({"Proxy", "", nullptr},
                   {ID_FIELDS(R), FIELD(R, "host", L"host", Host, "proxy.example", "proxy.example", "", true),
                    FIELD(R, "port", L"port", Port, "3128", "3128", "0", false),
                    FIELD(R, "type", L"type", Type, "2", "2", "0", false),
                    FIELD(R, "auth", L"auth", Auth, "true", "true", "false", false),
                    FIELD(R, "user", L"user", User, "DOMAIN\\u", "DOMAIN\\u", "", true),
                    FIELD(R, "password", L"password", Password, "p&amp;ss", "p&ss", "", true)});
    CProxyConfiguration p;
    // SetPortW and SetPort write the same attribute; the getter sees either one.
    p.SetPortW(8080);
    EXPECT_EQ(8080, p.GetPort());
    EXPECT_FALSE(IsNull(p, L"port"));
    // Making an attribute null also puts its default back, so the port reads 0 and not 8080.
    p.SetPortNull(true);
    EXPECT_EQ(0, p.GetPort());
    p.SetPort(1);
    EXPECT_EQ(1, p.GetPort());
    // The password keeps the text kind, declared secret.
    const XMLAttribute& a = p.GetAttributes().find(wxString("password"))->second;
    // Secrecy is a flag beside the type, not a type of its own, so code that switches on the type
    // handles the password like other texts.
    EXPECT_EQ(PT_String, a.m_type);
    EXPECT_TRUE(a.Has(XMLAttribute::Secret));
    EXPECT_FALSE(p.GetAttributes().find(wxString("user"))->second.Has(XMLAttribute::Secret));
}

// The password never reaches a trace or a parse-error report; the other values do.
TEST(Records, ProxyPasswordIsMaskedInTracesAndErrors)
{
    {
        CTraceMasks masks({"XML"});
        CProxyConfigurations list;
        CLogCapture log;
        ASSERT_EQ(0, ParseInto(list, "<Proxys><Proxy host='visible-host' password='Hunter2Secret'/></Proxys>"));
        // Proves that tracing is really running. Without this visible value, the later check that
        // the password is absent could pass on an empty log.
        EXPECT_TRUE(Logged(log, "XMLObject::SetAttribute() - 'host' -> 'visible-host'")) << LogText(log);
        // The attribute is still traced, but with its value left out, so the log shows that a
        // password was set.
        EXPECT_TRUE(Logged(log, "XMLObject::SetAttribute() - 'password' -> ''")) << LogText(log);
        // Looks for a part of the password only, so a shortened value in the log is found as well.
        EXPECT_FALSE(Logged(log, "Hunter2")) << LogText(log);
        ASSERT_EQ(1u, list.Children().size());
        EXPECT_EQ("Hunter2Secret", U8(dynamic_cast<const CProxyConfiguration*>(list.Children()[0])->GetPassword()));
    }
    {   // The same once the record holds its own attribute table.
        CTraceMasks masks({"XML"});
        CProxyConfiguration own;
        EXPECT_TRUE(own.GetAttributes().find(wxString("password"))->second.Has(XMLAttribute::Secret));
        CLogCapture log;
        ASSERT_EQ(0, ParseInto(own, "<Proxy password='Hunter2Secret'/>"));
        EXPECT_TRUE(Logged(log, "XMLObject::SetAttribute() - 'password' -> ''")) << LogText(log);
        EXPECT_FALSE(Logged(log, "Hunter2")) << LogText(log);
        // The stray "<" breaks the tag after the password has been read, so an error report that
        // quotes the document would reach back over it.
        EXPECT_NE(0, ParseInto(own, "<Proxy password='Hunter2Secret' <"));
        EXPECT_FALSE(Logged(log, "Hunter2")) << LogText(log);
    }
    // The errors sit after the password, inside its value, and in another attribute: the third
    // document is well formed and fails only because "x" is no port number. Double quotes and tabs
    // around the equals sign make sure that masking does not depend on one way of writing the
    // attribute.
    const std::string bad[] = {
        "<Proxys><Proxy host='h' password='Hunter2Secret' <x/></Proxys>",
        "<Proxys><Proxy password='Hunter2Secret<'/></Proxys>",
        "<Proxy user='u' password=\"Hunter2Secret\" port='x'/>",
        "<Proxy password\t=\t'Hunter2Secret' & />",
    };
    for (const std::string& doc : bad) {
        CTraceMasks masks({"XML"});
        CLogCapture log;
        CProxyConfigurations list;
        CProxyConfiguration one;
        // The rfind call with position 0 is a test for the beginning of the text. Documents
        // starting with "<Proxys" go to the list, the others to a single record.
        const int rc = doc.rfind("<Proxys", 0) == 0 ? ParseInto(list, doc) : ParseInto(one, doc);
        EXPECT_NE(0, rc) << doc;
        // Requires that the failure was reported at all, so that the absence of the password means
        // something.
        EXPECT_TRUE(Logged(log, "XML_ParseBuffer() failed.")) << doc << "\n" << LogText(log);
        EXPECT_FALSE(Logged(log, "Hunter2")) << doc << "\n" << LogText(log);
    }
}

TEST(Records, ProxyList)
{
    CProxyConfigurations list;
    EXPECT_STREQ(L"Proxys", list.GetElementName());
    EXPECT_STREQ(L"Proxy", list.ChildElementName());
    // Each entry gives only some attributes; the getters checked below belong to different
    // entries.
    ASSERT_EQ(0, ParseInto(list, "<Proxys><Proxy id='1' port='80'/><Proxy id='2' auth='true'/></Proxys>"));
    ASSERT_EQ(2u, list.Children().size());
    EXPECT_EQ(80, dynamic_cast<const CProxyConfiguration*>(list.Children()[0])->GetPort());
    EXPECT_TRUE(dynamic_cast<const CProxyConfiguration*>(list.Children()[1])->GetAuth());
}

TEST(Records, ScanStatus)
{
    using R = ScanReport;
    CheckRecord<R>({"ScanReport", "", nullptr},
                   {FIELD(R, "driverOffline", L"driverOffline", DriverOffline, "true", "true", "false", false),
                    FIELD(R, "scanStatus", L"scanStatus", ScanStatus, "2", "2", "0", false),
                    FIELD(R, "scanType", L"scanType", ScanType, "-3", "-3", "0", false)});
    ScanReport r;
    // The setters take the enum constants, and the getters must hand the same constants back
    // although the document carries plain numbers.
    r.SetScanStatus(CScanStatus::ScanRunning);
    r.SetScanType(CScanStatus::ScanTypeFull);
    EXPECT_EQ(CScanStatus::ScanRunning, r.GetScanStatus());
    EXPECT_EQ(CScanStatus::ScanTypeFull, r.GetScanType());
    // The qualified name bypasses the override and asks the base class directly, which shows that
    // ScanReport changes only its own answer.
    EXPECT_STREQ(L"-BaseXmlObject-", static_cast<const XMLObject&>(r).XMLObject::GetElementName());
}

TEST(Records, Schedule)
{
    using R = CSchedule;
    CheckRecord<R>({"Schedule", "", nullptr},
                   {ID_FIELDS(R), FIELD(R, "hourOfWeek", L"hourOfWeek", HourOfWeek, "0,1,2,167", "0,1,2,167", "", true)});
    CSchedules list;
    EXPECT_STREQ(L"Schedules", list.GetElementName());
    EXPECT_STREQ(L"Schedule", list.ChildElementName());
    ASSERT_EQ(0, ParseInto(list, "<Schedules><Schedule id='3' hourOfWeek='5'/></Schedules>"));
    ASSERT_EQ(1u, list.Children().size());
    EXPECT_EQ("5", U8(dynamic_cast<const CSchedule*>(list.Children()[0])->GetHourOfWeek()));
}

TEST(Records, Syslog)
{
    using R = CSyslog;
    // The facility is the one attribute in these tables whose default is not empty, false or zero:
    // it is 16. The events-per-minute row uses INT_MIN to cover the lower end of the range.
    CheckRecord<R>({"Syslog", "", nullptr},
                   {FIELD(R, "appliesTo", L"appliesTo", AppliesTo, "all", "all", "", true),
                    FIELD(R, "facility", L"facility", Facility, "20", "20", "16", false),
                    FIELD(R, "forwardLogs", L"forwardLogs", ForwardLogs, "true", "true", "false", false),
                    FIELD(R, "host", L"host", Host, "log.example", "log.example", "", true),
                    FIELD(R, "port", L"port", Port, "514", "514", "0", false),
                    FIELD(R, "format", L"format", Format, "3", "3", "0", false),
                    FIELD(R, "generatedEventsPerMinute", L"generatedEventsPerMinute", GeneratedEventsPerMinute,
                          "-2147483648", "-2147483648", "0", false)});
    // Documents carry the format as a number, so these constants may not be renumbered without
    // changing the meaning of stored configurations.
    EXPECT_EQ(0, CSyslog::Morvint);
    EXPECT_EQ(1, CSyslog::CEF);
    EXPECT_EQ(2, CSyslog::CEF_FULL);
    EXPECT_EQ(3, CSyslog::LEEF);

    // Facility alone: parsed; host not.
    CSyslog s;
    // The getter would give 16 here, so only this flag tells a default from a value that was
    // configured.
    EXPECT_FALSE(s.HasFacility());
    ASSERT_EQ(0, ParseInto(s, "<Syslog facility='20'/>"));
    EXPECT_EQ(20, s.GetFacility());
    EXPECT_TRUE(s.HasFacility());
    EXPECT_FALSE(s.HasHost());
    // Host: null puts the default back; setting again clears null, parsed unchanged.
    s.SetHost("a");
    s.SetHostNull(true);
    EXPECT_EQ("", U8(s.GetHost()));
    EXPECT_TRUE(IsNull(s, L"host"));
    s.SetHost(L"b");
    EXPECT_FALSE(IsNull(s, L"host"));
    // Has reports on parsing alone: the host now holds "b" and is not null, but no document
    // supplied it.
    EXPECT_FALSE(s.HasHost());
    s.SetFormat(CSyslog::CEF_FULL);
    EXPECT_EQ(CSyslog::CEF_FULL, s.GetFormat());
    s.SetPortW(6514);
    EXPECT_EQ(6514, s.GetPort());
    // The facility was parsed as 20 above. Null puts 16 back and also drops the parsed flag,
    // unlike a setter, which leaves that flag as it was.
    s.SetFacilityNull(true);
    EXPECT_EQ(16, s.GetFacility());
    EXPECT_FALSE(s.HasFacility());

    CSyslogs list;
    EXPECT_STREQ(L"Syslogs", list.GetElementName());
    EXPECT_STREQ(L"Syslog", list.ChildElementName());
    ASSERT_EQ(0, ParseInto(list, "<Syslogs><Syslog host='a'/><Syslog host='b' port='1'/></Syslogs>"));
    ASSERT_EQ(2u, list.Children().size());
    // The second entry gives no facility, so records created by the list start with their defaults
    // like any other.
    EXPECT_EQ(16, dynamic_cast<const CSyslog*>(list.Children()[1])->GetFacility());
}

TEST(Records, Features)
{
    CFeatures list;
    EXPECT_STREQ(L"Features", list.GetElementName());
    EXPECT_STREQ(L"Feature", list.ChildElementName());
    EXPECT_TRUE(list.IsStrict());
    EXPECT_FALSE(list.IsUnwrapped());
    // Zero is the value of a list without a limit set; the parse below accepts more than one child
    // under it.
    EXPECT_EQ(0, list.GetChildLimit());
    ASSERT_EQ(0, ParseInto(list, "<Features><Feature id='1' state='2'/><feature id='9'/><Feature/></Features>"));
    ASSERT_EQ(2u, list.Children().size()); // strict: "feature" is not a child
    EXPECT_EQ(2, dynamic_cast<const CFeature*>(list.Children()[0])->GetState());
    // The caller owns the element that the list creates and has to delete it, hence the
    // unique_ptr.
    std::unique_ptr<XMLObject> made(list.CreateListElement());
    EXPECT_NE(nullptr, dynamic_cast<CFeature*>(made.get()));
}

// The trailing space is part of the name. Joined with a local name, OVF L"key" gives the URI, a
// space and "key", the form in which the parser reports names when " " is the separator.
#define OVF L"http://schemas.dmtf.org/ovf/environment/1 "
#define VE L"http://www.vmware.com/schema/ovfenv "

TEST(Records, VmwareOvfEnvRecords)
{
    using R = CvmwareOvfEnv;
    CheckRecord<R>(kOvf, {ID_FIELDS(R), FIELD(R, "ve:vCenterId", VE L"vCenterId", vCenterId, "vm-42", "vm-42", "", true)});
    using A = CvmwareOvfEnv_Adapter;
    // The adapter's element and its "mac" attribute are in the "ve" namespace, while its id and
    // name stay plain.
    CheckRecord<A>({"ve:Adapter", kOvf.extra, " "},
                   {ID_FIELDS(A), FIELD(A, "ve:mac", VE L"mac", Mac, "00:50:56:aa:bb:cc", "00:50:56:aa:bb:cc", "", true)});
    using P = CvmwareOvfEnv_Property;
    // "Property" has no prefix and so falls under the default namespace, but its attributes need
    // "oe:" because the default namespace does not reach attributes.
    CheckRecord<P>({"Property", kOvf.extra, " "},
                   {ID_FIELDS(P), FIELD(P, "oe:key", OVF L"key", Key, "guestinfo.x", "guestinfo.x", "", true),
                    FIELD(P, "oe:value", OVF L"value", Value, "v=1", "v=1", "", true)});
}

TEST(Records, VmwareOvfEnvDocument)
{
    const std::string doc =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<Environment xmlns='http://schemas.dmtf.org/ovf/environment/1'"
        " xmlns:oe='http://schemas.dmtf.org/ovf/environment/1'"
        " xmlns:ve='http://www.vmware.com/schema/ovfenv'"
        " oe:id='' ve:vCenterId='vm-1234'>\n"
        "  <PlatformSection><Kind>VMware ESXi</Kind><Version>8.0.2</Version></PlatformSection>\n"
        "  <PropertySection>\n"
        "    <Property oe:key='guestinfo.hostname' oe:value='web01'/>\n"
        "    <Property oe:key='guestinfo.token' oe:value='a&amp;b'/>\n"
        "  </PropertySection>\n"
        "  <ve:EthernetAdapterSection>\n"
        "    <ve:Adapter ve:mac='00:50:56:01:02:03' ve:network='VM Network' ve:unitNumber='7'/>\n"
        "  </ve:EthernetAdapterSection>\n"
        "</Environment>\n";
    CvmwareOvfEnv env;
    // The two sections are members of the record, and GetChildren points at those members,
    // adapters first. The document below has them the other way round, so they must be matched by
    // name and not by position.
    EXPECT_EQ(2u, env.GetChildren().size());
    EXPECT_EQ(&env.GetAdapters(), env.GetChildren()[0]);
    EXPECT_EQ(&env.GetProperties(), env.GetChildren()[1]);
    ASSERT_EQ(0, ParseInto(env, doc, " "));
    EXPECT_EQ("vm-1234", U8(env.GetvCenterId()));
    EXPECT_TRUE(env.HasvCenterId());
    EXPECT_FALSE(env.HasID()); // "oe:id" is not the plain "id"
    const CvmwareOvfEnv_Propertys& props = env.GetProperties();
    // PlatformSection and its children match nothing in the record. They are passed over without
    // failing the parse, as are the adapter's network and unit number.
    ASSERT_EQ(2u, props.Children().size());
    const CvmwareOvfEnv_Property* p0 = dynamic_cast<const CvmwareOvfEnv_Property*>(props.Children()[0]);
    const CvmwareOvfEnv_Property* p1 = dynamic_cast<const CvmwareOvfEnv_Property*>(props.Children()[1]);
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ("guestinfo.hostname", U8(p0->GetKey()));
    EXPECT_EQ("web01", U8(p0->GetValue()));
    EXPECT_EQ("a&b", U8(p1->GetValue()));
    const CvmwareOvfEnv_Adapters& adapters = env.GetAdapters();
    ASSERT_EQ(1u, adapters.Children().size());
    EXPECT_EQ("00:50:56:01:02:03", U8(dynamic_cast<const CvmwareOvfEnv_Adapter*>(adapters.Children()[0])->GetMac()));
    EXPECT_EQ(std::wstring(VE L"EthernetAdapterSection"), adapters.GetElementName());
    EXPECT_EQ(std::wstring(VE L"Adapter"), adapters.ChildElementName());
    EXPECT_EQ(std::wstring(OVF L"PropertySection"), props.GetElementName());
    EXPECT_EQ(std::wstring(OVF L"Property"), props.ChildElementName());
    EXPECT_EQ(std::wstring(OVF L"Environment"), env.GetElementName());

    // Without namespace processing nothing matches.
    CvmwareOvfEnv plain;
    // The result is 0 because the document is well formed, even though its root was not
    // recognised. A caller that needs to know whether the record was filled has to ask
    // ElementWasParsed as well.
    ASSERT_EQ(0, ParseInto(plain, doc));
    EXPECT_FALSE(plain.ElementWasParsed());
    EXPECT_TRUE(plain.GetProperties().Children().empty());
}

TEST(Records, InterfacePrintsTheTextOfItsMacBytes)
{
    CInterface i;
    i.SetName("eth0");
    i.SetMACBinary(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
    // Set after the bytes, so this text is the latest value, and still the bytes decide what is
    // written.
    i.SetMAC("ignored");
    const std::string text = U8(i.toString());
    EXPECT_NE(std::string::npos, text.find("mac=\"00:1A:2B:3C:4D:5E\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("ignored")) << text;

    CInterface textOnly;
    textOnly.SetMAC("11:22:33");
    const std::string written = U8(textOnly.toString());
    EXPECT_EQ(std::string::npos, written.find("11:22:33")) << written;
    // Writing changes the record itself: toString synchronises the text with the bytes, and with
    // no bytes the text that was set is gone afterwards.
    EXPECT_EQ("", U8(textOnly.GetMAC()));
}

TEST(Records, InterfaceCopiesItsIPsAndMacBytes)
{
    CInterface source;
    ASSERT_EQ(0, ParseInto(source, "<Interface id='4' name='eth1' mtu='1500' mac='AA:BB:CC:DD:EE:FF'>"
                                   "<IPs><IP ipAddress='192.0.2.1'/><IP ipAddress='2001:db8::1'/></IPs></Interface>"));
    CInterface copy;
    // The target already has an IP of its own. Assignment must replace it, so the check below
    // expects 2 children and not 3.
    ASSERT_EQ(0, ParseInto(copy, "<Interface name='old'><IPs><IP ipAddress='203.0.113.9'/></IPs></Interface>"));
    copy = source;
    EXPECT_EQ("eth1", U8(copy.GetName()));
    EXPECT_EQ(1500, copy.GetMTU());
    EXPECT_EQ(source.GetMACBinary(), copy.GetMACBinary());
    ASSERT_EQ(2u, copy.GetIPs().Children().size());
    EXPECT_EQ("2001:db8::1", U8(dynamic_cast<const CIP*>(copy.GetIPs().Children()[1])->GetIpAddress()));
    EXPECT_NE(source.GetIPs().Children()[0], copy.GetIPs().Children()[0]); // copies of its own

    CInterface moved;
    moved = std::move(source);
    EXPECT_EQ(std::string("\xaa\xbb\xcc\xdd\xee\xff", 6), moved.GetMACBinary());
    EXPECT_EQ(2u, moved.GetIPs().Children().size());
    // Moving takes the bytes out of the source, which is left with none.
    EXPECT_EQ("", source.GetMACBinary());

    CInterfaces list;
    ASSERT_EQ(0, ParseInto(list, "<Interfaces><Interface name='a'><IPs><IP ipAddress='1.2.3.4'/></IPs></Interface>"
                                 "</Interfaces>"));
    // Copying the list must reach two levels down, to the interfaces and to the IP list inside
    // each of them.
    CInterfaces listCopy(list);
    ASSERT_EQ(1u, listCopy.Children().size());
    const CInterface* c = dynamic_cast<const CInterface*>(listCopy.Children()[0]);
    ASSERT_TRUE(c);
    ASSERT_EQ(1u, c->GetIPs().Children().size());
    EXPECT_EQ(U8(list.toString()), U8(listCopy.toString()));
}

// Every list: copy construction and assignment give the same children, written alike,
// and a list read back from its own text is the same.
template <class L> void CheckListCopies(const std::string& doc, size_t children)
{
    // The text written from this list is the reference that all the copies are compared with.
    L list;
    ASSERT_EQ(0, ParseInto(list, doc)) << doc;
    ASSERT_EQ(children, list.Children().size()) << doc;
    const std::string text = U8(list.toString());
    L copy(list);
    EXPECT_EQ(children, copy.Children().size()) << doc;
    EXPECT_EQ(text, U8(copy.toString()));
    L assigned;
    // Filled before the assignment, so that one which appended instead of replacing would show
    // twice the number of children.
    ASSERT_EQ(0, ParseInto(assigned, doc));
    assigned = list;
    EXPECT_EQ(children, assigned.Children().size()) << doc;
    EXPECT_EQ(text, U8(assigned.toString()));
    L back;
    ASSERT_EQ(0, back.FromXML(list.toString())) << text;
    EXPECT_EQ(text, U8(back.toString()));
    // Equal texts do not prove separate objects, so the pointers are compared too: a copy must own
    // children of its own.
    for (size_t i = 0; i < children; ++i)
        EXPECT_NE(list.Children()[i], copy.Children()[i]);
}

TEST(Records, ListCopiesAndRoundTrips)
{
    CheckListCopies<CFeatures>("<Features><Feature id='1' name='a' state='1'/><Feature id='2'/></Features>", 2);
    CheckListCopies<CIPs>("<IPs><IP ipAddress='::1'/></IPs>", 1);
    // Equal text after reading back needs the password to be written out by toString. Masking
    // concerns traces and error reports, not the document itself.
    CheckListCopies<CProxyConfigurations>("<Proxys><Proxy host='h' password='pw&amp;1'/><Proxy/></Proxys>", 2);
    CheckListCopies<CSchedules>("<Schedules><Schedule hourOfWeek='1,2'/></Schedules>", 1);
    CheckListCopies<CSyslogs>("<Syslogs><Syslog host='a' facility='3'/><Syslog/><Syslog format='2'/></Syslogs>", 3);
    CheckListCopies<CAgentEvents>("<AgentEvents><AgentEvent code='1' jTime='9223372036854775807'/></AgentEvents>", 1);
    // Covers a list within a list, with a MAC already in the printed form of its two bytes, so the
    // text is the same on every round.
    CheckListCopies<CInterfaces>("<Interfaces><Interface mac='01:02'><IPs><IP/></IPs></Interface></Interfaces>", 1);
}

TEST(Records, ProxyCopyKeepsThePassword)
{
    CProxyConfiguration p;
    ASSERT_EQ(0, ParseInto(p, "<Proxy host='h' user='u' password='Hunter2Secret'/>"));
    // Switched on after the parse, so the log holds only what the assignment produces.
    CTraceMasks masks({"XML"});
    CLogCapture log;
    CProxyConfiguration copy;
    copy = p;
    EXPECT_EQ("Hunter2Secret", U8(copy.GetPassword()));
    EXPECT_FALSE(Logged(log, "Hunter2")) << LogText(log);
}

TEST(Records, AgentEventCopyAndRoundTrip)
{
    CAgentEvent e;
    ASSERT_EQ(0, ParseInto(e, "<AgentEvent data='a&#10;b ]]&gt; &quot;' code='5001' severity='3' time='17' "
                              "jTime='-9223372036854775808'/>"));
    CAgentEvent assigned;
    assigned = e;
    EXPECT_EQ(U8(e.GetData()), U8(assigned.GetData()));
    // jTime is the smallest 64-bit value. A parser that reads the digits first and negates
    // afterwards would overflow on it.
    EXPECT_EQ(LLONG_MIN, assigned.GetJTime());
    const wxString text = e.toString();
    CAgentEvent back;
    ASSERT_EQ(0, back.FromXML(text)) << U8(text);
    EXPECT_EQ("a\nb ]]> \"", U8(back.GetData()));
    EXPECT_EQ(5001, back.GetEventCode());
    // Severity 3 in the document is SeverityHigh, so the number and the constant must stay paired.
    EXPECT_EQ(CAgentEvent::SeverityHigh, back.GetSeverity());
    EXPECT_EQ(17, back.GetTime());
    EXPECT_EQ(LLONG_MIN, back.GetJTime());
}

// Texts that XML cannot carry as they are, set directly: what is written still reads back.
TEST(Records, HostileTextsSetDirectlyStillReadBack)
{
    const std::string hostile[] = {
        std::string("ctl \x01\x08\x0b\x1f\x7f"), "]]>", "\"'<&>", "\xef\xbf\xbe\xef\xbf\xbf",
        "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", std::string("tab\tlf\ncr\r"),
    };
    for (const std::string& h : hostile) {
        CSyslog s;
        // None of the texts contains a zero byte, so passing them as C strings loses nothing.
        s.SetHost(h.c_str());
        s.SetAppliesTo(h.c_str());
        const wxString text = s.toString();
        CSyslog back;
        ASSERT_EQ(0, back.FromXML(text)) << U8(text);
        EXPECT_TRUE(back.HasHost());
        // The two attributes are compared with each other and not with the input, because
        // characters that XML forbids cannot come back as they were. They must only be treated
        // alike in every attribute.
        EXPECT_EQ(U8(back.GetHost()), U8(back.GetAppliesTo()));
        CAgentEvent e;
        e.SetData(h.c_str());
        CAgentEvent eb;
        // The event has to be readable too, whatever its data contained; the value itself is not
        // compared.
        ASSERT_EQ(0, eb.FromXML(e.toString())) << U8(e.toString());
    }
    // What XML can carry comes back unchanged.
    for (const std::string& h : {std::string("]]>"), std::string("\"'<&>"), std::string("\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
                                 std::string("tab\tlf\ncr\r")}) {
        CSchedule s;
        s.SetHourOfWeek(h.c_str());
        CSchedule back;
        ASSERT_EQ(0, back.FromXML(s.toString()));
        // The tab and line-end text comes back exact only if the writer emits character
        // references, since a parser would turn the raw characters into spaces.
        EXPECT_EQ(h, U8(back.GetHourOfWeek()));
    }
}

TEST(Records, VmwareOvfEnvCopiesValueByValue)
{
    const std::string doc =
        "<Environment xmlns='http://schemas.dmtf.org/ovf/environment/1'"
        " xmlns:oe='http://schemas.dmtf.org/ovf/environment/1' xmlns:ve='http://www.vmware.com/schema/ovfenv'"
        " ve:vCenterId='vm-7'><PropertySection><Property oe:key='k1' oe:value='v1'/><Property oe:key='k2'/>"
        "</PropertySection><ve:EthernetAdapterSection><ve:Adapter ve:mac='00:50:56:00:00:01'/>"
        "</ve:EthernetAdapterSection></Environment>";
    CvmwareOvfEnv env;
    // The second property has a key but no value, so the copy is checked with an incomplete child
    // as well.
    ASSERT_EQ(0, ParseInto(env, doc, " "));
    CLogCapture log;
    CvmwareOvfEnv copy;
    copy = env;
    // The capture starts after the parse, so any message here would come from the copying, which
    // must log nothing.
    EXPECT_TRUE(log.records.empty()) << LogText(log);
    EXPECT_EQ("vm-7", U8(copy.GetvCenterId()));
    ASSERT_EQ(2u, copy.GetProperties().Children().size());
    ASSERT_EQ(1u, copy.GetAdapters().Children().size());
    EXPECT_EQ("v1", U8(dynamic_cast<const CvmwareOvfEnv_Property*>(copy.GetProperties().Children()[0])->GetValue()));
    EXPECT_EQ("k2", U8(dynamic_cast<const CvmwareOvfEnv_Property*>(copy.GetProperties().Children()[1])->GetKey()));
    EXPECT_EQ("00:50:56:00:00:01",
              U8(dynamic_cast<const CvmwareOvfEnv_Adapter*>(copy.GetAdapters().Children()[0])->GetMac()));
    // Like other copies, the sections must hold properties of their own and not point into the
    // source.
    EXPECT_NE(env.GetProperties().Children()[0], copy.GetProperties().Children()[0]);
    CvmwareOvfEnv_Propertys props(env.GetProperties());
    EXPECT_EQ(2u, props.Children().size());
    // Assignment to itself must not clear the children before copying them; both properties have
    // to be there afterwards.
    copy = copy;
    EXPECT_EQ(2u, copy.GetProperties().Children().size());
}
