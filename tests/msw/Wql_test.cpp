/*
 * Runs WQL query texts and LIKE patterns through the parser and matcher and checks each result
 * against a table. The first two tests evaluate queries on the sample object built by Thing(), so
 * changing a property there can flip expected results. A successful Parse has to come before
 * Matches, ClassName or Selects, since these answer from the query that Parse stored. The other
 * tests cover texts that must be refused, very deep or long conditions, and WqlLike called
 * directly.
 */
#include <gtest/gtest.h>

#include "msw/Wql.h"

using namespace VykCore;
using namespace VykPlatform;

namespace {

// Missing is added with a null value, while the conditions also use Nothing, which is never added,
// so both ways of having no value are covered. Big holds 2^64-1 as text, since that number does
// not fit a signed 64-bit integer.
WmiObject Thing()
{
    WmiObject o;
    o.className = "Fix_Thing";
    o.path = "\\\\HOST\\root\\vyktest:Fix_Thing.Name=\"Alpha\"";
    o.Add("Name", kCimString, WmiValue::Text("Alpha"));
    o.Add("Count", kCimUint32, WmiValue::Long(5));
    o.Add("Ratio", kCimReal64, WmiValue::Real(2.5));
    o.Add("On", kCimBoolean, WmiValue::Bool(true));
    o.Add("Missing", kCimString, WmiValue::Null());
    o.Add("LocalPath", kCimString, WmiValue::Text("D:\\Users\\bob"));
    o.Add("Big", kCimUint64, WmiValue::Text("18446744073709551615"));
    o.Add("List", kCimString | kCimFlagArray, WmiValue::TextArray({"a"}));
    o.Add("When", kCimDatetime, WmiValue::Text("20240229134501.123600+060"));   // 12:45:01.1236 UTC
    return o;
}

} // namespace

TEST(Wql, ConditionsOverOneObject)
{
    const WmiObject o = Thing();
    // Conditions follow three-valued logic: comparing a null or absent property gives unknown, and
    // NOT leaves it unknown. For "NOT (Nothing = 1) OR Count = 5" the left side is unknown but the
    // right is true, so the whole is true. Backslashes are escaped twice, once for C++ and once
    // for WQL: four in the source reach the parser as two and stand for the single one in
    // LocalPath.
    struct Case {
        const char* where;
        // Unknown counts as no match, so false here covers both a false condition and an unknown
        // one.
        bool match;
    } cases[] = {
        {"Name = 'alpha'", true},
        {"Name = \"ALPHA\"", true},
        {"Name <> 'alpha'", false},
        {"Name != 'beta'", true},
        {"Name < 'b'", true},
        {"Count > 4", true},
        {"Count >= 5", true},
        {"Count < 5", false},
        {"Count <= 5.0", true},
        {"Count = '5'", true},
        {"Count = 'five'", false},
        {"5 = Count", true},
        {"Ratio > 2.25", true},
        {"Ratio = 2.5e0", true},
        {"On = TRUE", true},
        {"On = false", false},
        {"On = 1", true},
        {"Big > 100", true},
        {"Nothing = 1", false},
        {"NOT Nothing = 1", false},        // unknown stays unknown
        {"NOT (Nothing = 1) OR Count = 5", true},
        {"Missing = 'x'", false},
        {"Missing <> 'x'", false},
        {"Missing IS NULL", true},
        {"Nothing IS NULL", true},
        {"Name IS NOT NULL", true},
        {"Name IS NULL", false},
        {"Name = NULL", false},
        {"List = 'a'", false},
        {"Name LIKE 'al%'", true},
        {"Name like '%PH%'", true},
        {"Name LIKE '_lpha'", true},
        {"Name LIKE '[a-c]lpha'", true},
        {"Name LIKE '[^a]lpha'", false},
        {"Name NOT LIKE 'b%'", true},
        {"Count LIKE '5'", false},
        {"LocalPath Like 'D:\\\\Users%'", true},
        {"LocalPath Like 'C:\\\\Users%'", false},
        {"Count = 5 AND Name = 'x'", false},
        {"Count = 5 OR Name = 'x'", true},
        {"NOT (Count = 5 OR Name = 'x')", false},
        {"(Count = 1 OR Count = 5) AND NOT Name = 'beta'", true},
        {"Count = 1 OR Count = 2 OR Count = 5", true},
        {"Count = 5 AND Name = 'Alpha' AND On = TRUE AND Ratio < 3", true},
        {"__Class = 'fix_thing'", true},
        {"__Path LIKE '%Fix_Thing%'", true},
        {"Name = 'it\\'s'", false},
        // date-times compare as the instants they denote, whatever their offsets
        {"When > '20240229123000.000000-000'", true},
        {"When < '20240229124600.000000+000'", true},
        {"When = '20240229124501.123600+000'", true},
        {"When = '20240229074501.123600-300'", true},
        {"When > '20240229134500.000000+000'", false},
        {"When > 'garbage'", false},
        {"When > 5", false},
        {"When LIKE '20240229%'", true},
    };
    // Each case gets its own query object, so no result depends on an earlier parse. A parse
    // failure ends the test at once, because there would be no condition to evaluate, whereas a
    // wrong match is recorded and the loop goes on.
    for (const Case& c : cases) {
        CWqlQuery q;
        std::string error;
        ASSERT_TRUE(q.Parse(std::string("SELECT * FROM Fix_Thing WHERE ") + c.where, error)) << c.where << ": " << error;
        EXPECT_EQ(q.Matches(o), c.match) << c.where;
    }
}

