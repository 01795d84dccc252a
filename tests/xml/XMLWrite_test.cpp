// Writing records as XML, copying them through their text; real XML readers read what is written.
#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <wx/sstream.h>
#include <wx/mstream.h>
#include <wx/txtstrm.h>

#include "TestSupport.h"
#include "xml/XmlTestRecords.h"
#include "xml/XMLWriter.h"

using namespace XmlTest;
using namespace VykTest;

namespace {

// The text form through a plain text stream with LF line ends.
std::string TextForm(XMLObject& o, unsigned depth, bool all)
{
    wxStringOutputStream s(nullptr, wxConvUTF8);
    {
        wxTextOutputStream t(s, wxEOL_UNIX, wxConvUTF8);
        o.ToXML(t, depth, all);
    }
    return std::string(s.GetString().utf8_str());
}

// The byte form.
std::string Bytes(XMLObject& o, bool all = false)
{
    wxMemoryOutputStream m;
    // The cast selects the form of ToXML that takes a byte stream. The string is sized first
    // because CopyTo only fills memory that already exists.
    o.ToXML(static_cast<wxOutputStream&>(m), 0, all);
    std::string out(m.GetLength(), '\0');
    m.CopyTo(&out[0], out.size());
    return out;
}

std::string Utf8(const wxString& s)
{
    return std::string(s.utf8_str());
}

std::string Shell(const std::string& cmd, int* status) { return VykTest::CommandOutput(cmd, status); }

// A record that declares no attributes, for checking that asking for all of them still yields a
// bare element.
class NoAttrs : public XMLObject {
public:
    const wchar_t* GetElementName() const override { return L"NoAttrs"; }
};

// A record with a derived member kept in step before writing.
class Derived : public XMLObject {
public:
    Derived() { AddAttribute(L"text", &text, false); }
    const wchar_t* GetElementName() const override { return L"Derived"; }
    // Rebuilds text from number before a write, so number 7 is written as "n7". The counter shows
    // how many writes asked for it.
    void BeforePrint() override
    {
        ++prints;
        text = wxString::Format("n%d", number);
    }
    int number = 0;
    int prints = 0;
    wxString text;
};

// A list of Kinds. With unwrapped set, its children are written without the surrounding Items
// element.
class Items : public XMLObjectList {
public:
    explicit Items(bool unwrapped = false) : XMLObjectList(true, unwrapped) {}
    const wchar_t* GetElementName() const override { return L"Items"; }
    const wchar_t* ChildElementName() const override { return L"Kinds"; }
    // Returns a new heap object without an owner, so the caller has to take it over.
    XMLObject* CreateListElement() const override { return new Kinds; }
};

wxArrayString Array(std::initializer_list<const wchar_t*> items)
{
    wxArrayString a;
    for (const wchar_t* i : items)
        a.Add(i);
    return a;
}

// Every member of two Kinds records equal, and the same parsed flags.
void ExpectSame(const Kinds& a, const Kinds& b)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(Hex(a.blob), Hex(b.blob));
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.plainFlag, b.plainFlag);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.plainInt, b.plainInt);
    EXPECT_EQ(a.big, b.big);
    EXPECT_EQ(Utf8(a.name), Utf8(b.name));
    EXPECT_EQ(Utf8(a.always), Utf8(b.always));
    // The secrets are compared as clear bytes with their lengths. Both buffers go back with length
    // + 1, and a null pointer is replaced by "" because a string cannot be built from null.
    char *sa = nullptr, *sb = nullptr;
    size_t la = 0, lb = 0;
    a.secret.getContentsUtf8(sa, la);
    b.secret.getContentsUtf8(sb, lb);
    EXPECT_EQ(std::string(sa ? sa : "", la), std::string(sb ? sb : "", lb));
    wxSecureString::FreeContents(sa, la + 1);
    wxSecureString::FreeContents(sb, lb + 1);
    // Protects the indexing in the loop below. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(a.items.size(), b.items.size());
    for (size_t i = 0; i < a.items.size(); ++i)
        EXPECT_EQ(Utf8(a.items[i]), Utf8(b.items[i]));
}

} // namespace

// The depth is the number of leading tabs. The level of a new Options equals its default, so no
// attribute is written.
TEST(XMLWrite, EmptyRecordAtDepthTwo)
{
    Options o;
    EXPECT_EQ(TextForm(o, 2, false), "\t\t<Options />\n");
    NoAttrs n;
    EXPECT_EQ(TextForm(n, 0, true), "<NoAttrs />\n");
}

