/*
 * Checks the CAgentEvent record: its defaults, reading it from XML, setting and copying it,
 * mapping log levels to severities, and writing it as JSON. Two states of an attribute are kept
 * apart throughout: null, which a setter clears, and parsed, which the Has methods report and
 * which only reading XML sets. Text is compared as UTF-8 through U8. JSON is compared as a string
 * and, for difficult texts, also read back by python3. The last test reads a list of such records.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <wx/log.h>

#include "RecordTestSupport.h"
#include "xml/AgentEvent.h"

using namespace RecordTest;

TEST(AgentEvent, NewEventIsAtDefaultsAndNull)
{
    CAgentEvent e;
    EXPECT_STREQ(L"AgentEvent", e.GetElementName());
    EXPECT_STREQ(L"AgentEvent", CAgentEvent::ElementName());
    EXPECT_EQ("", U8(e.GetData()));
    EXPECT_EQ(0, e.GetEventCode());
    EXPECT_EQ(CAgentEvent::SeverityNone, e.GetSeverity());
    EXPECT_EQ(0, e.GetTime());
    EXPECT_EQ(0LL, e.GetJTime());
    for (const wchar_t* name : {L"data", L"code", L"severity", L"time", L"jTime"}) {
        // A default value and null go together here: the getters above return usable values
        // although no attribute has been set.
        EXPECT_TRUE(IsNull(e, name)) << wxString(name);
        EXPECT_TRUE(e.GetAttributes().find(name)->second.Has(XMLAttribute::HasDefault)) << wxString(name);
    }
    EXPECT_EQ("data", U8(e.AttrData()));
    EXPECT_EQ("code", U8(e.AttrEventCode()));
    EXPECT_EQ("severity", U8(e.AttrSeverity()));
    EXPECT_EQ("time", U8(e.AttrTime()));
    EXPECT_EQ("jTime", U8(e.AttrJTime()));
}

TEST(AgentEvent, ParsesEveryAttributeAndDefaultsTheMissingOnes)
{
    // Each row gives the text, the expected values and which attributes count as parsed. The flags
    // matter because a missing code and a code of 0 give the same value and differ only there.
    struct Case {
        const char* xml;
        const char* data; int code; int severity; int time; long long jTime;
        bool hasData, hasCode, hasSeverity, hasTime, hasJTime;
    } cases[] = {
        {"<AgentEvent data='disk full' code='5001' severity='3' time='1700000000' jTime='1700000000123'/>",
         "disk full", 5001, 3, 1700000000, 1700000000123LL, true, true, true, true, true},
        {"<AgentEvent code='7'/>", "", 7, 0, 0, 0, false, true, false, false, false},
        {"<AgentEvent jTime='9223372036854775807' time='-1'/>", "", 0, 0, -1, LLONG_MAX, false, false, false, true, true},
        {"<AgentEvent/>", "", 0, 0, 0, 0, false, false, false, false, false},
        // Another element: nothing is taken.
        {"<Other data='x' code='1'/>", "", 0, 0, 0, 0, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        CAgentEvent e;
        // Reading succeeds even for an element of another name; the record then just stays at its
        // defaults.
        ASSERT_EQ(0, ParseInto(e, c.xml)) << c.xml;
        EXPECT_EQ(c.data, U8(e.GetData())) << c.xml;
        EXPECT_EQ(c.code, e.GetEventCode()) << c.xml;
        EXPECT_EQ(c.severity, static_cast<int>(e.GetSeverity())) << c.xml;
        EXPECT_EQ(c.time, e.GetTime()) << c.xml;
        EXPECT_EQ(c.jTime, e.GetJTime()) << c.xml;
        EXPECT_EQ(c.hasData, e.HasData()) << c.xml;
        EXPECT_EQ(c.hasCode, e.HasEventCode()) << c.xml;
        EXPECT_EQ(c.hasSeverity, e.HasSeverity()) << c.xml;
        EXPECT_EQ(c.hasTime, e.HasTime()) << c.xml;
        EXPECT_EQ(c.hasJTime, e.HasJTime()) << c.xml;
    }
}

TEST(AgentEvent, SettersClearNullWithoutMarkingParsed)
{
    CAgentEvent e;
    // The narrow overload takes UTF-8: the two bytes c3 a9 are one letter and must come back as
    // the same two bytes.
    e.SetData("caf\xc3\xa9");
    e.SetEventCode(12);
    EXPECT_EQ("caf\xc3\xa9", U8(e.GetData()));
    EXPECT_FALSE(IsNull(e, L"data"));
    // The value is set and not null, and still does not count as parsed.
    EXPECT_FALSE(e.HasData());
    // Making an attribute null also drops its value, so the getter is back at the default.
    e.SetDataNull(true);
    EXPECT_EQ("", U8(e.GetData()));
    EXPECT_TRUE(IsNull(e, L"data"));
    e.SetData(L"wide");
    EXPECT_EQ("wide", U8(e.GetData()));
    e.SetData(wxString("wx"));
    EXPECT_EQ("wx", U8(e.GetData()));
    e.SetEventCodeNull(true);
    EXPECT_EQ(0, e.GetEventCode());
}

// The source has only code and data, yet in the copy all five attributes are set, the missing ones
// to their default values. Code that needs to know what was null or parsed must ask the original
// and not a copy.
TEST(AgentEvent, CopyConstructorLeavesNoAttributeNull)
{
    CAgentEvent parsed;
    ASSERT_EQ(0, ParseInto(parsed, "<AgentEvent code='5001' data='a|b'/>"));
    const CAgentEvent copy(parsed);
    EXPECT_EQ(5001, copy.GetEventCode());
    EXPECT_EQ("a|b", U8(copy.GetData()));
    for (const wchar_t* name : {L"data", L"code", L"severity", L"time", L"jTime"})
        EXPECT_FALSE(IsNull(copy, name)) << wxString(name);
    EXPECT_FALSE(copy.HasEventCode()); // set, not parsed
}

TEST(AgentEvent, SeverityOfEveryLogLevel)
{
    // The severities do not simply follow the levels: a message gives 0, while the less urgent
    // status and info give 1. Levels from 8 up have no severity and give -1.
    struct Case { unsigned long level; int severity; } cases[] = {
        {wxLOG_FatalError, 4}, {wxLOG_Error, 3}, {wxLOG_Warning, 2}, {wxLOG_Message, 0},
        {wxLOG_Status, 1},     {wxLOG_Info, 1},  {wxLOG_Debug, 0},   {wxLOG_Trace, 0},
        {8, -1},               {9, -1},          {100, -1},          {ULONG_MAX, -1},
    };
    // Pins the framework's numbers 0 to 7, so that 8 in the table is really the first value past
    // the known levels.
    static_assert(wxLOG_FatalError == 0 && wxLOG_Trace == 7, "framework log levels");
    for (const Case& c : cases)
        EXPECT_EQ(c.severity, static_cast<int>(CAgentEvent::ToSeverity(c.level))) << c.level;
}

TEST(AgentEvent, JsonHasTheMembersInOrderWithoutWhitespace)
{
    CAgentEvent e;
    // The values are set in another order than the one expected in the text, so the order of the
    // members must come from ToJSON.
    e.SetEventCode(5001);
    e.SetSeverity(CAgentEvent::SeverityHigh);
    e.SetTime(1700000000);
    e.SetJTime(1700000000123LL);
    e.SetData("Service started");
    // Filled beforehand to show that ToJSON replaces the content of the string and does not append
    // to it.
    wxString json = "unchanged";
    ASSERT_TRUE(CAgentEvent::ToJSON(json, e));
    EXPECT_EQ("{\"eventType\":\"AgentEvent\",\"time\":1700000000,\"jTime\":1700000000123,\"code\":5001,"
              "\"severity\":3,\"data\":\"Service started\"}",
              U8(json));
}

TEST(AgentEvent, JsonOfLargeTimesKeepsEveryDigit)
{
    // Numbers that would lose digits or change form if they passed through a floating-point value,
    // which holds integers exactly only up to 2 to the power of 53. The comma at the end of each
    // expected text makes sure that no digit follows.
    struct Case { long long jTime; int time; const char* expect; } cases[] = {
        {1000000000000000LL, INT_MAX, "\"time\":2147483647,\"jTime\":1000000000000000,"},
        {LLONG_MAX, INT_MIN, "\"time\":-2147483648,\"jTime\":9223372036854775807,"},
        {LLONG_MIN, 0, "\"time\":0,\"jTime\":-9223372036854775808,"},
    };
    for (const Case& c : cases) {
        CAgentEvent e;
        e.SetJTime(c.jTime);
        e.SetTime(c.time);
        wxString json;
        ASSERT_TRUE(CAgentEvent::ToJSON(json, e));
        EXPECT_NE(std::string::npos, U8(json).find(c.expect)) << U8(json);
    }
}

// Hostile texts reach python3's json module unchanged, with the members in order and
// the numbers as integers.
TEST(AgentEvent, JsonOfHostileDataReadsBackInPython)
{
    const std::string hostile[] = {
        std::string("controls \x01\x02\x1f\x7f tab\tnl\ncr\r end"),
        "]]> <![CDATA[ x ]]> </AgentEvent>",
        "quotes \" ' \\\" \\\\ backslash \\u0041",
        "non-characters \xef\xbf\xbe \xef\xbf\xbf",          // U+FFFE U+FFFF
        "astral \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",          // U+1F600 U+10FFFF
        "bars a|b \xc2\xa6 c",
        "",
    };
    // Gets two file names: the JSON text and the expected data. Reading the object as a list of
    // pairs keeps the order of the members and would show a double one. Whitespace is checked only
    // before the data member, because the data may contain spaces itself.
    const std::string script = R"PY(
import json, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8')
expected = open(sys.argv[2], 'rb').read().decode('utf-8')
pairs = json.loads(text, object_pairs_hook=lambda p: p)
keys = [k for k, _ in pairs]
o = dict(pairs)
assert keys == ['eventType', 'time', 'jTime', 'code', 'severity', 'data'], keys
head = text[:text.rindex(',"data":"')]
assert not any(c.isspace() for c in head) and text.endswith('"}'), text
assert o['eventType'] == 'AgentEvent'
for k, v in (('time', 1700000001), ('jTime', 1700000001999), ('code', 42), ('severity', 4)):
    assert type(o[k]) is int and o[k] == v, (k, o[k])
assert o['data'] == expected, (o['data'], expected)
print('ok')
)PY";
    for (const std::string& data : hostile) {
        CAgentEvent e;
        e.SetData(data.c_str());
        // These four values are repeated in the script above, so both places have to change
        // together.
        e.SetTime(1700000001);
        e.SetJTime(1700000001999LL);
        e.SetEventCode(42);
        e.SetSeverity(CAgentEvent::SeverityCritical);
        // Checked before the JSON is made, so that a text already changed by the setter is not
        // blamed on ToJSON.
        ASSERT_EQ(data, U8(e.GetData()));
        wxString json;
        ASSERT_TRUE(CAgentEvent::ToJSON(json, e));
        EXPECT_EQ("ok\n", CheckJsonWithPython(U8(json), data, script)) << U8(json);
    }
}

TEST(AgentEvent, HostileAttributeValuesParseOrFailCleanly)
{
    // An rc0 of 0 asks for success, and 1 stands for any failure code. Tab and line ends are
    // written as character references because XML turns the plain characters in an attribute into
    // spaces.
    struct Case { const char* xml; int rc0; const char* data; } cases[] = {
        {"<AgentEvent data='a&#9;b&#10;c&#13;d'/>", 0, "a\tb\nc\rd"},
        {"<AgentEvent data=']]&gt; &quot;q&quot; &apos;s&apos; &lt;x&gt; &amp;'/>", 0, "]]> \"q\" 's' <x> &"},
        {"<AgentEvent data='\xf0\x9f\x98\x80&#x10FFFF;'/>", 0, "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        // Not characters of XML: the document is refused, the record stays at defaults.
        {"<AgentEvent data='&#1;'/>", 1, ""},
        {"<AgentEvent data='&#xFFFE;'/>", 1, ""},
        {"<AgentEvent data='\xef\xbf\xbe'/>", 1, ""},
        {"<AgentEvent data='a\x01'/>", 1, ""},
    };
    for (const Case& c : cases) {
        CAgentEvent e;
        const int rc = ParseInto(e, c.xml);
        if (c.rc0 == 0)
            EXPECT_EQ(0, rc) << c.xml;
        else
            EXPECT_NE(0, rc) << c.xml;
        // Checked after a failure as well: a refused document must not leave part of its text in
        // the record.
        EXPECT_EQ(c.data, U8(e.GetData())) << c.xml;
    }
}

// The list takes the two events and passes over the foreign element without failing, so 2 children
// remain of the 3 in the text.
TEST(AgentEvents, ListOfEvents)
{
    CAgentEvents list;
    EXPECT_STREQ(L"AgentEvents", list.GetElementName());
    EXPECT_STREQ(L"AgentEvent", list.ChildElementName());
    EXPECT_TRUE(list.IsCollection());
    EXPECT_FALSE(list.IsUnwrapped());
    EXPECT_TRUE(list.IsStrict());
    EXPECT_EQ(0, list.GetChildLimit());
    ASSERT_EQ(0, ParseInto(list, "<AgentEvents><AgentEvent code='1' data='one'/><AgentEvent code='2'/>"
                                 "<Other code='3'/></AgentEvents>"));
    ASSERT_EQ(2u, list.Children().size());
    // The children are held as the general type, so the cast also proves that the list made
    // events. Both pointers are checked before they are used.
    const CAgentEvent* first = dynamic_cast<const CAgentEvent*>(list.Children()[0]);
    const CAgentEvent* second = dynamic_cast<const CAgentEvent*>(list.Children()[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(1, first->GetEventCode());
    EXPECT_EQ("one", U8(first->GetData()));
    EXPECT_EQ(2, second->GetEventCode());
    EXPECT_FALSE(second->HasData());
    // The new element belongs to the caller, hence the smart pointer.
    std::unique_ptr<XMLObject> made(list.CreateListElement());
    EXPECT_NE(nullptr, dynamic_cast<CAgentEvent*>(made.get()));
}
