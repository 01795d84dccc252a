// Malformed and hostile documents: each ends in a parse error with a clear message,
// nothing crashes, and no secret reaches the log.
#include <gtest/gtest.h>

#include <string>
#include <wx/mstream.h>

#include "XmlTestRecords.h"

using namespace XmlTest;

namespace {

// Feeds raw bytes through a stream, so a NUL or broken UTF-8 reaches the parser unchanged instead
// of passing through a wxString conversion first.
int ParseBytes(XMLObject& o, const std::string& bytes)
{
    wxMemoryInputStream in(bytes.data(), bytes.size());
    return o.FromXML(in);
}

// The root adds one level to depth. With the limit of 256, Nested(255) is 256 levels deep and
// passes, while Nested(266) is 267 deep and is refused.
std::string Nested(int depth)
{
    std::string s = "<Holder>";
    for (int i = 0; i < depth; ++i)
        s += "<d>";
    for (int i = 0; i < depth; ++i)
        s += "</d>";
    return s + "</Holder>";
}

// Each entity refers ten times to the one before it, so l9 would expand to a billion copies of l0
// from a very short document.
std::string Laughs()
{
    std::string s = "<?xml version=\"1.0\"?><!DOCTYPE Holder [<!ENTITY l0 \"lollollollollollollollollollol\">";
    for (int i = 1; i <= 9; ++i)
        s += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string r;
            for (int j = 0; j < 10; ++j)
                r += "&l" + std::to_string(i - 1) + ";";
            return r;
        }() + "\">";
    return s + "]><Holder title=\"&l9;\"/>";
}

// A document cut exactly at the reader's chunk size.
std::string TruncatedAtChunk()
{
    std::string s = "<Holder title=\"";
    // The opening part has 15 characters and the closing quote and bracket take 2, so 2031 fill
    // characters bring the total to 2048. The start tag is complete; only the end tag is missing.
    s += std::string(2048 - s.size() - 2, 'x');
    s += "\">";
    EXPECT_EQ(s.size(), 2048u);
    return s;
}

} // namespace

TEST(XMLParseErrors, MalformedAndHostileDocuments)
{
    // In the invalid case the byte C3 announces a second byte that 28 cannot be; C0 AF is a
    // two-byte spelling of a slash. The NUL case passes the length 21, since a string built from
    // the literal alone would stop at the NUL.
    struct Case { const char* what; std::string doc; int rc; const char* message; } cases[] = {
        {"unclosed tag", "<Holder title=\"t\"><Options>", XML_ERROR_NO_ELEMENTS, "no element found"},
        {"mismatched tag", "<Holder></Options>", XML_ERROR_TAG_MISMATCH, "mismatched tag"},
        {"truncated at a chunk boundary", TruncatedAtChunk(), XML_ERROR_NO_ELEMENTS, "no element found"},
        {"invalid UTF-8", "<Holder title=\"\xC3\x28\"/>", XML_ERROR_INVALID_TOKEN, "not well-formed"},
        {"overlong UTF-8", "<Holder title=\"\xC0\xAF\"/>", XML_ERROR_INVALID_TOKEN, "not well-formed"},
        {"text after the root", "<Holder/>junk", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, "junk after document element"},
        {"undefined entity", "<Holder title=\"&nope;\"/>", XML_ERROR_UNDEFINED_ENTITY, "undefined entity"},
        {"entity expansion", Laughs(), XML_ERROR_AMPLIFICATION_LIMIT_BREACH, "amplification"},
        {"deep nesting", Nested(XMLObject::MaxNestingDepth + 10), XML_ERROR_ABORTED,
         "elements nested deeper than 256 levels"},
        {"external entity in a value",
         "<!DOCTYPE Holder [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><Holder title=\"&x;\"/>",
         XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF, "reference to external entity in attribute"},
        {"NUL byte", std::string("<Holder title=\"a\0b\"/>", 21), XML_ERROR_INVALID_TOKEN, "not well-formed"},
    };
    for (const auto& c : cases) {
        Holder h;
        CLogCapture log;
        EXPECT_EQ(ParseBytes(h, c.doc), c.rc) << c.what << "\n" << LogText(log);
        EXPECT_TRUE(Logged(log, "XML_ParseBuffer() failed.  Error code is")) << c.what;
        EXPECT_TRUE(Logged(log, c.message)) << c.what << "\n" << LogText(log);
    }
}

