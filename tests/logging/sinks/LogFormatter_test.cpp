// The line template of the log files and the formatter that fills it from records.
#include "logging/sinks/LogFormatter.h"
#include "logging/Log.h"
#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/utils.h>
#include <thread>

using namespace VykCore;

namespace {

// The numbers are chosen so that each conversion shows a different text: the pid 0x1A2B is 6699 in
// decimal, and the thread id 0xABCDEF is 11259375 in decimal and 52746757 in octal.
LogLineFields SampleFields()
{
    LogLineFields f;
    f.time = "T";
    f.tag = "Info";
    f.level = 5;
    f.message = "hello";
    f.file = "common/x.cpp";
    f.line = 42;
    f.func = "f";
    f.pid = 0x1A2B;
    f.threadId = 0xABCDEF;
    f.threadName = "worker";
    return f;
}

wxString Expand(const CLogTemplate& t, const LogLineFields& f = SampleFields(), size_t max = 16383)
{
    wxString out;
    t.Expand(f, out, max);
    return out;
}

// A target that formats with a CLogFormatter and keeps the lines.
class FormattedLines : public wxLog {
public:
    FormattedLines() : formatter(new CLogFormatter)
    {
        // SetFormatter hands back the formatter it replaces, which the caller must delete. The new
        // one belongs to the wxLog base from here on, so the formatter member must not be deleted.
        delete SetFormatter(formatter);
        m_previous = wxLog::SetActiveTarget(this);
        m_stamp = wxLog::GetTimestamp();
        // This stamp is 19 characters long, and the offsets 19 and 26 in the trace test depend on
        // it. The setting is global to wxLog, so the destructor puts the old one back.
        wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    }
    ~FormattedLines() override
    {
        // The previous target goes back in before this object dies, otherwise wxLog would keep a
        // pointer to a destroyed sink.
        wxLog::SetActiveTarget(m_previous);
        wxLog::SetTimestamp(m_stamp);
    }
    std::vector<wxString> lines;
    CLogFormatter* formatter;

protected:
    // wxLog calls this with the text its formatter has already built, so an entry is a whole line
    // of the template.
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { lines.push_back(msg); }

private:
    wxLog* m_previous;
    wxString m_stamp;
};

} // namespace

TEST(LogTemplate, ExpandsThePositionalFields)
{
    // Fields are picked by number, so they may repeat, be left out or change order. Flags, width
    // and precision work as in printf: %3$05u turns 5 into 00005 and %4$.3s turns hello into hel.
    // Position 11 ends the line: a%11$cb%4$s gives just a.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%1$s[%2$s/%3$u] | %4$s | %5$hs:%6$u:%7$hs | %8$lX:%9$llX:%10$hs%11$c",
         "T[Info/5] | hello | common/x.cpp:42:f | 1A2B:ABCDEF:worker"},
        {"%4$s", "hello"},
        {"", ""},
        {"plain text", "plain text"},
        {"%%%4$s%%", "%hello%"},
        {"%3$05u|%6$-4u|%8$#x|%9$o|%9$#o|%3$d|%6$i", "00005|42  |0x1a2b|52746757|052746757|5|42"},
        {"%8$08X|%8$8x|%8$.6x|%8$#X", "00001A2B|    1a2b|001a2b|0X1A2B"},
        {"%4$.3s|%4$8s|%4$-8s|%4$.0s|", "hel|   hello|hello   ||"},
        {"%10$s %2$s %1$s", "worker Info T"},
        {"a%11$cb%4$s", "a"},
        {"%4$ls %4$lls %5$s %7$hhs", "hello hello common/x.cpp f"},
        {"%3$zu %6$ju %9$lu %8$tu %3$Lu", "5 42 11259375 6699 5"},
        {"100%% sure: %4$s", "100% sure: hello"},
    };
    for (const auto& c : cases) {
        CLogTemplate t;
        wxString why;
        ASSERT_TRUE(t.Parse(c.text, &why)) << c.text << ": " << why;
        EXPECT_EQ(wxString(c.expected), Expand(t)) << c.text;
    }
}