// Whether an attribute is left out depends on its value, not on whether a setter ran: count was
// set to 16, its default, and is still omitted. The attributes plainInt and always have no default
// and are written even when untouched, while an empty secret or blob is omitted. Asking for all
// writes each of them.
TEST(XMLWrite, DefaultsAreLeftOutUnlessAll)
{
    Kinds k;
    k.SetCount(16);
    const std::string some = TextForm(k, 0, false);
    EXPECT_EQ(some.find("count="), std::string::npos) << some;
    EXPECT_NE(some.find(" plainInt=\"0\""), std::string::npos) << some;
    EXPECT_NE(some.find(" always=\"\""), std::string::npos) << some;
    EXPECT_EQ(some.find("name="), std::string::npos) << some;
    EXPECT_EQ(some.find("secret="), std::string::npos) << some;
    EXPECT_EQ(some.find("blob="), std::string::npos) << some;
    EXPECT_EQ(some.find("items="), std::string::npos) << some;
    const std::string every = TextForm(k, 0, true);
    for (const char* a : {" count=\"16\"", " name=\"\"", " secret=\"\"", " blob=\"\"", " items=\"\"", " id=\"0\""})
        EXPECT_NE(every.find(a), std::string::npos) << a << " in " << every;
}

TEST(XMLWrite, AttributeAndCharacterDataEscaping)
{
    // Attribute values need tab, line feed and carriage return as character references, since a
    // parser turns the raw characters into spaces there. Character data keeps them, and quotes
    // too. In the last row U+FDD0, U+FFFE, 7F and 84 each become U+FFFD, the bytes EF BF BD, while
    // U+0085 stays as C2 85.
    struct Case {
        const wchar_t* in;
        const char* attr;
        const char* charData;
    } cases[] = {
        {L"a\n\"", "a&#xA;&quot;", "a\n\""},
        {L"\t\r'", "&#x9;&#xD;&apos;", "\t\r'"},
        {L"<&>", "&lt;&amp;&gt;", "&lt;&amp;&gt;"},
        {L"plain text", "plain text", "plain text"},
        {L"\U0001F600 \u00e9", "\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
        {L"\uFDD0\uFFFE\x7f\x84\x85", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC2\x85",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC2\x85"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8(XMLObject::QuoteAttribute(c.in)), c.attr);
        EXPECT_EQ(Utf8(XMLObject::QuoteCharData(c.in)), c.charData);
    }
    EXPECT_TRUE(XMLObject::QuoteAttribute(wxString()).empty());
}

TEST(XMLWrite, IllegalCharactersBecomeReplacementAndAreLogged)
{
    CLogCapture log;
    Kinds k;
    // The literal is split so that the b is not read as one more digit of the hex escape.
    k.SetName(L"a\x01" L"b");
    const std::string text = TextForm(k, 0, false);
    EXPECT_NE(text.find(" name=\"a\xEF\xBF\xBD" "b\""), std::string::npos) << text;
    EXPECT_TRUE(Logged(log, "had to replace some ASCII control characters")) << LogText(log);
    // Messages may be logged at several levels; at least one record must have the debug level.
    bool debug = false;
    for (const CapturedRecord& r : log.records)
        debug |= r.level == wxLOG_Debug;
    EXPECT_TRUE(debug);
    // A lone surrogate cannot be written as UTF-8: it is replaced too, the rest stays.
    wxString lone(L"x");
    // Appended as a number because a string literal cannot name a surrogate with a universal
    // character escape.
    lone += static_cast<wchar_t>(0xD800);
    lone += L"y";
    k.SetName(lone);
    const std::string bytes = Bytes(k);
    EXPECT_NE(bytes.find(" name=\"x\xEF\xBF\xBDy\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("/>\r\n"), std::string::npos) << bytes;
}

// Looks at the byte before each line feed, then checks how the document ends. The text from
// toString must equal the byte form, CR LF included.
TEST(XMLWrite, ByteFormEndsEveryLineWithCrLf)
{
    Holder h;
    h.title = L"t";
    h.options.level = 3;
    const std::string bytes = Bytes(h);
    size_t lf = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n') {
            ++lf;
            // Makes sure there is a byte before this one, as the next check reads it.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(bytes[i - 1], '\r') << bytes;
        }
    // Without a lower bound the loop would also pass on output that has no line ends.
    EXPECT_GE(lf, 2u);
    // The closing tag has 9 characters and the line end 2, so a last match at size - 11 means that
    // nothing follows it.
    EXPECT_EQ(bytes.rfind("</Holder>\r\n"), bytes.size() - 11) << bytes;
    EXPECT_EQ(Utf8(h.toString()), bytes);
}

// Child elements come first, each level one tab deeper, and the character data follows. The text
// is not indented, since added tabs would become part of it when read back. The single quotes of
// the input come out as double quotes.
TEST(XMLWrite, ChildrenAndCharacterData)
{
    Holder h;
    ASSERT_EQ(h.FromXML(wxString(L"<Holder title='x'><Options level='2'/><Entries><Entry key='k'/></Entries>"
                                 L"line1\nline2 \"q\"</Holder>")),
              0);
    EXPECT_EQ(TextForm(h, 0, false), "<Holder title=\"x\">\n"
                                     "\t<Options level=\"2\" />\n"
                                     "\t<Entries>\n"
                                     "\t\t<Entry key=\"k\" />\n"
                                     "\t</Entries>\n"
                                     "line1\nline2 \"q\"\n"
                                     "</Holder>\n");
}

// Copying goes through the written text, so it runs the hook as well: one call from TextForm and
// one from TryCopyFrom make 2. The copy receives "n7" by parsing, not from its own number, which
// is 0.
TEST(XMLWrite, BeforePrintRunsForEveryWrite)
{
    Derived d;
    d.number = 7;
    EXPECT_EQ(TextForm(d, 0, false), "<Derived text=\"n7\" />\n");
    Derived copy;
    EXPECT_TRUE(copy.TryCopyFrom(d));
    EXPECT_EQ(Utf8(copy.text), "n7");
    EXPECT_EQ(d.prints, 2);
}

// Empty items are dropped together with their separator, so two empty items and "c" give just "c".
// The space after the separator belongs to this form only; the items attribute is written without
// it.
TEST(XMLWrite, PrintJoinsWithSeparatorAndSpace)
{
    EXPECT_EQ(Utf8(XMLObject::Print(Array({L"a", L"b"}), L',')), "a, b");
    EXPECT_EQ(Utf8(XMLObject::Print(Array({L"", L"", L"c"}), L';')), "c");
    EXPECT_EQ(Utf8(XMLObject::Print(wxArrayString(), L',')), "");
}

// A record written and read back equals the original, for each kind of attribute.
TEST(XMLWrite, RoundTripEveryKind)
{
    // Each case changes a new record through a plain function pointer, which works because the
    // lambdas capture nothing.
    struct Case {
        const char* what;
        void (*set)(Kinds&);
    } cases[] = {
        {"id", [](Kinds& k) { k.SetID(INT_MIN); }},
        {"blob", [](Kinds& k) {
             wxMemoryBuffer b;
             // The length is given because the data starts with a NUL: the six bytes are 00, 01,
             // FF and the three markup characters.
             b.AppendData("\0\x01\xff<&\"", 6);
             k.SetBlob(b);
         }},
        {"flag false", [](Kinds& k) { k.SetFlag(false); }},
        {"plainFlag true", [](Kinds& k) { k.plainFlag = true; }},
        {"count", [](Kinds& k) { k.SetCount(INT_MAX); }},
        {"plainInt", [](Kinds& k) { k.plainInt = -42; }},
        {"big min", [](Kinds& k) { k.SetBig(LLONG_MIN); }},
        {"big max", [](Kinds& k) { k.SetBig(LLONG_MAX); }},
        {"name", [](Kinds& k) { k.SetName(L"\t<a & b>\r\n\"'\U0001F600\u00e9 "); }},
        {"always", [](Kinds& k) { k.always = L"  spaced  "; }},
        {"secret", [](Kinds& k) { k.SetSecret(L"p\"&<w>'\n\U0001F511"); }},
        {"items", [](Kinds& k) { k.SetItems(Array({L"x", L" y", L"z z", L"\u00e9"})); }},
        {"everything", [](Kinds& k) {
             k.SetID(5);
             k.SetName(L"n");
             k.SetSecret(L"s");
             k.SetItems(Array({L"one"}));
             // Both 0 values differ from the defaults, -1 for big and 16 for count, so they have
             // to be written to survive.
             k.SetBig(0);
             k.SetCount(0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In the short form an omitted attribute must come back as its default; in the full form
        // each one is read from its own text. Both have to give equal records.
        for (bool all : {false, true}) {
            Kinds original;
            c.set(original);
            const wxString text = original.toString(all);
            Kinds parsed;
            ASSERT_EQ(parsed.FromXML(text), 0) << Utf8(text);
            ExpectSame(original, parsed);
            Kinds copied;
            ASSERT_TRUE(copied.TryCopyFrom(original));
            ExpectSame(original, copied);
            // and again: a copy of a copy is the same
            Kinds again;
            // A fault that adds or loses a little on every pass may only show after a second copy.
            ASSERT_TRUE(again.TryCopyFrom(copied));
            ExpectSame(original, again);
        }
    }
}

// The secret takes the same path through escaped text as other values. HasSecret is true in the
// copy although the source only used a setter, because the copy parsed the attribute.
TEST(XMLWrite, SecretIsEscapedAndCopied)
{
    Kinds k;
    k.SetSecret(L"a\"b&c");
    const std::string text = TextForm(k, 0, false);
    EXPECT_NE(text.find(" secret=\"a&quot;b&amp;c\""), std::string::npos) << text;
    Kinds copy;
    copy.CopyFrom(k);
    char* clear = nullptr;
    size_t len = 0;
    copy.secret.getContentsUtf8(clear, len);
    EXPECT_EQ(std::string(clear ? clear : "", len), "a\"b&c");
    wxSecureString::FreeContents(clear, len + 1);
    EXPECT_TRUE(copy.HasSecret());
}

// Writing the items joined by separator and space read them back with a leading space,
// and every further copy added one more.
TEST(XMLWrite, TextListsSurviveRepeatedCopies)
{
    Kinds k;
    k.SetItems(Array({L"x", L"", L"y"}));
    // The empty item is not written, so the copies hold two items instead of three.
    EXPECT_NE(TextForm(k, 0, false).find(" items=\"x,y\""), std::string::npos);
    Kinds a, b;
    a.CopyFrom(k);
    b.CopyFrom(a);
    ASSERT_EQ(b.items.size(), 2u);
    EXPECT_EQ(Utf8(b.items[0]), "x");
    EXPECT_EQ(Utf8(b.items[1]), "y");
}

// The count of 16 equals the default and is not written, so the copy sees no such attribute and
// reports HasCount as false. The value 5 that the target held in big is replaced by the default
// -1, so a copy does not merge with old contents.
TEST(XMLWrite, CopyCopiesDefaultsAsNull)
{
    Kinds k;
    k.SetCount(16);
    k.SetName(L"n");
    Kinds c;
    c.SetBig(5);
    c.CopyFrom(k);
    EXPECT_FALSE(c.HasCount());
    EXPECT_EQ(c.count, 16);
    EXPECT_TRUE(c.HasName());
    EXPECT_EQ(c.big, -1);
    EXPECT_FALSE(c.HasBig());
}

// An empty list writes no wrapper, even when all attributes are asked for. Copying must still
// succeed on that empty text and remove the two children the target had.
TEST(XMLWrite, EmptyListWritesNothingAndCopyEmptiesTarget)
{
    Entries empty;
    EXPECT_EQ(TextForm(empty, 0, true), "");
    EXPECT_EQ(Bytes(empty), "");
    Entries full;
    ASSERT_EQ(full.FromXML(wxString(L"<Entries><Entry key='a'/><Entry key='b'/></Entries>")), 0);
    ASSERT_EQ(full.Children().size(), 2u);
    EXPECT_TRUE(full.TryCopyFrom(empty));
    EXPECT_TRUE(full.Children().empty());
}

TEST(XMLWrite, ListCopyMakesOwnChildren)
{
    Entries src;
    ASSERT_EQ(src.FromXML(wxString(L"<Entries><Entry key='a' password='p1'/><Entry key='b'/></Entries>")), 0);
    Entries dst;
    dst.CopyFrom(src);
    ASSERT_EQ(dst.Children().size(), 2u);
    // Different addresses show that the target built its own children instead of sharing the
    // source's pointers.
    EXPECT_NE(dst.Children()[0], src.Children()[0]);
    EXPECT_EQ(Utf8(static_cast<Entry*>(dst.Children()[1])->key), "b");
}

// The children of an unwrapped list alone are several top-level elements, which no parser
// takes as one document: the copy used to come out empty.
TEST(XMLWrite, UnwrappedListCopies)
{
    Items src(true);
    for (int i = 0; i < 3; ++i) {
        Kinds* k = new Kinds;
        k->SetID(i + 1);
        // The children are handed over as raw pointers and this test does not delete them.
        src.Children().Append(k);
    }
    const std::string text = TextForm(src, 0, false);
    // Confirms that the children really are written without a wrapper, so the copy below exercises
    // the unusual form.
    EXPECT_EQ(text.find("<Items"), std::string::npos) << text;
    Items dst(true);
    EXPECT_TRUE(dst.TryCopyFrom(src));
    ASSERT_EQ(dst.Children().size(), 3u);
    EXPECT_EQ(static_cast<Kinds*>(dst.Children()[2])->id, 3);
}

// A copy that does not read back is reported, and the target is not left half-filled.
TEST(XMLWrite, FailedCopyIsReported)
{
    Kinds src;
    src.SetName(L"n");
    Options target;
    // A value other than 0 makes it visible that the failed copy reset the target.
    target.level = 9;
    CLogCapture log;
    EXPECT_FALSE(target.TryCopyFrom(src));
    EXPECT_EQ(target.level, 0);
    EXPECT_TRUE(Logged(log, "CopyFrom() - the text of element <Kinds> does not read back into element <Options>"))
        << LogText(log);
    target.CopyFrom(src); // the reference form reports the same way
    // Both failed calls together must leave exactly two messages, one from each form.
    EXPECT_EQ(log.Count("CopyFrom()"), 2u);
}

// Appends far more than a small buffer holds, then two more bytes. Offset 99999 is the last x, so
// reading "xyz" there shows that the pieces join without a gap.
TEST(XMLWrite, SecureBytesGrowAndWipe)
{
    XMLSecureBytes b;
    std::string big(100000, 'x');
    EXPECT_TRUE(b.Append(big.data(), big.size()));
    EXPECT_TRUE(b.Append("yz", 2));
    EXPECT_EQ(b.Size(), 100002u);
    EXPECT_EQ(std::string(b.Data() + 99999, 3), "xyz");
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_FALSE(b.Failed());
}

// Real readers: xmllint accepts the documents, Python's ElementTree reads the same values.
TEST(XMLWrite, PeersReadWhatIsWritten)
{
    TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    Holder h;
    // The title mixes markup, both quote kinds, white space and a character outside the basic
    // plane, all of which must return unchanged from the foreign reader.
    h.title = L"T <&> \"q\" 'a'\t\r\n\U0001F600";
    h.options.level = -7;
    Entry* e = new Entry;
    e->key = L"k\u00e9y";
    e->password.assign(L"pw&\"<");
    h.entries.Children().Append(e);
    const std::string bytes = Bytes(h);
    const std::string path = dir.Path() + "/doc.xml";
    ASSERT_TRUE(WriteFile(path, bytes));
    int status = 0;
    // Error output is merged into the result, so a failure shows what xmllint complained about.
    const std::string lint = Shell("xmllint --noout '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;
    // The script joins the values with a bar and writes UTF-8 bytes directly, so the result does
    // not depend on the console encoding of Python. The tab, CR and LF of the title survive
    // because they were written as character references.
    const std::string py = Shell("python3 -c \"import sys,xml.etree.ElementTree as E\n"
                                 "r=E.parse(sys.argv[1]).getroot()\n"
                                 "sys.stdout.buffer.write(r.get('title').encode('utf-8')+b'|'+"
                                 "r.find('Options').get('level').encode()+b'|'+"
                                 "r.find('Entries/Entry').get('key').encode('utf-8')+b'|'+"
                                 "r.find('Entries/Entry').get('password').encode('utf-8'))\" '" +
                                     path + "'",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(py, "T <&> \"q\" 'a'\t\r\n\xF0\x9F\x98\x80|-7|k\xC3\xA9y|pw&\"<");

    // Every kind, all attributes written.
    Kinds every;
    // U+0001 and U+FFFF are not allowed in XML and come back as U+FFFD, while U+10FFFF, the
    // highest code point, is kept as F4 8F BF BF.
    every.SetName(L"\x01\uFFFF\U0010FFFF");
    wxMemoryBuffer blob;
    blob.AppendData("\0\1", 2);
    every.SetBlob(blob);
    every.SetItems(Array({L"a", L"b"}));
    every.SetSecret(L"s");
    ASSERT_TRUE(WriteFile(path, Bytes(every, true)));
    const std::string lint2 = Shell("xmllint --noout '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << lint2;
    const std::string py2 = Shell("python3 -c \"import sys,xml.etree.ElementTree as E\n"
                                  "r=E.parse(sys.argv[1]).getroot()\n"
                                  "sys.stdout.buffer.write('|'.join(r.get(n) for n in "
                                  "('name','blob','items','secret','big','flag')).encode('utf-8'))\" '" +
                                      path + "'",
                                  &status);
    // The blob bytes 00 01 read as "AAE=". The values -1 and true are untouched defaults, present
    // only because all attributes were written.
    EXPECT_EQ(py2, "\xEF\xBF\xBD\xEF\xBF\xBD\xF4\x8F\xBF\xBF|AAE=|a,b|s|-1|true");
}
