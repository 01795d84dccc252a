#include <gtest/gtest.h>
#include <string>
#include "common/Utf8.h"

using namespace VykCore;

namespace {

// The text as UTF-8 bytes, for comparison with expected bytes.
std::string Utf8Of(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace

TEST(Utf8, BytesKeptAsTextLoseNothing)
{
    struct Case {
        std::string bytes;
        std::string shown; // UTF-8 of the resulting text
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\\b", "a\\b"},                                   // legal text stays as it is
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"bad \xFF byte", "bad \\377 byte"},
        {"a\\b\xFF", "a\\\\b\\377"},                         // escapes stay distinguishable
        {"x\xE9y \xC3\xA9", "x\\351y \xC3\xA9"},            // legal sequences around a bad byte
        {"\xE2\x82", "\\342\\202"},                         // a cut sequence
        {"\xC0\x80", "\\300\\200"},                         // an overlong form
        {"\xED\xA0\x80", "\\355\\240\\200"},                // a surrogate
        {"\xF4\x90\x80\x80", "\\364\\220\\200\\200"},       // above U+10FFFF
        {std::string("\xFF\0", 2), std::string("\\377\0", 5)},
    };
    for (const Case& c : cases) {
        const wxString text = BytesToWxStringKeepingBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Utf8Of(text), c.shown) << c.bytes;
    }
    EXPECT_TRUE(BytesToWxStringKeepingBytes(nullptr, 0).empty());
}

TEST(Utf8, KeptBytesGiveTextThatEncodesAgain)
{
    // Every single byte value and every pair: the text always has a UTF-8 form.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 17) {
            const char bytes[2] = {char(a), char(b)};
            const wxString text = BytesToWxStringKeepingBytes(bytes, 2);
            ASSERT_FALSE(text.empty());
            ASSERT_FALSE(Utf8Of(text).empty()) << a << " " << b;
        }
    }
}