TEST(LogTemplate, RefusesEverythingElseAndKeepsTheTemplate)
{
    const char* const hostile[] = {
        "%s%n%x", "%s", "%n", "%x", "%p", "%1$n", "%4$p", "%12$s", "%0$s", "%00$s", "%011$c", "%99$s",
        "%4$d",   // a text field as a number
        "%3$s",   // a number as text
        "%11$s", "%4$c", "%1$*s", "%1$.*s", "%*1$s", "%", "abc%", "%1", "%1$", "%1$l", "%1$-+s", "%1$ s",
        "%4$S", "%9$lf", "%9$e", "%1$99999s", "%1$.99999s", "%1$hls", "%4$ns", "%1$'s",
    };
    for (const char* text : hostile) {
        CLogTemplate t;
        // Each round starts from a good template, so that a refused Parse can be seen to leave
        // both the text and the parsed form alone.
        ASSERT_TRUE(t.Parse("%4$s"));
        wxString why;
        EXPECT_FALSE(t.Parse(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        EXPECT_EQ(wxString("%4$s"), t.Text()) << text;
        EXPECT_EQ(wxString("hello"), Expand(t)) << text;
    }
    CLogTemplate t;
    // The length 7 keeps the embedded null in the string; without it the text would end at ab,
    // which is plain text and would be accepted.
    EXPECT_FALSE(t.Parse(wxString(L"ab\0%4$s", 7)));
    EXPECT_EQ(wxString(CLogTemplate::kDefault), t.Text());
}

TEST(LogTemplate, ValuesAreNeverFormatsAndMissingTextsShowNull)
{
    CLogTemplate t;
    ASSERT_TRUE(t.Parse("%4$s|%7$s|%10$s|%5$s"));
    LogLineFields f = SampleFields();
    f.message = "%s%n%x %1$s";
    f.func = nullptr;
    f.threadName = "%n%n";
    f.file = "\xff\xfe";   // not UTF-8: read byte by byte
    EXPECT_EQ(wxString("%s%n%x %1$s|(null)|%n%n|") + wxString(L"\u00ff\u00fe"), Expand(t, f));
}

TEST(LogTemplate, LongLinesAreCut)
{
    CLogTemplate t;
    ASSERT_TRUE(t.Parse("[%4$s]%4$s"));
    LogLineFields f = SampleFields();
    // Uncut, the line would have 40002 characters: two brackets and the message twice.
    f.message = wxString('m', 20000);
    const wxString out = Expand(t, f, CLogFormatter::kMaxLine);
    EXPECT_EQ(CLogFormatter::kMaxLine, out.length());
    EXPECT_EQ(wxString("[m"), out.Left(2));
    // Padding counts towards the limit too: a width of 4000 with a maximum of 10 gives 10
    // characters.
    ASSERT_TRUE(t.Parse("%1$4000s"));
    EXPECT_EQ(10u, Expand(t, f, 10).length());
}

TEST(LogFormatter, ZoneTextAndLevelNames)
{
    // Offsets are seconds east of UTC. -34200 is 9 hours 30 minutes west and gives -0930, with one
    // sign for hours and minutes together.
    EXPECT_EQ(wxString("+0100"), CLogFormatter::ZoneTextOf(3600));
    EXPECT_EQ(wxString("-0500"), CLogFormatter::ZoneTextOf(-18000));
    EXPECT_EQ(wxString("+0530"), CLogFormatter::ZoneTextOf(19800));
    EXPECT_EQ(wxString("+0000"), CLogFormatter::ZoneTextOf(0));
    EXPECT_EQ(wxString("-0930"), CLogFormatter::ZoneTextOf(-34200));
    const char* const names[] = {"Fatal", "Error", "Warning", "Message", "Status", "Info", "Debug", "Trace",
                                 "Progress", "??"};
    for (unsigned level = 0; level < 10; ++level) EXPECT_STREQ(names[level], CLogFormatter::LevelName(level));
    EXPECT_STREQ("??", CLogFormatter::LevelName(100));
}

TEST(LogFormatter, TraceRecordsShowTheirMaskAndMicroseconds)
{
    FormattedLines sink;
    VykCore::LogTrace("SQL", "common/Db.cpp", 77, "VykCore::Open", "opened");
    wxLogMessage("plain");
    ASSERT_EQ(2u, sink.lines.size());
    const wxString zone = " [" + sink.formatter->ZoneText() + "]: ";
    // "YYYY-MM-DD HH:MM:SS.uuuuuu [zone]: [SQL/5] | opened | common/Db.cpp:77:VykCore::Open | pid:tid:*unknown*"
    const wxString& trace = sink.lines[0];
    // Ends the test on a short line before the fixed offsets are used: 19 characters of date and
    // time, then a dot and six digits, so the zone begins at 26.
    ASSERT_GT(trace.length(), 26u);
    EXPECT_EQ('.', trace[19]) << trace;
    EXPECT_EQ(zone, trace.Mid(26, zone.length())) << trace;
    EXPECT_TRUE(trace.Mid(26 + zone.length()).StartsWith("[SQL/5] | opened | common/Db.cpp:77:VykCore::Open | "))
        << trace;
    EXPECT_TRUE(trace.EndsWith(wxString::Format(":%llX:*unknown*", (unsigned long long)wxThread::GetCurrentId())))
        << trace;
    EXPECT_TRUE(trace.Contains(wxString::Format(" | %lX:", wxGetProcessId()))) << trace;
    // The framework's own records have whole seconds and their level's name.
    const wxString& plain = sink.lines[1];
    EXPECT_EQ(".000000", plain.Mid(19, 7)) << plain;
    EXPECT_TRUE(plain.Contains("[Message/3] | plain | ")) << plain;
}

TEST(LogFormatter, AThreadThatIsNoWorkerIsUnknown)
{
    CLogFormatter formatter;
    ASSERT_TRUE(formatter.SetFormat("%10$s|%2$s|%3$u|%4$s"));
    wxString line;
    std::thread([&] {
        wxLogRecordInfo info(__FILE__, __LINE__, __func__, nullptr);
        // The thread writes line through a reference; the join right after makes it complete
        // before the check reads it.
        line = formatter.Format(wxLOG_Warning, "careful", info);
    }).join();
    EXPECT_EQ(wxString("*unknown*|Warning|2|careful"), line);
}
