/*
 * Exercises the logging calls from trace masks to the finished record: which masks are enabled,
 * what a record carries, how values of passwords and tokens are hidden, how a grabber collects
 * text and how an overlong message is cut. The tests log through LogString, LogTrace or VYK_TRACE
 * while a capture or grabber object is in scope, then compare what it collected. Masks and log
 * targets outlive a single call, so the scopes of these objects decide which calls are seen and
 * where a record goes.
 */
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "logging/Log.h"
#include "logging/LogGrabber.h"
#include "logging/LogSensitive.h"
#include <thread>

using namespace VykCore;

TEST(LogTrace, MaskMatching)
{
    // A mask has to match as a whole: active "SQL" does not enable "SQ". A star takes the rest of
    // the name and a question mark exactly one character, so "S?L" enables "SSL" but not "SL". An
    // empty active mask does not enable "SQL".
    struct Case {
        const char* active;
        const char* mask;
        bool enabled;
    } cases[] = {
        {"S*", "SQL", true}, {"S*", "SSL", true},  {"S*", "XML", false}, {"SQL", "SQ", false},
        {"SQL", "SQL", true}, {"S?L", "SSL", true}, {"S?L", "SL", false}, {"", "SQL", false},
    };
    for (const Case& c : cases) {
        CTraceMasks masks({c.active});
        EXPECT_EQ(LogTraceIsEnabled(wxString(c.mask)), c.enabled) << c.active << " / " << c.mask;
        EXPECT_EQ(LogTraceIsEnabled(wxString(c.mask).wc_str()), c.enabled) << c.active << " / " << c.mask;
    }
    CTraceMasks none({});
    EXPECT_FALSE(LogTraceIsEnabled(L"SQL"));
}

TEST(LogTrace, DisabledLoggingDisablesEveryMask)
{
    // The star enables any name, so "Other" is off in the inner scope because of wxLogNull alone.
    CTraceMasks masks({"SQL", "*"});
    EXPECT_TRUE(LogTraceIsEnabled(L"SQL"));
    {
        wxLogNull off;
        EXPECT_FALSE(LogTraceIsEnabled(L"SQL"));
        EXPECT_FALSE(LogTraceIsEnabled(wxString("Other")));
    }
    EXPECT_TRUE(LogTraceIsEnabled(L"SQL"));
}

TEST(LogTrace, RecordValuesOfLogStringAndLogTrace)
{
    CLogCapture log;
    // The two readings bracket both calls, so the record times can be checked without knowing the
    // clock's value.
    const int64_t before = LogTraceTimestamp();
    LogString(wxLOG_Warning, "common/File.cpp", 12, "VykCore::F", "plain");
    LogTrace("SQL", "db/Sql.cpp", 34, "VykCore::G", "traced");
    const int64_t after = LogTraceTimestamp();
    ASSERT_EQ(log.records.size(), 2u);

    const CapturedRecord& plain = log.records[0];
    EXPECT_EQ(plain.level, wxLOG_Warning);
    EXPECT_EQ(plain.msg, "plain");
    EXPECT_EQ(plain.file, "common/File.cpp");
    EXPECT_EQ(plain.line, 12);
    EXPECT_EQ(plain.func, "VykCore::F");
    EXPECT_FALSE(plain.hasMask);
    ASSERT_TRUE(plain.hasTime);

    const CapturedRecord& traced = log.records[1];
    EXPECT_EQ(traced.level, wxLOG_Info);
    EXPECT_TRUE(traced.hasMask);
    EXPECT_EQ(traced.mask, "SQL");
    ASSERT_TRUE(traced.hasTime);
    for (const CapturedRecord* r : {&plain, &traced}) {
        EXPECT_LE(before, int64_t(r->time));
        EXPECT_LE(int64_t(r->time), after);
    }
}

TEST(LogTrace, TraceMacroFormatsOnlyWhenEnabled)
{
    CLogCapture log;
    int formatted = 0;
    // Counts evaluations of the macro's argument. With only "XML" active the "SQL" line must not
    // call it, which leaves formatted at 1 and the message at "n=1".
    auto arg = [&formatted] { ++formatted; return 1; };
    {
        CTraceMasks masks({"XML"});
        VYK_TRACE("SQL", "n=%d", arg());
        VYK_TRACE("XML", "n=%d", arg());
    }
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].msg, "n=1");
    EXPECT_EQ(log.records[0].mask, "XML");
}

