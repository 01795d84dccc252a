/*
 * Checks the text made from an error code and a formatted message: the message, then the code in
 * lower-case hex and the system's text in parentheses. The expected strings take that text from
 * strerror, so they follow the C library's wording.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "common/SysErrString.h"

using namespace VykCore;

TEST(SysErrString, AppendsCodeAndSystemText)
{
    EXPECT_EQ(wxString("Opening a.txt (error 0x5: ") + strerror(5) + ")",
              DoSysErrString(5, L"Opening %s", L"a.txt"));
    EXPECT_EQ(wxString("bind() to port 8080 (error 0x62: ") + strerror(0x62) + ")",
              DoSysErrStringUtf8(0x62, "bind() to port %d", 8080));
    EXPECT_EQ(wxString::FromUTF8("\xC3\xA9 (error 0x2: ") + strerror(2) + ")",
              DoSysErrStringUtf8(2, "%s", "\xC3\xA9"));
}

TEST(SysErrString, CodeZeroTakesLastErrorFirst)
{
    FILE* f = fopen("/nonexistent-dir/x", "r");
    ASSERT_EQ(nullptr, f);
    // Code 0 stands for the last error, so nothing that changes errno may come between the failed
    // fopen and the call.
    ASSERT_EQ(ENOENT, errno);
    const wxString text = DoSysErrString(0, L"%s", L"open");
    EXPECT_EQ(wxString("open (error 0x2: ") + strerror(ENOENT) + ")", text);
}

TEST(SysErrString, WideFormatConventions)
{
    const wxString suffix = wxString(" (error 0x1: ") + strerror(1) + ")";
    struct Case {
        // In a wide format %s takes wide text, %hs and %S narrow text. 12345678901 needs more than
        // 32 bits, so a cut %I64d would show.
        wxString expected, got;
    } cases[] = {
        {"[ab] [c] [n] [x]", DoSysErrString(1, L"[%s] [%c] [%hs] [%S]", L"ab", L'c', "n", "x")},
        {"-5 %  -7 12345678901", DoSysErrString(1, L"%d %% %3d %I64d", -5, -7, 12345678901LL)},
        {wxString(wxUniChar(0x1F600)) + " ok", DoSysErrString(1, L"%s %ls", L"\U0001F600", L"ok")},
        {"    x|ab", DoSysErrString(1, L"%5s|%.2s", L"x", L"abc")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected + suffix, c.got);
}

TEST(SysErrString, WindowsCodesWithoutErrnoHaveTheirOwnText)
{
    // 1332 is 0x534.
    EXPECT_EQ(wxString("Looking up x (error 0x534: No mapping between account names and security IDs was done.)"),
              DoSysErrString(1332, L"Looking up %s", L"x"));
    EXPECT_EQ(wxString("x (error 0x270f: ") + strerror(9999) + ")", DoSysErrStringUtf8(9999, "%s", "x"));
}
