/*
 * Pins down the edge behaviour of bounded string helpers: formatting, copying, appending,
 * measuring and duplicating. Two size conventions meet here. The formatting calls take the size of
 * the buffer including the terminator, whereas the copying and appending calls take the largest
 * number of characters, so their buffer needs one element more.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "common/SafeString.h"

// The return value is the number of characters this call wrote, or -1 when the text was cut, the
// buffer was null or the size was 0. A cut text is still terminated.
TEST(SafeString, FormattingAtTheLimits)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Size 1: emptied, and already full.
    EXPECT_EQ(-1, snprintf_safe(buf, 1, "%s", "abc"));
    EXPECT_EQ('\0', buf[0]);
    // The byte after the stated size must stay untouched.
    EXPECT_EQ('x', buf[1]);
    // Six characters into four bytes keep three.
    EXPECT_EQ(-1, snprintf_safe(buf, 4, "%s", "abcdef"));
    EXPECT_STREQ("abc", buf);
    // Exactly fitting.
    EXPECT_EQ(3, snprintf_safe(buf, 4, "%d", 123));
    EXPECT_STREQ("123", buf);
    // Appending onto a full buffer.
    EXPECT_EQ(-1, snprintfcat(buf, 4, "%s", "z"));
    EXPECT_STREQ("123", buf);
    // An unterminated buffer is terminated at its last byte.
    memset(buf, 'y', sizeof buf);
    EXPECT_EQ(-1, snprintfcat(buf, sizeof buf, "%s", "z"));
    EXPECT_EQ('\0', buf[7]);
    EXPECT_EQ(7u, strlen(buf));
    // Appending in pieces.
    EXPECT_EQ(2, snprintf_safe(buf, sizeof buf, "%s", "ab"));
    EXPECT_EQ(3, snprintfcat(buf, sizeof buf, "%c%c%c", 'c', 'd', 'e'));
    EXPECT_EQ(-1, snprintfcat(buf, sizeof buf, "%s", "fgh"));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(-1, snprintf_safe(nullptr, 4, "x"));
    EXPECT_EQ(-1, snprintfcat(buf, 0, "x"));
}

TEST(SafeString, CopyAndAppendKeepAtMostCount)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(buf, strcpy_safe(buf, 3, "abcdef"));
    EXPECT_EQ(std::string("abc\0", 4), std::string(buf, 4));
    // The count limits the whole string, not the appended part: "abc" may grow to five characters,
    // so two of "defg" fit.
    EXPECT_EQ(buf, strcat_safe(buf, 5, "defg"));
    EXPECT_STREQ("abcde", buf);
    EXPECT_STREQ("abcde", strcat_safe(buf, 5, "more"));
    EXPECT_STREQ("abcdefg", strcat_safe(buf, 7, "fghij"));
    // Count 0 and null pointers leave the destination untouched.
    EXPECT_STREQ("abcdefg", strcpy_safe(buf, 0, "zz"));
    EXPECT_STREQ("abcdefg", strcpy_safe(buf, 3, nullptr));
    EXPECT_EQ(nullptr, strcat_safe(nullptr, 3, "a"));

    wchar_t wbuf[4];
    wmemset(wbuf, L'x', 4);
    // Three elements plus the terminator fill wbuf exactly; the emoji takes one element where
    // wchar_t is 32 bits wide.
    EXPECT_EQ(wbuf, wcscpy_safe(wbuf, 3, L"\u00e9\U0001F600bc"));
    EXPECT_EQ(std::wstring(L"\u00e9\U0001F600b"), std::wstring(wbuf));
}

TEST(SafeString, LengthAndDuplicate)
{
    EXPECT_EQ(0u, strlen_safe(nullptr, 10));
    EXPECT_EQ(3u, strlen_safe("abcdef", 3));
    EXPECT_EQ(2u, strlen_safe("ab", 10));
    EXPECT_EQ(0u, wcslen_safe(nullptr, 10));
    EXPECT_EQ(2u, wcslen_safe(L"abc", 2));
    // The copy is allocated with malloc and belongs to the caller, hence free below.
    char* d = strdup_safe("abcdef", 4);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("abcd", d);
    free(d);
    EXPECT_EQ(nullptr, strdup_safe(nullptr, 4));
    wchar_t* w = wcsdup_safe(L"abc", 10);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(L"abc", w);
    free(w);
    EXPECT_EQ(nullptr, wcsdup_safe(nullptr, 4));
}