TEST(Wql, SelectListsAndClasses)
{
    CWqlQuery q;
    std::string error;
    ASSERT_TRUE(q.Parse("select __Path,IdentifyingNumber, UUID from win32_ComputerSystemProduct", error)) << error;
    EXPECT_EQ(q.ClassName(), "win32_ComputerSystemProduct");
    EXPECT_FALSE(q.SelectsAll());
    // Property names are found whatever their case, though ClassName gives back the spelling used
    // in the query.
    EXPECT_TRUE(q.Selects("uuid"));
    EXPECT_TRUE(q.Selects("IdentifyingNumber"));
    EXPECT_FALSE(q.Selects("Name"));
    // The object's class is Fix_Thing, not the one queried: Matches tests only the condition, and
    // a query without WHERE accepts any object. Choosing objects of the right class is left to the
    // caller.
    EXPECT_TRUE(q.Matches(Thing()));

    // The same query object is parsed again, so Parse must replace the earlier select list and
    // class; otherwise SelectsAll would stay false.
    ASSERT_TRUE(q.Parse("Select * From Win32_UserProfile Where LocalPath Like 'D:\\\\Users%'", error)) << error;
    EXPECT_TRUE(q.SelectsAll());
    EXPECT_TRUE(q.Selects("Anything"));
    EXPECT_EQ(q.ClassName(), "Win32_UserProfile");
}

TEST(Wql, QueriesThatDoNotParse)
{
    // Beyond plain syntax errors, the list holds texts refused for their operands: LIKE needs a
    // string pattern, a comparison needs a property on one side, and 1e999 is beyond the range of
    // a double.
    const char* cases[] = {
        "",
        "select",
        "select * from",
        "select * frm X",
        "delete * from X",
        "select * from X where",
        "select * from X where a =",
        "select * from X where a = 'unterminated",
        "select a,, from X",
        "select a b from X",
        "select * from X where (a = 1",
        "select * from X where a = 1)",
        "select * from X extra",
        "select * from X where a like 5",
        "select * from X where 'a' like 'b'",
        "select * from X where 1 = 2",
        "select * from X where a is 5",
        "select * from X where a = 1 and",
        "select * from X where not",
        "select * from X where a # 1",
        "select * from X where a = 1e999",
        "select * from where",
        "select from X",
    };
    for (const char* text : cases) {
        CWqlQuery q;
        std::string error;
        EXPECT_FALSE(q.Parse(text, error)) << text;
        EXPECT_NE(error.find("at position"), std::string::npos) << text << ": " << error;
    }
    // Deep nesting is refused rather than overflowing the stack.
    std::string deep = "select * from X where " + std::string(100000, '(') + "a = 1" + std::string(100000, ')');
    CWqlQuery q;
    std::string error;
    EXPECT_FALSE(q.Parse(deep, error));
    // A long flat chain parses and is freed without deep recursion.
    std::string chain = "select * from X where a = 0";
    // The terms run from a = 0 to a = 99999. The value 99999 therefore matches only the last term,
    // and 100000 matches none, so both checks depend on the whole chain being evaluated.
    for (int i = 1; i < 100000; ++i) chain += " or a = " + std::to_string(i);
    ASSERT_TRUE(q.Parse(chain, error)) << error;
    WmiObject o;
    o.className = "X";
    o.Add("a", kCimUint32, WmiValue::Long(99999));
    EXPECT_TRUE(q.Matches(o));
    // Index 0 is a, the only property added to this object.
    o.properties[0].value = WmiValue::Long(100000);
    EXPECT_FALSE(q.Matches(o));
    // So does a long AND chain.
    std::string all = "select * from X where a = 1";
    // NOT binds tighter than AND, so each added term reads as not (a = 0). With a set to 1 every
    // term is true, and no early false can cut the evaluation short.
    for (int i = 1; i < 100000; ++i) all += " and not a = 0";
    ASSERT_TRUE(q.Parse(all, error)) << error;
    o.properties[0].value = WmiValue::Long(1);
    EXPECT_TRUE(q.Matches(o));
}

// A pattern must cover the whole text, and % may stand for nothing. "m%s_s%i" on "mississippi"
// needs a retry: s_s fails at the first s, where "ssi" follows, and fits one character later at
// "sis", leaving "sipp" for the second %. Inside brackets % and _ are ordinary characters, and a ]
// right after the opening bracket is a member of the set.
TEST(Wql, LikePatterns)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "%", true},
        {"a", "", false},
        {"abc", "abc", true},
        {"ABC", "abc", true},
        {"abc", "a%", true},
        {"abc", "%c", true},
        {"abc", "%b%", true},
        {"abc", "%d%", false},
        {"abc", "a_c", true},
        {"abc", "a__c", false},
        {"aXbXc", "a%b%c", true},
        {"mississippi", "%iss%ppi", true},
        {"mississippi", "m%s_s%i", true},
        {"caf\xc3\xa9", "caf_", true},          // _ takes one character, not one byte
        {"b", "[abc]", true},
        {"d", "[abc]", false},
        {"d", "[^abc]", true},
        {"m", "[a-z]", true},
        {"M", "[a-z]", true},
        {"5", "[a-z]", false},
        {"]", "[]]", true},
        {"a", "[abc", false},                   // an open set matches nothing
        {"100%", "100[%]", true},
        {"a_b", "a[_]b", true},
        {"axb", "a[_]b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(WqlLike(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}
