/*
 * Runs real child processes through Execute, AsyncExecute and KillProcess, and looks up running
 * ones by path and by name. The Execute tests compare the result, the error number, the error text
 * and the decoded output. Tests that need the pid of a started program take it from its output or
 * from the return value of AsyncExecute, then end the program or wait with GoneEventually for its
 * /proc folder to vanish. The lookup tests search for the test program itself, by the path
 * SelfPath reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "LogCapture.h"
#include "msw/SysUtilWindows.h"
#include "platform/Sleep.h"

using namespace VykCore;

namespace {

const char kPython[] = "/usr/bin/python3";

// Polls up to 2000 times with 10 ms between, about 20 seconds. A zombie keeps its /proc folder, so
// true means that the process was also reaped, not merely ended.
bool GoneEventually(unsigned long pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) return true;
        VykPlatform::SleepMs(10);
    }
    return false;
}

std::string SelfPath()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

TEST(Execute, OutputExitCodesAndFailures)
{
    // error is not the exit code: exit 3 or death by a signal makes Execute return false, but with
    // error 0 and no text. Output written before the failure is kept, and standard error is joined
    // with standard output.
    struct Case {
        const char* program;
        const char* arguments;
        bool ok;
        unsigned long error;
        const wchar_t* output;
    } cases[] = {
        {"/bin/sh", "-c \"printf 'hello '; printf world >&2\"", true, 0, L"hello world"},
        {"/bin/sh", "-c \"printf partial; exit 3\"", false, 0, L"partial"},
        {"/bin/sh", "-c \"kill -9 $$\"", false, 0, L""},
        {"/bin/true", "", true, 0, L""},
        // a character split across two writes arrives once and whole
        {kPython, "-c \"import os,time; os.write(1, b'a\\xc3'); time.sleep(0.1); os.write(1, b'\\xa9z')\"", true, 0,
         L"a\u00e9z"},
        // output that is not UTF-8 adds nothing
        {kPython, "-c \"import os; os.write(1, b'\\xff\\xfe')\"", true, 0, L""},
    };
    for (const Case& c : cases) {
        // The stale values prove that each call resets its outputs, even when there is nothing to
        // report.
        wxString output = "stale", errorText = "stale";
        unsigned long error = 99;
        EXPECT_EQ(Execute(c.program, c.arguments, output, error, errorText), c.ok) << c.arguments;
        EXPECT_EQ(error, c.error) << c.arguments;
        EXPECT_EQ(errorText, "") << c.arguments;
        EXPECT_EQ(output, wxString(c.output)) << c.arguments;
    }
}

TEST(Execute, AMissingProgramGivesErrorTwoAndItsText)
{
    wxString output, errorText;
    unsigned long error = 0;
    EXPECT_FALSE(Execute("/no/such/program", "a b", output, error, errorText));
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(errorText.StartsWith("CreateProcess('/no/such/program') failed (error 0x2: ")) << errorText;
    EXPECT_EQ(output, "");
}

TEST(Execute, ArgumentsArriveUnchangedAndNoShellRunsThem)
{
    const std::string marker = "/tmp/vyk_execute_marker_" + std::to_string(getpid());
    // Removes a leftover of an earlier run with the same pid, which would look as if a shell had
    // run.
    unlink(marker.c_str());
    // Double quotes group, an escaped quote stays a quote, and "" is an empty argument, seen as
    // "||" in the expected text. Single quotes, backticks and semicolons are ordinary characters,
    // so the touch between backticks splits at its space into two arguments. The backslashes
    // before "slash" survive because no quote follows them.
    const wxString arguments = wxString::Format(
        L"-c \"import sys; print('|'.join(sys.argv[1:]))\" a;b \"c | d\" \"$(touch %s)\" `touch %s` \"say \\\"hi\\\"\" "
        L"'single' back\\\\slash \"\" caf\u00e9",
        marker, marker);
    wxString output, errorText;
    unsigned long error = 0;
    ASSERT_TRUE(Execute(kPython, arguments, output, error, errorText)) << errorText;
    const wxString expected = wxString::Format(L"a;b|c | d|$(touch %s)|`touch|%s`|say \"hi\"|'single'|back\\\\slash||caf\u00e9\n",
                                               marker, marker);
    EXPECT_EQ(output, expected);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran the arguments";
}

TEST(Execute, LongOutputStaysWhole)
{
    wxString output, errorText;
    unsigned long error = 0;
    // 30000 pairs of 2 + 3 bytes are 150000 bytes, more than a default pipe holds (64 KiB), so the
    // output has to be read while the program still runs.
    ASSERT_TRUE(Execute(kPython, L"-c \"import sys; sys.stdout.write('\u00e9\u20ac' * 30000)\"", output, error, errorText));
    ASSERT_EQ(output.length(), 60000u);
    EXPECT_EQ(output.Left(4), wxString(L"\u00e9\u20ac\u00e9\u20ac"));
    EXPECT_EQ(output.Right(2), wxString(L"\u00e9\u20ac"));
}

TEST(Execute, AProgramThatNeverEndsIsLeftRunningAfterTheWaitThenEndedAndReaped)
{
    // The program closes its output and sleeps on: the bounded wait ends the call.
    wxString output, errorText;
    unsigned long error = 5;
    // The shell prints its own pid and exec keeps it, so the number names the later sleep. The
    // last argument bounds the wait, and running out of it gives false with error 0.
    EXPECT_FALSE(Execute("/bin/sh", "-c \"echo $$; exec >/dev/null 2>&1; exec sleep 1000\"", output, error, errorText, 100));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(errorText, "");
    unsigned long pid = 0;
    ASSERT_TRUE(output.Trim().ToULong(&pid)) << output;
    wxString path;
    ASSERT_TRUE(GetProcessPath(pid, path));
    EXPECT_TRUE(path.EndsWith("/sleep")) << path;
    unsigned long lastError = 99;
    EXPECT_TRUE(KillProcess(pid, 1, &lastError));
    EXPECT_EQ(lastError, 0u);
    EXPECT_TRUE(GoneEventually(pid)) << "the ended child stayed a zombie";
}

TEST(Execute, OutputHeldOpenByABackgroundProcessEndsWithTheProgram)
{
    // The background sleep inherits standard output and keeps the pipe open for ever.
    wxString output, errorText;
    unsigned long error = 5;
    // Execute has to return on the end of the shell, not on the end of the pipe; $! gives the pid
    // by which the sleep is ended below.
    ASSERT_TRUE(Execute("/bin/sh", "-c \"sleep 1000 & echo $!\"", output, error, errorText)) << errorText;
    EXPECT_EQ(error, 0u);
    unsigned long pid = 0;
    ASSERT_TRUE(output.Trim().ToULong(&pid)) << output;
    EXPECT_TRUE(KillProcess(pid, 0));
}

TEST(AsyncExecute, StartsWithoutWaitingAndReapsTheChild)
{
    const long pid = AsyncExecute("/bin/sh -c \"exit 0\"");
    ASSERT_GT(pid, 0);
    // Nothing in this test waits for the child, so its folder can vanish only if the reaping is
    // arranged by AsyncExecute.
    EXPECT_TRUE(GoneEventually(static_cast<unsigned long>(pid)));

    // The program is looked up in PATH when the command line names it without a folder.
    const long viaPath = AsyncExecute("true");
    ASSERT_GT(viaPath, 0);
    EXPECT_TRUE(GoneEventually(static_cast<unsigned long>(viaPath)));

    CLogCapture log;
    EXPECT_EQ(AsyncExecute("\"/no/such program\" x"), -1);
    EXPECT_EQ(AsyncExecute(""), -1);
    // Only the program that could not be started logs this line, quoting the command line whole;
    // the empty one returns -1 without it.
    EXPECT_EQ(log.Count("AsyncExecuteLua() - CreateProcess('\"/no/such program\" x') failed."), 1u);
}

TEST(KillProcess, ANonexistentProcessFailsWithTheOpenError)
{
    // The last number needs more than 32 bits; cut to 32 it would be -1, which kill() takes as
    // every process it may signal, and 0 would be the caller's own group. So these must fail
    // without a signal being sent.
    struct Case {
        unsigned long pid;
    } cases[] = {{0}, {0x7FFFFFF0ul}, {0x1FFFFFFFFul}};
    for (const Case& c : cases) {
        unsigned long lastError = 0;
        EXPECT_FALSE(KillProcess(c.pid, 0, &lastError)) << c.pid;
        EXPECT_EQ(lastError, 87u) << c.pid;
    }
}

TEST(ProcessLookups, ByImagePath)
{
    const std::string self = SelfPath();
    ASSERT_FALSE(self.empty());
    wxString path = "untouched";
    ASSERT_TRUE(GetProcessPath(static_cast<unsigned long>(getpid()), path));
    EXPECT_EQ(path, wxString::FromUTF8(self.c_str()));
    path = "untouched";
    EXPECT_FALSE(GetProcessPath(0x7FFFFFF0ul, path));
    EXPECT_EQ(path, "untouched");

    // The caller's entries stay in front; this process is among those appended.
    std::list<ProcessInfo> list{ProcessInfo{4242, 1}};
    ASSERT_TRUE(GetProcesses(wxString::FromUTF8(self.c_str()), list, 0xFFFFFFFFu));
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front().processId, 4242u);
    EXPECT_NE(std::find_if(list.begin(), list.end(),
                           [](const ProcessInfo& p) {
                               return p.processId == static_cast<uint32_t>(getpid()) &&
                                      p.parentProcessId == static_cast<uint32_t>(getppid());
                           }),
              list.end());

    ProcessInfo info;
    // Another running copy of the same program may be the one returned, so the path is compared
    // instead of the pid.
    ASSERT_TRUE(GetProcess(wxString::FromUTF8(self.c_str()), info, 60000));
    wxString found;
    ASSERT_TRUE(GetProcessPath(info.processId, found));
    EXPECT_EQ(found, wxString::FromUTF8(self.c_str()));

    std::list<ProcessInfo> none;
    EXPECT_FALSE(GetProcesses("/no/such/program", none, 60000));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(GetProcess("/no/such/program", info, 60000));
    // Paths on Linux compare exactly.
    wxString upper = wxString::FromUTF8(self.c_str()).Upper();
    // A path without lower-case letters equals its upper-case form and would be found.
    if (upper != wxString::FromUTF8(self.c_str())) {
        EXPECT_FALSE(GetProcesses(upper, none, 60000));
    }
}

TEST(ProcessLookups, ATimedOutLookupRemovesOnlyItsOwnEntries)
{
    const wxString self = wxString::FromUTF8(SelfPath().c_str());
    // A deadline of 0 ms passes as soon as the walk takes a millisecond; try until it does.
    bool timedOut = false;
    for (int attempt = 0; attempt < 200 && !timedOut; ++attempt) {
        CLogCapture log;
        std::list<ProcessInfo> list{ProcessInfo{4242, 1}, ProcessInfo{4343, 1}};
        const bool found = GetProcesses(self, list, 0);
        // A walk that finished in time proves nothing about the timeout and is tried again; when
        // none of 200 attempts times out, the test is skipped rather than failed.
        if (log.Count("Timeout after ") == 0) continue;
        timedOut = true;
        EXPECT_FALSE(found);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.front().processId, 4242u);
        EXPECT_EQ(list.back().processId, 4343u);
    }
    if (!timedOut) GTEST_SKIP() << "every walk of the process list ended within its first millisecond";
}

TEST(ProcessLookups, CountsByProgramName)
{
    const std::string self = SelfPath();
    const wxString name = wxString::FromUTF8(self.substr(self.rfind('/') + 1).c_str());
    EXPECT_GE(GetProcessCount(name), 1u);
    // GetProcessCount ignores case, whereas IsProcessRunning compares exactly.
    EXPECT_GE(GetProcessCount(name.Upper()), 1u);
    EXPECT_TRUE(IsProcessRunning(name));
    if (name.Upper() != name) {
        EXPECT_FALSE(IsProcessRunning(name.Upper()));
    }
    EXPECT_EQ(GetProcessCount("no-such-program-xyz"), 0u);
    EXPECT_FALSE(IsProcessRunning("no-such-program-xyz"));
}

TEST(ProcessLookups, ATextThatIsNoAbsolutePathNamesNoProcess)
{
    const std::string self = SelfPath();
    for (const std::string& text : {self.substr(self.rfind('/') + 1), self.substr(1), std::string(), std::string(".")}) {
        std::list<ProcessInfo> none;
        EXPECT_FALSE(GetProcesses(wxString::FromUTF8(text.c_str()), none, 0xFFFFFFFFu)) << text;
        EXPECT_TRUE(none.empty());
        std::list<ProcessInfo> kept{ProcessInfo{4242, 1}};
        // The result tells whether the list has entries, not whether this call added one, so a
        // caller who passes entries in gets true although nothing was found.
        EXPECT_TRUE(GetProcesses(wxString::FromUTF8(text.c_str()), kept, 0xFFFFFFFFu)) << "the caller's entries stay";
        EXPECT_EQ(1u, kept.size());
        ProcessInfo info;
        EXPECT_FALSE(GetProcess(wxString::FromUTF8(text.c_str()), info, 60000)) << text;
    }
}