TEST(LogTrace, CurrentThreadHasLogger)
{
    EXPECT_TRUE(CurrentThreadHasLogger());
    // Each flag starts as the opposite of what is expected, so one that the worker never sets
    // fails the test.
    bool without = true, with = false, afterwards = true;
    std::thread worker([&] {
        without = CurrentThreadHasLogger();
        wxString captured;
        {
            CLogGrabber grab(captured);
            with = CurrentThreadHasLogger();
        }
        afterwards = CurrentThreadHasLogger();
    });
    worker.join();
    EXPECT_FALSE(without);
    EXPECT_TRUE(with);
    EXPECT_FALSE(afterwards);
}

TEST(LogSensitive, MasksValuesOfPasswordsAndTokens)
{
    // A key counts only with its colon or equals sign directly after it: "password = x" and
    // "tokens" are left alone. Blanks after the sign are kept, and the value then runs to a tab or
    // line break, spaces included. A value found once is also hidden where it recurs, as with
    // xyz9. In "password::x" the second colon already belongs to the value. A key with an empty
    // value still returns true, with the line unchanged.
    struct Case {
        const char* line;
        bool masked;
        const char* result;
    } cases[] = {
        {"Password:  s3cr3t", true, "Password:  *****"},
        {"user token=tk n9 more", true, "user token=*****"},
        {"password=has spaces\tnext", true, "password=*****\tnext"},
        {"password=abc\r\nrest", true, "password=*****\r\nrest"},
        {"pAsSwOrD=abc\nrest", true, "pAsSwOrD=*****\nrest"},
        {"password=xyz9\tcopy xyz9 and xyz9", true, "password=*****\tcopy ***** and *****"},
        {"PASSWORD=s3cr3t\tTOKEN:tkn9", true, "PASSWORD=*****\tTOKEN:*****"},
        {"password=", true, "password="},
        {"token:   \tafter", true, "token:   \tafter"},
        {"password::x", true, "password:*****"},
        {"password = x", false, ""},
        {"passwd=x tokens", false, ""},
        {"nothing here", false, ""},
        {"", false, ""},
    };
    CLogSensitive filter;
    for (const Case& c : cases) {
        wxString out = "untouched";
        EXPECT_EQ(filter.HideSensitiveDetails(c.line, out), c.masked) << c.line;
        if (c.masked) {
            EXPECT_EQ(out, c.result) << c.line;
        }
    }
}

TEST(LogSensitive, SwitchedOffAndOn)
{
    CLogSensitive off(false);
    wxString out;
    EXPECT_FALSE(off.HideSensitiveDetails("password=x", out));
    off.SetHideSensitiveDetails(true);
    EXPECT_TRUE(off.HideSensitiveDetails("password=x", out));
    EXPECT_EQ(out, "password=*****");
    // Text beyond ASCII is kept around the value and in it.
    EXPECT_TRUE(off.HideSensitiveDetails(wxString::FromUTF8("é password=ü1\tß"), out));
    EXPECT_EQ(out, wxString::FromUTF8("é password=*****\tß"));
}

TEST(LogGrabber, CapturesLinesWithPrefixesAndBars)
{
    struct Case {
        bool replaceBars;
        const char* expected;
    } cases[] = {
        {true, "a!b\nError: bad\nWarning: careful\ninfo!x"},
        {false, "a|b\nError: bad\nWarning: careful\ninfo|x"},
    };
    for (const Case& c : cases) {
        wxString captured;
        {
            // Only the first case turns bars into exclamation marks. In both, the empty message
            // adds no line, and errors and warnings get a prefix while messages and traces do not.
            CLogGrabber grab(captured, c.replaceBars, false);
            LogString(wxLOG_Message, __FILE__, __LINE__, "f", "a|b");
            LogString(wxLOG_Message, __FILE__, __LINE__, "f", "");
            LogString(wxLOG_Error, __FILE__, __LINE__, "f", "bad");
            LogString(wxLOG_Warning, __FILE__, __LINE__, "f", "careful");
            LogTrace("T", __FILE__, __LINE__, "f", "info|x");
        }
        EXPECT_EQ(captured, c.expected);
    }
}

