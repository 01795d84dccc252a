/*
 * Checks that GUID text and the binary structure convert into each other without loss, that
 * malformed text is refused without side effects, and that creating, copying, comparing and
 * clearing work on the whole value.
 */
#include <gtest/gtest.h>
#include <set>
#include "common/GuidUtil.h"

using namespace VykCore;

TEST(Guid, TextRoundTripAndLayout)
{
    _GUID g{0x0123abcd, 0x4567, 0x89ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    // The first three groups are printed as numbers, while Data4 is printed byte by byte with a
    // dash after its second byte.
    const wxString text = toString(&g);
    EXPECT_EQ("0123abcd-4567-89ef-0123-456789abcdef", text);
    _GUID back;
    Clear(&back);
    ASSERT_TRUE(Parse(text, &back));
    EXPECT_TRUE(Equals(&g, &back));
    // Upper case is accepted on input, although output is lower case.
    ASSERT_TRUE(Parse("0123ABCD-4567-89EF-0123-456789ABCDEF", &back));
    EXPECT_TRUE(Equals(&g, &back));
    EXPECT_EQ("", toString(static_cast<const _GUID*>(nullptr)));
}

TEST(Guid, ParseRefusesMalformedTextAndLeavesGuid)
{
    const char* bad[] = {
        "{0123abcd-4567-89ef-0123-456789abcdef}", // braces
        "0123abcd-4567-89ef-0123-456789abcde",    // short
        "0123abcd-4567-89ef-0123-456789abcdef0",  // long
        "123abcd-04567-89ef-0123-456789abcdef",   // misplaced dash
        "0123abcd-4567-89ef-0123+456789abcdef",
        " 123abcd-4567-89ef-0123-456789abcdef",   // space inside a field
        "+123abcd-4567-89ef-0123-456789abcdef",
        "0x23abcd-4567-89ef-0123-456789abcdef",
        "0123abcd-4567-89ef-0123-456789abcdeg",
        "",
    };
    for (const char* text : bad) {
        _GUID g;
        // A recognisable fill makes a partial write visible when parsing stops halfway.
        memset(&g, 0x5A, sizeof g);
        const _GUID before = g;
        EXPECT_FALSE(Parse(text, &g)) << text;
        EXPECT_TRUE(Equals(&g, &before)) << text;
    }
    EXPECT_FALSE(Parse("0123abcd-4567-89ef-0123-456789abcdef", nullptr));
}

TEST(Guid, NewIsRandomCopyAndClear)
{
    std::set<wxString> seen;
    for (int i = 0; i < 100; ++i) {
        _GUID g;
        New(&g);
        seen.insert(toString(&g));
    }
    EXPECT_EQ(100u, seen.size());
    _GUID a, b, zero;
    memset(&zero, 0, sizeof zero);
    New(&a);
    Copy(&b, &a);
    EXPECT_TRUE(Equals(&a, &b));
    // Flipping one bit in the last byte shows that the comparison reaches the end of the
    // structure.
    b.Data4[7] ^= 1;
    EXPECT_FALSE(Equals(&a, &b));
    Clear(&b);
    EXPECT_TRUE(Equals(&b, &zero));
}
