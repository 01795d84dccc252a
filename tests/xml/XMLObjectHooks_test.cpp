// Hooks a record may override, enumeration, traces and unusual input streams.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <wx/stream.h>

#include "XmlTestRecords.h"

using namespace XmlTest;

namespace {

// A record whose hooks can refuse, and which renames an inherited attribute.
class Hooked : public Kinds {
public:
    // Kinds registers its attributes in its own constructor, which has already run, so there is an
    // entry to rename here. SetToDefaults() follows the replacement so that count holds the new
    // default, 5, before anything is parsed.
    Hooked() { ReplaceAttribute(L"count", L"total", &count, 5, false); SetToDefaults(); }
    const wchar_t* GetElementName() const override { return L"Hooked"; }
    bool refuseAttributes = false;
    bool refuseEnd = false;
    bool throwAtEnd = false;
    int endAttributesCalls = 0;
    int endElementCalls = 0;

protected:
    // Counts the call before answering, so a refusal is counted too. Returning false makes
    // FromXML() end with XML_ERROR_ABORTED, and EndElement() is then not reached.
    bool EndAttributes() override
    {
        ++endAttributesCalls;
        return !refuseAttributes;
    }
    bool EndElement() override
    {
        // Must come before the throw, or the throwing case would report no call at all.
        ++endElementCalls;
        if (throwAtEnd)
            throw std::runtime_error("hook failed");
        return !refuseEnd;
    }
};

// Hands out its bytes, then fails (not at its end) on every further read.
class FailingStream : public wxInputStream {
public:
    explicit FailingStream(std::string bytes) : m_bytes(std::move(bytes)) {}

protected:
    // Copies at most what is left, so a document shorter than the buffer arrives as one short read
    // and the failure only shows on the next call. m_pos never passes the size, so the subtraction
    // cannot wrap.
    size_t OnSysRead(void* buffer, size_t size) override
    {
        if (m_pos >= m_bytes.size()) {
            // A read error instead of wxSTREAM_EOF is what tells this stream apart from one that
            // simply ends.
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        const size_t n = std::min(size, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    std::string m_bytes;
    size_t m_pos = 0;
};

// With m_unwrapped set, the document's root is taken as a child of the list and not as the list's
// own element.
class Unwrapped : public Entries {
public:
    Unwrapped() : Entries() { m_unwrapped = true; }
};

} // namespace

TEST(XMLObjectHooks, RefusingHooksAbortTheParse)
{
    struct Case { bool refuseAttributes, refuseEnd, throwAtEnd; int rc; const char* message; } cases[] = {
        {false, false, false, 0, nullptr},
        {true, false, false, XML_ERROR_ABORTED,
         "Aborting parsing of element <Hooked> due to attribute errors at XML source line 1"},
        {false, true, false, XML_ERROR_ABORTED, "Aborting parsing at XML source line 1"},
        // An exception never unwinds through the parser: it ends the parse.
        {false, false, true, XML_ERROR_ABORTED, "hook failed"},
    };
    for (const auto& c : cases) {
        // A new record for each row starts both call counters at zero.
        Hooked h;
        h.refuseAttributes = c.refuseAttributes;
        h.refuseEnd = c.refuseEnd;
        h.throwAtEnd = c.throwAtEnd;
        CLogCapture log;
        // The child <x/> also ends, yet endElementCalls is expected to be 1: the hook runs for the
        // record's own element, not for an ignored child.
        EXPECT_EQ(h.FromXML(wxString("<Hooked total=\"3\"><x/></Hooked>")), c.rc);
        EXPECT_EQ(h.endAttributesCalls, 1);
        EXPECT_EQ(h.endElementCalls, c.refuseAttributes ? 0 : 1);
        if (c.message) {
            EXPECT_TRUE(Logged(log, c.message)) << LogText(log);
        }
    }
}

TEST(XMLObjectHooks, ReplacedAttributeTakesTheNewName)
{
    Hooked h;
    EXPECT_EQ(h.count, 5);
    // AttrCount() reports the name now bound to the member, so it follows the replacement.
    EXPECT_EQ(h.AttrCount(), "total");
    EXPECT_TRUE(h.GetAttributes().find("count") == h.GetAttributes().end());
    ASSERT_EQ(h.FromXML(wxString("<Hooked count=\"1\" total=\"2\"/>")), 0);
    EXPECT_EQ(h.count, 2);
    EXPECT_TRUE(h.HasCount());
}

TEST(XMLObjectHooks, EnumerationStopsWhenTheCallbackSaysSo)
{
    Holder h;
    int seen = 0;
    // The callback increments first and compares second: the first child gives 1 < 1, which is
    // false and stops the walk. The counter travels through the user pointer because a lambda used
    // as a plain function pointer cannot capture.
    auto countChild = [](const XMLObject*, const XMLObject*, void* user) { return ++*static_cast<int*>(user) < 1; };
    EXPECT_FALSE(h.EnumChildObjects(countChild, &seen));
    EXPECT_EQ(seen, 1);
    seen = 0;
    auto all = [](const XMLObject*, const XMLObject*, void* user) { return ++*static_cast<int*>(user) > 0; };
    EXPECT_TRUE(h.EnumChildObjects(all, &seen));
    EXPECT_EQ(seen, 2);

    Kinds k;
    seen = 0;
    auto firstAttribute = [](const XMLObject*, const wchar_t*, _PrimitiveType, const void*, void* user) {
        ++*static_cast<int*>(user);
        return false;
    };
    EXPECT_FALSE(k.EnumAttributes(firstAttribute, &seen));
    EXPECT_EQ(seen, 1);
}

TEST(XMLObjectHooks, TracesNameWhatIsIgnoredButNeverSecrets)
{
    const char* doc = "<Kinds extra=\"e\" secret=\"hidden\" count=\"1\"><Child/></Kinds>";
    {
        // The mask has to be on before the record is built. The block ends its lifetime, so the
        // record made after it starts with tracing off.
        CTraceMasks masks({"XML"});
        Kinds k;
        CLogCapture log;
        ASSERT_EQ(k.FromXML(wxString(doc)), 0);
        EXPECT_TRUE(Logged(log, "Parsing XML Element <Kinds>")) << LogText(log);
        EXPECT_TRUE(Logged(log, "Finished XML Element </Kinds>"));
        EXPECT_TRUE(Logged(log, "Attribute extra=\"e\" being ignored by element <Kinds>"));
        EXPECT_TRUE(Logged(log, "Child element <Child> being ignored by element <Kinds>"));
        EXPECT_TRUE(Logged(log, "XMLObject::SetAttribute() - 'count' -> '1'"));
        // The secret is traced by name with its value left blank, and the check below makes sure
        // the value appears in no other message either.
        EXPECT_TRUE(Logged(log, "XMLObject::SetAttribute() - 'secret' -> ''"));
        EXPECT_FALSE(Logged(log, "hidden"));
    }
    // A record built while the mask was off stays silent.
    Kinds quiet;
    CTraceMasks masks({"XML"});
    CLogCapture log;
    ASSERT_EQ(quiet.FromXML(wxString(doc)), 0);
    EXPECT_TRUE(log.records.empty()) << LogText(log);
}

TEST(XMLObjectHooks, StreamsThatFailOrEndOnAChunkBoundary)
{
    // A failing stream ends the read; what arrived decides the result.
    struct Case { std::string doc; bool ok; } cases[] = {
        {"<Holder title=\"t\"/>", true},
        {"<Holder title=\"t\"><Options>", false},
        {"<Holder title=\"" + std::string(5000, 'x') + "\"/>", true},
        {"<Holder title=\"" + std::string(5000, 'x'), false},
    };
    for (const auto& c : cases) {
        Holder h;
        FailingStream in(c.doc);
        // Only the first 40 characters go into the failure text, which keeps the 5000-character
        // titles out of the test output.
        EXPECT_EQ(h.FromXML(in) == 0, c.ok) << c.doc.substr(0, 40);
        if (c.ok) {
            EXPECT_FALSE(h.title.empty()) << c.doc.substr(0, 40);
        }
    }
}

TEST(XMLObjectHooks, UnwrappedListTakesItsChildAsRoot)
{
    Unwrapped list;
    ASSERT_EQ(list.FromXML(wxString("<Entry key=\"solo\"/>")), 0);
    ASSERT_EQ(list.Children().size(), 1u);
    EXPECT_EQ(static_cast<Entry*>(list.Children()[0])->key, "solo");

    // An ordinary list treats the same <Entry> as its own root, so the parse succeeds but adds no
    // child.
    Entries wrapped;
    ASSERT_EQ(wrapped.FromXML(wxString("<Entry key=\"solo\"/>")), 0);
    EXPECT_TRUE(wrapped.Children().empty());
}

TEST(XMLObjectHooks, CharacterDataOnlyWhereKept)
{
    Holder h;
    // Text on both sides of a child is joined, and CDATA is added with its markup characters
    // intact: "a", "b" and "<c>" give "ab<c>". The child's own text stays out.
    ASSERT_EQ(h.FromXML(wxString("<Holder>a<Options>dropped</Options>b<![CDATA[<c>]]></Holder>")), 0);
    EXPECT_EQ(h.GetCharacterData(), "ab<c>");
    Kinds k;
    ASSERT_EQ(k.FromXML(wxString("<Kinds>text</Kinds>")), 0);
    EXPECT_TRUE(k.GetCharacterData().empty());
}