TEST(LogGrabber, NestedGrabbersRestoreAndPassOn)
{
    CLogCapture log;
    wxString outer, inner, quiet;
    {
        CLogGrabber outerGrab(outer, false, true);
        LogString(wxLOG_Message, __FILE__, __LINE__, "f", "one");
        {
            CLogGrabber innerGrab(inner, false, true);
            LogString(wxLOG_Message, __FILE__, __LINE__, "f", "two");
            {
                // The last argument decides whether a record travels on. "two" passes from the
                // inner grabber to the outer one and on to log, whereas "three" stops here and
                // reaches neither outer text nor log.
                CLogGrabber quietGrab(quiet, false, false);
                LogString(wxLOG_Message, __FILE__, __LINE__, "f", "three");
            }
        }
        LogString(wxLOG_Message, __FILE__, __LINE__, "f", "four");
    }
    LogString(wxLOG_Message, __FILE__, __LINE__, "f", "five");
    EXPECT_EQ(quiet, "three");
    EXPECT_EQ(inner, "two");
    EXPECT_EQ(outer, "one\ntwo\nfour");
    ASSERT_EQ(log.records.size(), 4u);
    EXPECT_EQ(log.records[0].msg, "one");
    EXPECT_EQ(log.records[1].msg, "two");
    EXPECT_EQ(log.records[2].msg, "four");
    EXPECT_EQ(log.records[3].msg, "five");
    EXPECT_TRUE(log.records[1].hasTime) << "a passed-on record is unchanged";
}

namespace {

std::string Utf8Of(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

} // namespace

TEST(LogBound, LongMessagesAreCutAtACharacterBoundaryWithTheMark)
{
    const size_t bound = kMaxLogRecordBytes;
    struct Case {
        const char* unit;   // UTF-8 of the repeated character
        // The text is filled with whole characters, so it can end up longer than this: bound + 2
        // is rounded up to a multiple of three for the three-byte character. The checks therefore
        // use text.size().
        size_t bytes;       // the message's size
    } cases[] = {
        {"y", 1u << 20},             {"\xC3\xA9", 1u << 20},      {"\xE2\x82\xAC", 3u << 18},
        {"\xF0\x9F\x98\x80", 1u << 20}, {"y", bound + 1},         {"\xE2\x82\xAC", bound + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.bytes));
        const std::string unit(c.unit);
        std::string text;
        while (text.size() < c.bytes) text += unit;
        CLogCapture log;
        LogString(wxLOG_Message, __FILE__, __LINE__, __func__, wxString::FromUTF8(text.data(), text.size()));
        ASSERT_EQ(1u, log.records.size());
        const std::string got = Utf8Of(log.records[0].msg);
        EXPECT_LE(got.size(), bound);
        const size_t mark = got.rfind("...[cut ");
        ASSERT_NE(std::string::npos, mark);
        const std::string kept = got.substr(0, mark);
        // The 64 bytes leave room for the mark and for stepping back to a character boundary; a
        // cut that drops much more fails.
        EXPECT_GT(kept.size(), bound - 64);
        EXPECT_EQ(0u, kept.size() % unit.size());
        EXPECT_EQ(text.substr(0, kept.size()), kept);
        EXPECT_EQ("...[cut " + std::to_string(text.size() - kept.size()) + " bytes]", got.substr(mark));
    }

    // Up to the bound nothing changes.
    CLogCapture log;
    const std::string full(bound, 'x');
    LogString(wxLOG_Message, __FILE__, __LINE__, __func__, wxString::FromUTF8(full.data(), full.size()));
    ASSERT_EQ(1u, log.records.size());
    EXPECT_EQ(full, Utf8Of(log.records[0].msg));
}

TEST(LogBound, ACutShowsNoPartOfASecret)
{
    // The secret occurs once without its key where the bound falls, and with its key after
    // it; the key's value beyond the bound is what marks the first occurrence as a secret.
    const std::string secret = "Zq7Wx3Kp9Vb2Nm8Rt4Ly6Hs1Jd5Fg0Qc";
    // The first copy starts 50 bytes before the bound. Its 32 bytes and the 16 up to the second
    // value put that value 2 bytes before the bound, so the secret can only be recognised by
    // looking at the message before it is shortened.
    std::string text(kMaxLogRecordBytes - 50, '.');
    text += secret + "\tthen password: " + secret + "\tand more " + std::string(100000, 'T');
    CLogCapture log;
    LogString(wxLOG_Error, __FILE__, __LINE__, __func__, wxString::FromUTF8(text.data(), text.size()));
    ASSERT_EQ(1u, log.records.size());
    const std::string got = Utf8Of(log.records[0].msg);
    EXPECT_EQ(std::string::npos, got.find(secret.substr(0, 6))) << got.substr(got.size() - 200);
    // The run of T starts 40 bytes past the bound in the unmasked text and must not move up into
    // the room that the shorter ***** frees.
    EXPECT_EQ(std::string::npos, got.find("TTTT"));
    EXPECT_NE(std::string::npos, got.find("*****"));
    EXPECT_NE(std::string::npos, got.find("...[cut "));
}
