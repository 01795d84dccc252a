/*
 * Checks that conversion to the current locale encoding returns well-formed UTF-8 unchanged and
 * turns any listed malformed input into an empty string, through both the std::string and the C
 * string call.
 */
#include <gtest/gtest.h>
#include <string>
#include "lua/LuaPatch.h"

TEST(LuaPatchConversion, ValidUtf8IsKeptAndInvalidBecomesEmpty)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/plain", "/tmp/plain"},
        {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // above U+FFFF, whole
        {"", ""},
        {"/tmp/\xff", ""},                 // not UTF-8 at all
        {"/tmp/\xc3", ""},                 // cut sequence
        {"\xc0\xaf", ""},                  // overlong "/"
        {"\xed\xa0\x80", ""},              // surrogate
    };
    for (const auto& c : cases) {
        // An empty result therefore stands for empty input as well as for malformed input.
        EXPECT_EQ(LuaPatchForWin::ToCurrentLocaleEncoding(c.first), c.second) << c.first;
        EXPECT_EQ(LuaPatchForWin::ToCurrentLocaleEncoding(c.first.c_str()), c.second) << c.first;
    }
}
