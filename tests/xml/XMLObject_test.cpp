/*
 * Checks how records derived from XMLObject take their values from XML. Tests that read a document
 * pass its text to FromXML, then look at the return code, the stored members and, where it
 * matters, the attribute flags and the captured log. The table tests for Kinds build a fresh
 * record for each document, so a value left by one case cannot satisfy the next. Small helpers
 * turn members of different kinds into plain strings, which lets one expected text column serve
 * them all. The last two tests call the tokenizer and the GUID parser directly, without a
 * document.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <wx/mstream.h>

#include "TestSupport.h"
#include "XmlTestRecords.h"

using namespace XmlTest;

namespace {

// Copies the clear text out and releases the buffer that getContentsUtf8 handed over. FreeContents
// gets n + 1, one byte more than the text length, so both calls must keep using the same n.
std::string Secret(const wxSecureString& s)
{
    char* p = nullptr;
    size_t n = 0;
    s.getContentsUtf8(p, n);
    // A std::string must not be built from a null pointer, so an absent buffer becomes an empty
    // string.
    std::string out = p ? std::string(p, n) : std::string();
    wxSecureString::FreeContents(p, n + 1);
    return out;
}

// The bar goes before each item except the first, so an empty item inside the list stays visible:
// a, "", b gives "a||b". An empty array and an array holding one empty item both give "".
std::string Join(const wxArrayString& a)
{
    std::string out;
    for (size_t i = 0; i < a.size(); ++i)
        out += (i ? "|" : "") + std::string(a[i].utf8_str());
    return out;
}

// The member of one attribute of Kinds, as text.
std::string ValueOf(const Kinds& k, const std::string& attr)
{
    if (attr == "id") return std::to_string(k.id);
    // Booleans come out as words whatever text was parsed, so plainFlag="-3" is compared as
    // "true".
    if (attr == "flag") return k.flag ? "true" : "false";
    if (attr == "plainFlag") return k.plainFlag ? "true" : "false";
    if (attr == "count") return std::to_string(k.count);
    if (attr == "plainInt") return std::to_string(k.plainInt);
    if (attr == "big") return std::to_string(k.big);
    if (attr == "name") return std::string(k.name.utf8_str());
    if (attr == "always") return std::string(k.always.utf8_str());
    if (attr == "secret") return Secret(k.secret);
    if (attr == "items") return Join(k.items);
    if (attr == "blob") return VykTest::Hex(k.blob);
    // No table expects this text, so a case with a mistyped attribute name fails.
    return "?";
}

// The result of find is used without a check, so the object must have declared the name.
const XMLAttribute& Attr(const XMLObject& o, const wchar_t* name)
{
    return o.GetAttributes().find(name)->second;
}

} // namespace

// Moves two members away from their defaults and resets the record, then compares the declared
// kind, the flags and the value of each attribute.
TEST(XMLObject, DeclaredKindsFlagsAndDefaults)
{
    // The flags column lists only what the declaration sets; Null is added in the check below.
    // Attributes without HasDefault still have a defined value after the reset: empty, false or 0.
    struct Case { const wchar_t* name; _PrimitiveType kind; uint32_t flags; const char* value; } cases[] = {
        {L"id", PT_Int, XMLAttribute::HasDefault | XMLAttribute::PrimaryKey, "0"},
        {L"blob", PT_MemoryBuffer, 0, ""},
        {L"flag", PT_Bool, XMLAttribute::HasDefault, "true"},
        {L"plainFlag", PT_Bool, 0, "false"},
        {L"count", PT_Int, XMLAttribute::HasDefault, "16"},
        {L"plainInt", PT_Int, 0, "0"},
        {L"big", PT_Int64, XMLAttribute::HasDefault, "-1"},
        {L"name", PT_String, XMLAttribute::HasDefault, ""},
        {L"always", PT_String, 0, ""},
        {L"secret", PT_SecureString, 0, ""},
        {L"items", PT_StringArray, XMLAttribute::HasDefault, ""},
    };
    Kinds k;
    k.count = 99;
    k.name = "x";
    k.SetToDefaults();
    // An attribute added to Kinds without a row here fails at this point, so the table has to grow
    // with the record.
    ASSERT_EQ(k.GetAttributes().size(), sizeof cases / sizeof cases[0]);
    for (const auto& c : cases) {
        const XMLAttribute& a = Attr(k, c.name);
        const std::string name(wxString(c.name).utf8_str());
        EXPECT_EQ(a.m_type, c.kind) << name;
        // Comparing the whole flag word instead of one bit also makes a leftover Parsed flag fail.
        EXPECT_EQ(a.m_flags, c.flags | XMLAttribute::Null) << name << ": null, not parsed";
        EXPECT_EQ(ValueOf(k, name), c.value) << name;
    }
    // The separator is stored with the default. The items cases of the next test split at this
    // comma.
    EXPECT_EQ(Attr(k, L"items").m_default.separator, L',');
}

// Parses one attribute per document. The integer kinds differ: an int out of range is refused,
// while an int64 is clamped, so 99999999999999999999 becomes 9223372036854775807. Likewise "12-3"
// is refused for count but reads as 12 for big. Empty text is accepted and gives 0, false or an
// empty value. After a refusal the member holds its default, such as 16 for count.
TEST(XMLObject, AttributeTextsByKind)
{
    // A null message means that no "Parse() - Bad" line may appear, which also pins down the
    // refusals that give no reason of their own.
    struct Case { const char* attr; const char* text; bool ok; const char* value; const char* message; } cases[] = {
        {"count", "42", true, "42", nullptr},
        {"count", "-7", true, "-7", nullptr},
        {"count", "", true, "0", nullptr},
        {"count", "2147483647", true, "2147483647", nullptr},
        {"count", "2147483648", false, "16", nullptr}, // out of range: refused without a message
        {"count", "-2147483648", true, "-2147483648", nullptr},
        {"count", "-2147483649", false, "16", nullptr},
        {"count", "99999999999999999999", false, "16", nullptr},
        {"count", "007", true, "7", nullptr},
        {"count", "--1", false, "16", nullptr},
        {"count", "12-3", false, "16", nullptr},
        {"count", "-", false, "16", nullptr},
        {"count", "1x", false, "16", "Parse() - Bad integer value: 1x"},
        {"count", " 5", false, "16", "Parse() - Bad integer value:  5"},
        {"big", "2147483648", true, "2147483648", nullptr},
        {"big", "12-3", true, "12", nullptr},
        {"big", "-", true, "0", nullptr},
        {"big", "-9223372036854775808", true, "-9223372036854775808", nullptr},
        {"big", "99999999999999999999", true, "9223372036854775807", nullptr},
        {"big", "-99999999999999999999", true, "-9223372036854775808", nullptr},
        {"big", "1.5", false, "-1", "Parse() - Bad int64 value: 1.5"},
        {"flag", "FALSE", true, "false", nullptr},
        {"plainFlag", "True", true, "true", nullptr},
        {"plainFlag", "1", true, "true", nullptr},
        {"plainFlag", "-3", true, "true", nullptr},
        {"flag", "0", true, "false", nullptr},
        {"flag", "", true, "false", nullptr},
        {"flag", "yes", false, "true", "Parse() - Bad integer value: yes"},
        {"items", "a,,b", true, "a|b", nullptr},
        {"items", "a, b", true, "a| b", nullptr},
        {"items", ",,,", true, "", nullptr},
        {"name", "x &amp; y &#x263A;", true, "x & y \xE2\x98\xBA", nullptr},
        {"always", "", true, "", nullptr},
        {"secret", "pa&quot;ss", true, "pa\"ss", nullptr},
        {"blob", "AAEC/w==", true, "000102ff", nullptr},
        {"blob", "", true, "", nullptr},
        {"blob", "AAE", false, "", nullptr}, // not Base64: refused rather than shortened
        {"blob", "AA*C", false, "", nullptr},
    };
    for (const auto& c : cases) {
        // The text goes into the document unescaped, so a row must spell quotes and ampersands as
        // entities.
        const std::string doc = std::string("<Kinds ") + c.attr + "=\"" + c.text + "\"/>";
        Kinds k;
        CLogCapture log;
        const int rc = k.FromXML(wxString::FromUTF8(doc.c_str()));
        // The temporary string lives until the end of this statement, which is long enough for the
        // lookup to read its wide text.
        const XMLAttribute& a = Attr(k, wxString::FromUTF8(c.attr).wc_str());
        EXPECT_EQ(rc == 0, c.ok) << doc;
        if (!c.ok) {
            // One bad attribute aborts the parse with this code and the general message, even when
            // the value itself was refused silently.
            EXPECT_EQ(rc, XML_ERROR_ABORTED) << doc;
            EXPECT_TRUE(Logged(log, "Aborting parsing of element <Kinds> due to attribute errors")) << doc;
        }
        EXPECT_EQ(ValueOf(k, c.attr), c.value) << doc;
        // After a parse exactly one of Parsed and Null is set on the attribute. Empty text counts
        // as parsed: count="" leaves 0 with Parsed set and Null clear.
        EXPECT_EQ(a.Has(XMLAttribute::Parsed), c.ok) << doc;
        EXPECT_EQ(a.Has(XMLAttribute::Null), !c.ok) << doc;
        if (c.message) {
            EXPECT_TRUE(Logged(log, c.message)) << doc << "\n" << LogText(log);
        } else {
            EXPECT_FALSE(Logged(log, "Parse() - Bad")) << doc << "\n" << LogText(log);
        }
        // The element counts as parsed even when its attributes were refused, so this flag alone
        // does not tell that the values are good.
        EXPECT_TRUE(k.ElementWasParsed()) << doc;
    }
}

TEST(XMLObject, TextValuesOfEveryLengthKeepTheirCharacters)
{
    // ASCII runs of lengths around the reader's blocks and its stack buffer, with a character
    // of two, three or four bytes at the start, inside or at the end, or none.
    const char* wide[] = {"", "\xC3\xA9", "\xE2\x98\xBA", "\xF0\x9F\x98\x80"};
    for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257, 300}) {
        for (const char* w : wide) {
            // Short lengths make positions coincide: for length 0 all three are the same, and for
            // length 1 the start and the middle are.
            for (size_t at : {size_t(0), length / 2, length}) {
                std::string text;
                for (size_t i = 0; i < length; ++i) {
                    if (i == at) text += w;
                    // The letters run through the alphabet, so a block of 16 characters that is
                    // lost, repeated or swapped changes the text.
                    text += char('a' + i % 26);
                }
                // The loop ends before i reaches length, so the end position is handled here. For
                // length 0 the loop never runs and the text is w alone.
                if (at == length) text += w;
                Kinds k;
                ASSERT_EQ(0, k.FromXML(wxString::FromUTF8(("<Kinds name=\"" + text + "\"/>").c_str()))) << text;
                EXPECT_EQ(text, std::string(k.name.utf8_str())) << length << " " << at;
            }
        }
    }
}

// Follows one record through setters, a parse and a return to null. HasX reports whether a
// document supplied the value, which is separate from the Null flag that setters clear.
TEST(XMLObject, AccessorsTrackNullAndParsed)
{
    Kinds k;
    EXPECT_EQ(k.AttrCount(), "count");
    EXPECT_EQ(k.AttrSecret(), "secret");
    EXPECT_EQ(k.GetCount(), 16);

    // A setter clears null but never makes HasX true.
    k.SetCount(5);
    EXPECT_EQ(k.GetCount(), 5);
    EXPECT_FALSE(k.HasCount());
    EXPECT_FALSE(Attr(k, L"count").Has(XMLAttribute::Null));
    k.SetName("gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(k.GetName(), wxString(L"gr\u00FC\u00DF"));
    k.SetName(L"wide");
    EXPECT_EQ(k.GetName(), "wide");
    k.SetSecret("s1");
    EXPECT_EQ(Secret(k.GetSecret()), "s1");
    EXPECT_FALSE(k.HasSecret());

    // The document leaves out secret, so the "s1" set above must be gone afterwards.
    ASSERT_EQ(k.FromXML(wxString("<Kinds count=\"7\" name=\"n\"/>")), 0);
    EXPECT_TRUE(k.HasCount());
    EXPECT_TRUE(k.HasName());
    EXPECT_FALSE(k.HasBig());
    EXPECT_TRUE(k.GetSecret().IsEmpty()) << "parse starts from the defaults";

    // Null with true puts the default back and forgets the parse; a later setter
    // leaves HasX as it was.
    k.SetCountNull(true);
    EXPECT_EQ(k.GetCount(), 16);
    EXPECT_FALSE(k.HasCount());
    EXPECT_TRUE(Attr(k, L"count").Has(XMLAttribute::Null));
    k.SetCount(8);
    EXPECT_FALSE(k.HasCount());
    // Null with false changes neither the value nor the parse mark, so name keeps "n" from the
    // document.
    k.SetNameNull(false);
    EXPECT_TRUE(k.HasName());
    EXPECT_EQ(k.GetName(), "n");

    // Members that no attribute is bound to.
    int other = 0;
    // The question is asked with the address of a member, so an address that was never declared
    // has to be answered with false.
    EXPECT_FALSE(k.AttributeWasParsed(&other));
}

// A strict record refuses an attribute that begins with a capital and aborts with count still at
// 16. A lenient one matches element and attribute names in any case. An unknown attribute does not
// stop the strict record from reading the ones after it.
TEST(XMLObject, StrictAndLenientNames)
{
    struct Case { bool strict; const char* doc; int rc; int count; const char* message; } cases[] = {
        {true, "<Kinds Count=\"3\"/>", XML_ERROR_ABORTED, 16,
         "Attribute 'Count' of element 'Kinds' does not begin with a lowercase letter."},
        {false, "<Kinds Count=\"3\"/>", 0, 3, nullptr},
        {false, "<kinds COUNT=\"4\"/>", 0, 4, nullptr},
        {true, "<kinds count=\"4\"/>", 0, 16, nullptr}, // another element: nothing stored
        {true, "<Kinds unknown=\"1\" count=\"5\"/>", 0, 5, nullptr},
    };
    for (const auto& c : cases) {
        Kinds k(c.strict);
        CLogCapture log;
        EXPECT_EQ(k.FromXML(wxString(c.doc)), c.rc) << c.doc;
        EXPECT_EQ(k.count, c.count) << c.doc;
        if (c.message) {
            EXPECT_TRUE(Logged(log, c.message)) << LogText(log);
        }
    }
}

// A return code of 0 does not mean that anything was stored; ElementWasParsed tells that. A
// matching element below a foreign root is not picked up, so count stays 16 instead of becoming 2.
TEST(XMLObject, DocumentsThatStoreNothing)
{
    struct Case { const char* doc; } cases[] = {{""}, {"<Other count=\"1\"><Kinds count=\"2\"/></Other>"}};
    for (const auto& c : cases) {
        Kinds k;
        EXPECT_EQ(k.FromXML(wxString(c.doc)), 0) << c.doc;
        EXPECT_FALSE(k.ElementWasParsed()) << c.doc;
        EXPECT_EQ(k.count, 16) << c.doc;
        EXPECT_FALSE(k.HasCount()) << c.doc;
    }
}

TEST(XMLObject, SecondDeclarationOfANameIsIgnored)
{
    struct Twice : XMLObject {
        Twice()
        {
            AddAttribute(L"v", &first, 1);
            AddAttribute(L"v", &second, 2);
            // Called after the declarations, since only attributes already in the table can
            // receive their defaults.
            SetToDefaults();
        }
        const wchar_t* GetElementName() const override { return L"T"; }
        int first = 0, second = 0;
    } t;
    ASSERT_EQ(t.FromXML(wxString("<T v=\"9\"/>")), 0);
    EXPECT_EQ(t.first, 9);
    // Zero is the member's own initializer: neither the default 2 nor the parsed 9 was written
    // through the ignored declaration.
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.GetAttributes().size(), 1u);
}

TEST(XMLObject, ChildrenAndLists)
{
    Holder h;
    // The document mixes repeated children, an unknown element and text. The entry "lost" sits
    // inside Unknown, which is skipped with everything in it, while "b" after it is still read.
    const char* doc =
        "<Holder title=\"t\">\n"
        " <Options level=\"1\"/>\n"
        " <Entries><Entry key=\"a\"/><Unknown><Entry key=\"lost\"/></Unknown><Entry key=\"b\"/></Entries>\n"
        " <Options level=\"2\"/>\n"
        " <Entries><Entry key=\"dropped\"/></Entries>\n"
        " text &amp; more\n"
        "</Holder>";
    ASSERT_EQ(h.FromXML(wxString(doc)), 0);
    EXPECT_EQ(h.title, "t");
    EXPECT_EQ(h.options.level, 2) << "a repeated fixed child holds its last occurrence";
    ASSERT_EQ(h.entries.Children().size(), 2u) << "a second wrapper is dropped with its children";
    // The list holds base pointers and this cast is unchecked, so it relies on each child being an
    // Entry.
    EXPECT_EQ(static_cast<Entry*>(h.entries.Children()[0])->key, "a");
    EXPECT_EQ(static_cast<Entry*>(h.entries.Children()[1])->key, "b");
    EXPECT_TRUE(h.GetCharacterData().Contains("text & more"));
    // Text belongs to the element that directly contains it, so the holder's text does not show up
    // in the list.
    EXPECT_TRUE(h.entries.GetCharacterData().empty());

    // A new parse starts over: the list's old children are gone.
    ASSERT_EQ(h.FromXML(wxString("<Holder/>")), 0);
    EXPECT_TRUE(h.entries.Children().empty());
    EXPECT_EQ(h.options.level, 0);
    EXPECT_FALSE(h.entries.ElementWasParsed());
}

// With a limit of 2 the third entry is left out and logged, but the parse still returns 0. A
// caller learns of the cut only from the log.
TEST(XMLObject, ListChildLimit)
{
    Entries list;
    list.SetChildLimit(2);
    CLogCapture log;
    ASSERT_EQ(list.FromXML(wxString("<Entries><Entry key=\"1\"/><Entry key=\"2\"/><Entry key=\"3\"/></Entries>")), 0);
    ASSERT_EQ(list.Children().size(), 2u);
    EXPECT_EQ(static_cast<Entry*>(list.Children()[1])->key, "2");
    EXPECT_TRUE(Logged(log, "XMLObjectList::ElementNameMatches() - Too many child elements encountered."));
}

// Given a separator, the parser reports a namespaced name as URI, separator and local name, here
// "urn:test:ovf Environment". The record declares its names in just that form. An attribute
// without a prefix belongs to no namespace and keeps its short name.
TEST(XMLObject, NamespaceSeparator)
{
    struct Env : XMLObject {
        Env()
        {
            AddAttribute(L"urn:test:ovf key", &key, false);
            AddAttribute(L"plain", &plain, false);
        }
        const wchar_t* GetElementName() const override { return L"urn:test:ovf Environment"; }
        wxString key, plain;
    };
    const char* doc = "<e:Environment xmlns:e=\"urn:test:ovf\" e:key=\"k\" plain=\"p\"/>";
    Env withNs;
    ASSERT_EQ(withNs.FromXML(wxString(doc), " "), 0);
    EXPECT_TRUE(withNs.ElementWasParsed());
    EXPECT_EQ(withNs.key, "k");
    EXPECT_EQ(withNs.plain, "p");

    Env withoutNs; // prefixed names do not match the URI form
    // Without a separator the root is reported as "e:Environment", which is simply another
    // element: the code is 0 and nothing is stored.
    ASSERT_EQ(withoutNs.FromXML(wxString(doc)), 0);
    EXPECT_FALSE(withoutNs.ElementWasParsed());
}

TEST(XMLObject, AttributeTableOrder)
{
    // Walks follow the table's bucket order, not the declaration order; writers,
    // Lua tables and SQL columns all depend on it staying the same.
    struct Syslogish : XMLObject {
        Syslogish()
        {
            AddAttribute(L"appliesTo", &s, false);
            AddAttribute(L"facility", &i[0], 16);
            AddAttribute(L"forwardLogs", &b, false);
            AddAttribute(L"host", &s2, false);
            AddAttribute(L"port", &i[1], 0);
            AddAttribute(L"format", &i[2], 0);
            AddAttribute(L"generatedEventsPerMinute", &i[3], 0);
        }
        wxString s, s2;
        int i[4] = {};
        bool b = false;
    } r;
    std::string order;
    // The lambda captures nothing; it reaches the string through the user pointer passed as the
    // last argument.
    r.EnumAttributes(
        [](const XMLObject*, const wchar_t* name, _PrimitiveType, const void*, void* user) {
            *static_cast<std::string*>(user) += std::string(wxString(name).utf8_str()) + " ";
            return true;
        },
        &order);
    // The attribute declared last comes first here. The text ends with a space because one follows
    // each name.
    EXPECT_EQ(order, "generatedEventsPerMinute appliesTo host forwardLogs facility format port ");
}

// Each character of delims separates on its own, so " ;" splits at a space or a semicolon. Empty
// pieces are dropped, spaces around a piece are kept, and without delimiters the whole text is one
// piece.
TEST(XMLObject, Tokenize)
{
    struct Case { const char* text; const char* delims; const char* expect; } cases[] = {
        {"a,b", ",", "a|b"},       {",,a,,b,,", ",", "a|b"}, {"a b;c", " ;", "a|b|c"},
        {"", ",", ""},             {",,,", ",", ""},         {" a , b ", ",", " a | b "},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        wxArrayString out;
        out.Add("kept");
        VykCore::Tokenize(out, wxString(c.text), wxString(c.delims));
        // Guards the access to the first element and its removal below.
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out[0], "kept") << "appends";
        out.RemoveAt(0);
        EXPECT_EQ(Join(out), c.expect) << c.text;
    }
}

// Accepts the plain form of 36 characters; braces, a missing digit and empty text are refused. A
// refused text must leave the target as it was, which the copy taken before the call shows.
TEST(XMLObject, GuidTexts)
{
    struct Case { const char* text; bool ok; } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", true},
        {"{0123abcd-4567-89ef-0123-456789abcdef}", false},
        {"0123abcd-4567-89ef-0123-456789abcde", false},
        {"", false},
    };
    for (const auto& c : cases) {
        _GUID g{};
        _GUID before = g;
        EXPECT_EQ(XMLObject::Parse(wxString(c.text), g), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(VykCore::toString(&g), c.text);
        } else {
            EXPECT_TRUE(VykCore::Equals(&g, &before)) << c.text;
        }
    }
}
