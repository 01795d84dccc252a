/*
 * Checks command line splitting, starting and ending of child processes, reading their output, and
 * lookups of running processes. A spawned child hands back a pid and, when output is captured, a
 * pipe descriptor; the tests read the pipe to its end, close it and then wait for the exit code. A
 * child that outlasts its wait, or is detached, must still be reaped without a further wait by the
 * caller. Results are Windows error codes, with 0 for success.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Sleep.h"

using namespace VykPlatform;

namespace {

// Reads the pipe to its end.
std::string ReadAllOutput(int fd)
{
    std::string out;
    char buf[512];
    // ReadPipe reports the bytes of each call in got, and a nonzero result ends the loop. The end
    // comes once every copy of the write end is closed.
    size_t got = 0;
    while (ReadPipe(fd, buf, sizeof buf, got) == 0) out.append(buf, got);
    return out;
}

// True once the process has gone (not even a zombie is left), polling up to about 20 s.
bool GoneEventually(int pid)
{
    // The folder remains while an ended process is still unreaped, so its absence shows that
    // somebody collected the exit status.
    const std::string folder = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) return true;
        SleepMs(10);
    }
    return false;
}

} // namespace

TEST(ProcessCommandLine, SplitsByTheWindowsRules)
{
    // The literals carry C++ escapes on top: the case with two backslashes before a quote reads p
    // \\"a b" as typed, and its argument is \a b.
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"\"C:\\Program Files\\x.exe\" a b", {"C:\\Program Files\\x.exe", "a", "b"}},
        {"p a\tb  c", {"p", "a", "b", "c"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \\\"a", {"p", "\"a"}},            // 1 backslash + quote: literal quote
        {"p \\\\\"a b\"", {"p", "\\a b"}},    // 2 backslashes + quote: one backslash, quoting
        {"p \\\\\\\"a", {"p", "\\\"a"}},      // 3 backslashes + quote
        {"p a\\\\b", {"p", "a\\\\b"}},        // backslashes without a quote stay
        {"p \"a\"\"b\"", {"p", "a\"b"}},      // "" inside quotes
        {"p \"\"", {"p", ""}},                // an empty argument
        {"p ;|$(x)&&'y'", {"p", ";|$(x)&&'y'"}},
        {"\"pro\\\"g\" x", {"pro\\g x"}},     // the program: quotes toggle, no escapes
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
    // No program name comes first here, so the escape rules hold from the start and \" is a
    // literal quote.
    EXPECT_EQ(SplitArguments("a \"b c\" \\\"d"), (std::vector<std::string>{"a", "b c", "\"d"}));
}

TEST(ProcessSpawn, OnlyTheWriteEndOfTheOutputPipeReachesTheChild)
{
    // The child lists its descriptors that are pipes: standard output and error only, one pipe.
    const char* script =
        "import os\n"
        "for fd in sorted(int(x) for x in os.listdir('/proc/self/fd')):\n"
        "    try:\n"
        "        t = os.readlink('/proc/self/fd/%d' % fd)\n"
        "    except OSError:\n"
        "        continue\n"
        "    if t.startswith('pipe:'): print(fd, t)\n";
    ChildProcess child;
    // The list is the child's whole argument vector, including its own name. The true asks for its
    // output through a pipe.
    ASSERT_EQ(SpawnProcess("/usr/bin/python3", {"python3", "-c", script}, true, child), 0u);
    // Output is drained before the wait; a child blocked on a full pipe would never exit.
    const std::string out = ReadAllOutput(child.outputFd);
    ClosePipe(child.outputFd);
    int code = -1;
    // 0xFFFFFFFF stands for no time limit, so the wait returns when the child ends.
    ASSERT_EQ(WaitChild(child.pid, 0xFFFFFFFFu, code), WaitResult::Exited);
    EXPECT_EQ(code, 0);
    // "1 pipe:[N]\n2 pipe:[N]\n" and no other descriptor on pipe N (the host may leak others).
    std::vector<std::pair<int, std::string>> pipes;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        // For the line "1 pipe:[7]" the blank is at 1, giving the pair 1 and "pipe:[7]". Without a
        // last newline, substr takes the rest and pos moves to the end.
        const std::string line = out.substr(pos, nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        const size_t blank = line.find(' ');
        pipes.emplace_back(std::stoi(line.substr(0, blank)), line.substr(blank + 1));
    }
    ASSERT_GE(pipes.size(), 2u) << out;
    // The script prints descriptors in rising order, so the first two entries must be standard
    // output and standard error.
    ASSERT_EQ(pipes[0].first, 1) << out;
    ASSERT_EQ(pipes[1].first, 2) << out;
    EXPECT_EQ(pipes[0].second, pipes[1].second);
    // Both ends of a pipe show the same number, so a leaked read end would appear here as a repeat
    // of the first entry.
    for (size_t i = 2; i < pipes.size(); ++i) EXPECT_NE(pipes[i].second, pipes[0].second) << out;
}

TEST(ProcessSpawn, FailuresGiveWindowsCodes)
{
    struct Case {
        const char* program;
        uint32_t code;
    } cases[] = {
        {"/no/such/program", kErrorFileNotFound},
        {"", kErrorFileNotFound},
        {"no-such-program-in-path-xyz", kErrorFileNotFound},
    };
    // The pid in the name keeps test runs at the same time from sharing the file.
    const std::string plain = "/tmp/vyk_process_plain_" + std::to_string(getpid());
    FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    // With no execute bit at all, even root is refused, so the result does not depend on the user.
    chmod(plain.c_str(), 0644);
    ChildProcess refused;
    EXPECT_EQ(SpawnProcess(plain, {plain}, true, refused), kErrorAccessDenied) << "not executable";
    unlink(plain.c_str());
    for (const Case& c : cases) {
        ChildProcess child;
        int err = 0;
        // A failed start must leave pid and outputFd at -1, so there is no child to wait for and
        // no pipe to close, and the system's own error goes to err.
        EXPECT_EQ(SpawnProcess(c.program, {c.program}, true, child, &err), c.code) << c.program;
        EXPECT_EQ(child.pid, -1);
        EXPECT_EQ(child.outputFd, -1);
        EXPECT_NE(err, 0);
    }
}

TEST(ProcessSpawn, ExitCodesAndSignals)
{
    struct Case {
        const char* script;
        // A death by signal is reported the way shells do it, as 128 plus the signal number: 137
        // for SIGKILL.
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}};
    for (const Case& c : cases) {
        ChildProcess child;
        ASSERT_EQ(SpawnProcess("/bin/sh", {"sh", "-c", c.script}, false, child), 0u);
        int code = -1;
        EXPECT_EQ(WaitChild(child.pid, 0xFFFFFFFFu, code), WaitResult::Exited);
        EXPECT_EQ(code, c.code) << c.script;
    }
}

TEST(ProcessSpawn, AChildOutlivingTheWaitIsReapedOnceItEnds)
{
    ChildProcess child;
    ASSERT_EQ(SpawnProcess("/bin/sleep", {"sleep", "1000"}, false, child), 0u);
    int code = -1;
    // The wait gives up after 20 ms while the child sleeps on. From then on the child counts as
    // detached, and its reaping is no longer the caller's task.
    EXPECT_EQ(WaitChild(child.pid, 20, code), WaitResult::TimedOut);
    // At least one, since earlier tests in the process may have left detached children too.
    EXPECT_GE(DetachedChildCount(), 1u);
    EXPECT_EQ(TerminateProcessById(static_cast<uint32_t>(child.pid)), 0u);
    EXPECT_TRUE(GoneEventually(child.pid)) << "a zombie stayed behind";

    // A detached child that ends by itself goes as well.
    ASSERT_EQ(SpawnProcess("/bin/true", {"true"}, false, child), 0u);
    DetachChild(child.pid);
    EXPECT_TRUE(GoneEventually(child.pid));
}

TEST(ProcessLookup, ImagePathsAndTheProcessList)
{
    std::string self;
    ASSERT_EQ(ProcessImagePath(CurrentProcessId(), self), 0u);
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the length has to come from its result.
    EXPECT_EQ(self, std::string(buf, static_cast<size_t>(n)));

    std::string untouched = "x";
    // The number is above the highest pid Linux hands out, so no process can have it. A failed
    // lookup must leave the output text as it was.
    EXPECT_EQ(ProcessImagePath(0x7FFFFFF0u, untouched), kErrorInvalidParameter);
    EXPECT_EQ(ProcessImagePath(0, untouched), kErrorInvalidParameter);
    EXPECT_EQ(untouched, "x");

    std::vector<ProcessEntry> list;
    ASSERT_TRUE(ListProcesses(list));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
    const auto me = std::find_if(list.begin(), list.end(),
                                 [](const ProcessEntry& e) { return e.pid == CurrentProcessId(); });
    ASSERT_NE(me, list.end());
    EXPECT_EQ(me->ppid, static_cast<uint32_t>(getppid()));
    EXPECT_EQ(me->name, self.substr(self.rfind('/') + 1));
}

TEST(ProcessLookup, EndingProcesses)
{
    struct Case {
        uint32_t pid;
        // To the kill call, 0 means the caller's own group and 0xFFFFFFFF, read as -1, means every
        // process it may signal. Such ids have to be refused before they get that far.
        uint32_t code;
    } cases[] = {{0, kErrorInvalidParameter}, {0x7FFFFFF0u, kErrorInvalidParameter}, {0xFFFFFFFFu, kErrorInvalidParameter}};
    for (const Case& c : cases) EXPECT_EQ(TerminateProcessById(c.pid), c.code) << c.pid;
}

TEST(ProcessSpawn, ChildOutputEndsWithTheChildWhenADescendantHoldsThePipe)
{
    ChildProcess child;
    // The shell exits at once, but the background sleep inherits the pipe and keeps it open for
    // 1000 s. Waiting for the end of file would therefore hang long after the child is gone.
    ASSERT_EQ(SpawnProcess("/bin/sh", {"sh", "-c", "printf a; sleep 1000 & printf b; echo $!"}, true, child), 0u);
    std::string out;
    {
        ChildOutputReader reader(child.outputFd, child.pid, 200);
        char buf[64];
        size_t got = 0;
        uint32_t rc;
        while ((rc = reader.Read(buf, sizeof buf, got)) == 0) out.append(buf, got);
        EXPECT_EQ(rc, kErrorBrokenPipe);
        EXPECT_TRUE(reader.EndedBySilence());
        // The end is final: a further read gives the same code and does not wait for the sleep.
        EXPECT_EQ(reader.Read(buf, sizeof buf, got), kErrorBrokenPipe);
    }
    ClosePipe(child.outputFd);
    int code = -1;
    EXPECT_EQ(WaitChild(child.pid, 0xFFFFFFFFu, code), WaitResult::Exited);
    EXPECT_EQ(code, 0);
    // The two letters, at least one digit of the pid and the newline make four characters or more.
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(out.substr(0, 2), "ab");
    // For "ab4711" the pid is 4711; stoi stops at the newline. The sleep is no child of the test
    // and has to be ended by its pid.
    const int background = std::stoi(out.substr(2));
    EXPECT_EQ(TerminateProcessById(static_cast<uint32_t>(background)), 0u);

    // A pipe that ends normally is no silence.
    ASSERT_EQ(SpawnProcess("/bin/echo", {"echo", "x"}, true, child), 0u);
    ChildOutputReader reader(child.outputFd, child.pid, 200);
    out.clear();
    char buf[64];
    size_t got = 0;
    while (reader.Read(buf, sizeof buf, got) == 0) out.append(buf, got);
    // Here echo exits and closes the last write end, so the reader sees a real end of file.
    EXPECT_FALSE(reader.EndedBySilence());
    EXPECT_EQ(out, "x\n");
    ClosePipe(child.outputFd);
    EXPECT_EQ(WaitChild(child.pid, 0xFFFFFFFFu, code), WaitResult::Exited);
}