// The second "<" stands inside an unfinished tag, which is where the parser stops. Each control
// character is replaced by exactly one character, which keeps the caret under the right column.
TEST(XMLParseErrors, ErrorLocationIsShown)
{
    Holder h;
    CLogCapture log;
    EXPECT_NE(h.FromXML(wxString("<Holder>\n\t<Options level=\"1\" <bad/></Holder>")), 0);
    // The context line keeps columns: TAB shown as ".", line feeds as spaces, and the
    // caret line follows it.
    ASSERT_GE(log.records.size(), 3u);
    EXPECT_NE(LogText(log).find("<Holder> .<Options level=\"1\" <bad/>"), std::string::npos) << LogText(log);
    EXPECT_NE(std::string(log.records.back().msg.utf8_str()).find("^-- ** error location **"), std::string::npos) << LogText(log);
}

TEST(XMLParseErrors, WellFormedEdgeDocumentsParse)
{
    // Exactly one chunk, several chunks, a huge attribute and moderate nesting are
    // all fine.
    std::string exact = "<Holder title=\"";
    // Here the tail is 3 characters long, so the title gets 2048 - 15 - 3 = 2030 of them, the 2048
    // - 18 in the table.
    exact += std::string(2048 - exact.size() - 3, 'y') + "\"/>";
    ASSERT_EQ(exact.size(), 2048u);
    const std::string huge = "<Holder title=\"" + std::string(1 << 20, 'z') + "\"/>";
    struct Case { const char* what; std::string doc; size_t titleLen; } cases[] = {
        {"one chunk", exact, 2048 - 18},
        {"huge attribute", huge, 1u << 20},
        {"nesting at the limit", Nested(XMLObject::MaxNestingDepth - 1), 0},
        {"declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Holder title=\"\xE9\"/>", 1},
    };
    for (const auto& c : cases) {
        Holder h;
        EXPECT_EQ(ParseBytes(h, c.doc), 0) << c.what;
        EXPECT_EQ(h.title.length(), c.titleLen) << c.what;
    }
}

// In element content the reference is skipped and the parse succeeds, unlike in an attribute
// value, where it is an error.
TEST(XMLParseErrors, ExternalEntitiesAreNeverRead)
{
    Holder h;
    ASSERT_EQ(h.FromXML(wxString("<!DOCTYPE Holder [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Holder>a&x;b</Holder>")), 0);
    EXPECT_EQ(h.GetCharacterData(), "ab");
}

TEST(XMLParseErrors, SecretsNeverReachTheLog)
{
    // A secret attribute in the document, in records that exist and in list children
    // not yet created when the error strikes; also with a namespace prefix.
    struct Case { const char* what; std::string doc; } cases[] = {
        {"bad token after the secret", "<Kinds secret=\"TopSecret1\" count=\"1\" <x/></Kinds>"},
        {"error inside the secret", "<Kinds secret='TopSecret1<'/>"},
        {"secret of a list child", "<Holder><Entries><Entry password=\"TopSecret1\" = /></Entries></Holder>"},
        {"prefixed secret", "<Holder xmlns:p=\"urn:p\"><Entries><Entry p:password = \"TopSecret1\" & /></Entries></Holder>"},
        {"bad value after the secret", "<Kinds secret=\"TopSecret1\" count=\"x\"/>"},
        {"tabs around the equals sign", "<Kinds secret\t=\t\"TopSecret1\" count=\"1\" <x/></Kinds>"},
        {"tab after the equals sign", "<Kinds secret=\t\"TopSecret1\" count=\"x\"/>"},
        {"line break before the equals sign", "<Kinds secret\r\n=\"TopSecret1\" count=\"x\"/>"},
        {"tabs between attributes", "<Kinds\tsecret=\"TopSecret1\"\tcount=\"x\"/>"},
    };
    for (const auto& c : cases) {
        // Capture starts before the records are built, so lines logged by their constructors count
        // too.
        CLogCapture log;
        CTraceMasks masks({"XML"});
        Kinds k;
        Holder h;
        // Searching backwards from position 0 can match only at the start, so the root element
        // decides which record parses the document.
        const int rc = c.doc.rfind("<Kinds", 0) == 0 ? ParseBytes(k, c.doc) : ParseBytes(h, c.doc);
        EXPECT_NE(rc, 0) << c.what;
        EXPECT_FALSE(Logged(log, "TopSecret1")) << c.what << "\n" << LogText(log);
        // The shorter text also finds a secret that was cut off before its last digit.
        EXPECT_FALSE(Logged(log, "TopSecret")) << c.what << "\n" << LogText(log);
    }
}

// A failed parse does not roll back. The error comes only at the end of the text, after both
// entries were created, so a caller must check the code before using the record.
TEST(XMLParseErrors, FailedParseKeepsWhatWasStored)
{
    Holder h;
    EXPECT_NE(h.FromXML(wxString("<Holder title=\"t\"><Entries><Entry key=\"a\"/><Entry key=\"b\"/>")), 0);
    EXPECT_EQ(h.title, "t");
    EXPECT_EQ(h.entries.Children().size(), 2u) << "created children stay in the list";
}
