// The crash handler against real crashing processes: this test program runs itself as the child
// (CrashChild.Run with VYK_CRASH_CHILD set), which installs the handler and crashes as asked.
#include "platform/CrashDump.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/Root.h"
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

using VykPlatform::CrashRecord;

namespace {

// The pointed-to int is volatile so that the store is not dropped, and the pointer is volatile so
// that the compiler cannot reason about its value. The address is 0x10 and not 0, so a record
// holding the real fault address differs from one where the field was left empty.
volatile int* volatile g_null = reinterpret_cast<int*>(0x10);

// The volatile array makes a frame take at least 512 bytes, and adding pad[0] after the call keeps
// the recursion from becoming a loop that would not use up the stack.
int Recurse(int depth)
{
    volatile char pad[512];
    pad[0] = char(depth);
    if (depth > (1 << 30)) return pad[0];   // never reached: the stack ends first
    return Recurse(depth + 1) + pad[0];
}

// Crashes the process in the way that the name asks for. The overflow cases call
// PrepareThreadForCrashes first, because a handler cannot run on a stack that is already full. An
// unknown name returns without a crash, which CrashChild.Run reports as a failure.
void CrashAs(const std::string& how)
{
    if (how == "segv-thread") {
        std::thread t([] { *g_null = 1; });
        t.join();
    } else if (how == "overflow-thread") {
        std::thread t([] {
            VykPlatform::PrepareThreadForCrashes();
            Recurse(0);
        });
        t.join();
    } else if (how == "overflow-reused-stack") {
        // The second thread runs on the alternate stack that the first one gave back.
        std::thread([] { VykPlatform::PrepareThreadForCrashes(); }).join();
        // Taken after the first thread has ended, so its stack is already counted and free for the
        // next thread.
        const size_t made = VykPlatform::CrashStacksMapped();
        std::thread t([made] {
            VykPlatform::PrepareThreadForCrashes();
            // An ordinary exit, not a signal, so the parent's WIFSIGNALED check fails if a new
            // stack was mapped instead of the old one being used again.
            if (VykPlatform::CrashStacksMapped() != made) _exit(3);
            Recurse(0);
        });
        t.join();
    } else if (how == "abort") {
        std::abort();
    } else if (how == "fpe") {
        // Raised, not caused by arithmetic, so the record is expected to hold a sender and the
        // address 0.
        raise(SIGFPE);
    } else if (how == "two-threads") {
        // Both threads write to the same address, so the expected signal and address are the same
        // whichever one is handled first.
        std::thread a([] { *g_null = 1; });
        std::thread b([] { *g_null = 2; });
        a.join();
        b.join();
    }
}

// The status is the raw value from waitpid and has to be read with WIFSIGNALED and WTERMSIG.
struct ChildResult {
    int status = 0;
    std::string stderrText;
};

// Runs this program as the crash child: root and dump path in the environment.
ChildResult RunChild(const std::string& how, const std::string& root, const std::string& dump)
{
    ChildResult r;
    // The file lies in the root folder, so the caller has to create that folder before the child
    // starts.
    const std::string errFile = root + "/child.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);   // no system core file
        setenv("VYK_CRASH_CHILD", how.c_str(), 1);
        setenv("VYK_CRASH_ROOT", root.c_str(), 1);
        setenv("VYK_CRASH_DUMP", dump.c_str(), 1);
        // A file keeps what the handler prints after the child is dead, and the parent need not
        // read while the child runs.
        freopen(errFile.c_str(), "w", stderr);
        const std::string self = VykPlatform::ExecutablePath();
        // The exec gives the child a fresh process image, without threads or handlers of the
        // parent, and the filter limits it to the one test that crashes.
        execl(self.c_str(), self.c_str(), "--gtest_filter=CrashChild.Run", (char*)nullptr);
        // Reached only when the exec fails. It ends the forked copy at once, so that it does not
        // go on running the parent's tests.
        _exit(127);
    }
    // The output is read only after the child has ended, when nothing more can be added to it.
    waitpid(pid, &r.status, 0);
    r.stderrText = VykTest::ReadFile(errFile);
    return r;
}

} // namespace

// The child's side: does nothing unless started by RunChild.
TEST(CrashChild, Run)
{
    const char* how = getenv("VYK_CRASH_CHILD");
    if (!how) GTEST_SKIP() << "runs only as the child of the crash tests";
    // The handler's event goes to the log below this root, where the parent looks for it after
    // setting the same root.
    ASSERT_TRUE(VykPlatform::SetRoot(getenv("VYK_CRASH_ROOT")));
    int error = 0;
    ASSERT_TRUE(VykPlatform::InstallCrashHandler(getenv("VYK_CRASH_DUMP"), "vyk crash test", false, &error)) << error;
    CrashAs(how);
    // Reached only if CrashAs returns. The child then exits with a test failure and not by a
    // signal, which the parent notices.
    ADD_FAILURE() << "still alive";
}

class CrashDumpTest : public ::testing::Test {
protected:
    VykTest::TempFolder tmp{"vyk_crash"};
};

TEST_F(CrashDumpTest, FatalSignalsOnAnyThreadLeaveARecordAndAnEventThenTheDefaultAction)
{
    struct Case {
        const char* how;
        int signal;
        uint64_t address;   // expected address, or 1 for "any non-zero"
        bool otherThread;
    } cases[] = {
        {"segv-thread", SIGSEGV, 0x10, true},
        {"overflow-thread", SIGSEGV, 1, true},
        {"overflow-reused-stack", SIGSEGV, 1, true},
        {"abort", SIGABRT, 0, false},
        {"fpe", SIGFPE, 0, false},
        {"two-threads", SIGSEGV, 0x10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string root = tmp.Path() + "/" + c.how;
        // Only the root is made here. The folders dumps/deeper are left for the handler to create,
        // and their mode is checked below.
        ASSERT_TRUE(VykPlatform::MakeFolders(root));
        const std::string folder = root + "/dumps/deeper";
        const std::string dump = folder + "/agent.dmp";
        const ChildResult r = RunChild(c.how, root, dump);
        // The handler must not swallow the signal: after writing the record it lets the default
        // action end the process, so the wait status still names the original signal.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.stderrText;
        EXPECT_EQ(c.signal, WTERMSIG(r.status));

        CrashRecord rec;
        ASSERT_TRUE(VykPlatform::ReadCrashRecord(dump, rec));
        EXPECT_TRUE(rec.complete);
        EXPECT_EQ("crash", rec.kind);
        EXPECT_EQ(c.signal, rec.signal);
        EXPECT_EQ(std::string(c.signal == SIGSEGV ? "SIGSEGV" : c.signal == SIGABRT ? "SIGABRT" : "SIGFPE"),
                  rec.signame);
        if (c.address == 1)
            EXPECT_NE(0u, rec.address);
        else
            EXPECT_EQ(c.address, rec.address);
        if (c.signal != SIGSEGV) {
            EXPECT_EQ(rec.pid, rec.sender);   // sent by the process itself
        }
        // On Linux the main thread's id equals the process id, so differing values mean that
        // another thread crashed.
        EXPECT_EQ(c.otherThread, rec.pid != rec.tid);
        EXPECT_GE(rec.frames.size(), 3u);
        // The two lists run in parallel, one symbol entry for one frame.
        EXPECT_EQ(rec.frames.size(), rec.symbols.size());
        EXPECT_NE(std::string::npos, rec.maps.find(VykPlatform::ExecutablePath())) << "maps name the program";
        EXPECT_NE(std::string::npos, r.stderrText.find("Application crash dump written to " + dump));

        struct stat st;
        ASSERT_EQ(0, stat(dump.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        ASSERT_EQ(0, stat(folder.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);

        // The parent switches its own root to the child's in order to read that child's log.
        // Exactly one event is expected, also when two threads crash together.
        ASSERT_TRUE(VykPlatform::SetRoot(root));
        const auto events = VykPlatform::ReadEventLog();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ("vyk crash test", events[0].source);
        EXPECT_EQ(VykPlatform::kEventLogError, events[0].type);
        EXPECT_EQ(5, events[0].category);
        EXPECT_EQ(0xC00013ECu, events[0].eventId);
        EXPECT_EQ(std::vector<std::string>{dump}, events[0].strings);
        EXPECT_NE(std::string::npos, events[0].text.find("saved in: " + dump + "\r\n"));
        EXPECT_GT(events[0].timeMs, 0);
    }
}

// Threads that run one after another share one alternate stack; threads that run at the same
// time have stacks of their own.
TEST(CrashStacks, EndedThreadsGiveTheirStacksToTheNext)
{
    // Returns the base of the calling thread's alternate signal stack, or null if it has none. A
    // null first argument to sigaltstack only queries the setting and changes nothing.
    const auto stackOfThisThread = [] {
        VykPlatform::PrepareThreadForCrashes();
        stack_t ss;
        memset(&ss, 0, sizeof ss);
        sigaltstack(nullptr, &ss);
        return (ss.ss_flags & SS_DISABLE) ? nullptr : ss.ss_sp;
    };
    // One thread runs before the count is taken, so that a stack is there to be reused. Joining at
    // once keeps the threads from overlapping, and the 50 that follow must leave the count as it
    // is.
    std::thread([&] { EXPECT_NE(stackOfThisThread(), nullptr); }).join();
    const size_t made = VykPlatform::CrashStacksMapped();
    for (int i = 0; i < 50; ++i) std::thread([&] { EXPECT_NE(stackOfThisThread(), nullptr); }).join();
    EXPECT_EQ(VykPlatform::CrashStacksMapped(), made) << "no stack made for threads one after another";

    void* stacks[2] = {nullptr, nullptr};
    std::mutex lock;
    std::condition_variable cond;
    int ready = 0;
    // A meeting point for both threads: neither can end, and so give its stack back, until the
    // other has its own. Without the wait, one thread could finish first and the second would
    // rightly get the same stack. The predicate also covers the thread that arrives last and
    // wakeups without cause.
    const auto both = [&](int i) {
        stacks[i] = stackOfThisThread();
        std::unique_lock<std::mutex> g(lock);
        ++ready;
        cond.notify_all();
        cond.wait(g, [&] { return ready == 2; });
    };
    std::thread a(both, 0), b(both, 1);
    a.join();
    b.join();
    // Read without the lock, since both joins have already made the threads' writes visible here.
    EXPECT_NE(stacks[0], nullptr);
    EXPECT_NE(stacks[0], stacks[1]);
}

TEST_F(CrashDumpTest, BadFoldersAndPathsAreRefusedAndNothingChanges)
{
    // The handler's state belongs to the whole process, so the path is compared with what was
    // there before and not assumed to be empty.
    const std::string before = VykPlatform::InstalledDumpPath();
    const std::string real = tmp.Path() + "/real";
    ASSERT_TRUE(VykPlatform::MakeFolders(real));
    // Sets a known mode whatever the umask is, so the check for 0755 below can tell whether the
    // folder was narrowed through the link.
    ASSERT_EQ(0, chmod(real.c_str(), 0755));
    ASSERT_EQ(0, symlink(real.c_str(), (tmp.Path() + "/link").c_str()));
    ASSERT_TRUE(VykTest::WriteFile(tmp.Path() + "/file", "x"));
    // The first name alone has kMaxDumpPath characters, so with the folder in front the path is
    // over the limit. The link and the plain file stand where a folder is needed, and the last two
    // paths name no file at all.
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {tmp.Path() + "/" + std::string(VykPlatform::kMaxDumpPath, 'a'), ENAMETOOLONG},
        {tmp.Path() + "/link/x.dmp", ELOOP},
        {tmp.Path() + "/file/x.dmp", ENOTDIR},
        {tmp.Path() + "/", EINVAL},
        {"", EINVAL},
    };
    // Installing the handler and writing a dump on demand must refuse the same paths with the same
    // codes.
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_FALSE(VykPlatform::InstallCrashHandler(c.path, "src", false, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
        EXPECT_FALSE(VykPlatform::WriteDumpNow(c.path, "", false, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
    EXPECT_EQ(before, VykPlatform::InstalledDumpPath());
    struct stat st;
    ASSERT_EQ(0, stat(real.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777) << "the link's target was not restricted";
    EXPECT_FALSE(VykPlatform::PathExists((real + "/x.dmp").c_str()));

    // A folder of another user is refused (only root can make one here).
    if (geteuid() == 0) {
        const std::string other = tmp.Path() + "/other";
        ASSERT_TRUE(VykPlatform::MakeFolders(other));
        ASSERT_EQ(0, chown(other.c_str(), 65534, 65534));
        int error = 0;
        EXPECT_FALSE(VykPlatform::InstallCrashHandler(other + "/x.dmp", "src", false, &error));
        EXPECT_EQ(EPERM, error);
    }
}

TEST_F(CrashDumpTest, OnDemandRecordReplacesALinkWithoutFollowingIt)
{
    const std::string target = tmp.Path() + "/precious";
    ASSERT_TRUE(VykTest::WriteFile(target, "keep", 0644));
    const std::string dump = tmp.Path() + "/od.dmp";
    ASSERT_EQ(0, symlink(target.c_str(), dump.c_str()));
    int error = 0;
    ASSERT_TRUE(VykPlatform::WriteDumpNow(dump, "", true, &error)) << error;
    EXPECT_EQ("keep", VykTest::ReadFile(target));
    struct stat st;
    // Uses lstat, because stat would follow a link that was still there and report the target as a
    // regular file.
    ASSERT_EQ(0, lstat(dump.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    CrashRecord rec;
    ASSERT_TRUE(VykPlatform::ReadCrashRecord(dump, rec));
    EXPECT_EQ("on-demand", rec.kind);
    // No signal is involved and the process goes on, so the signal is 0 and the pid is that of
    // this test program.
    EXPECT_EQ(0, rec.signal);
    EXPECT_EQ(long(getpid()), rec.pid);
    EXPECT_TRUE(rec.full);
    EXPECT_NE(std::string::npos, rec.status.find("VmRSS")) << "a full record has the process status";
    EXPECT_FALSE(rec.frames.empty());

    // Not a record: refused.
    ASSERT_TRUE(VykTest::WriteFile(target, "MDMP"));
    EXPECT_FALSE(VykPlatform::ReadCrashRecord(target, rec));
}
