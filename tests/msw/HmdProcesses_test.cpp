// Running-process records against ps for processes the test starts, the deadline, the
// privilege switch and processes that end or cannot be read while they are listed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClocks.h"
#include "LogCapture.h"
#include "common/domain/Domain.h"
#include "hmd/queries/HmdQueries.h"
#include "hmd/HmdTestSupport.h"
#include "msw/HmdProcesses.h"
#include "platform/ProcessDetails.h"
#include "platform/fksec/Privilege.h"

// Starts real child processes and compares the running-process records of GetHmdRunningProcesses
// with an independent reading by ps. A test spawns a Child, waits in AwaitExec until the shell has
// replaced the forked image, runs the query, and then looks records up by identifier or pid. Other
// tests feed the query time-out arguments and fake clocks and count the log records it leaves. The
// last ones call the helpers GetProcessCmdLine, GetProcessInfo and SetSePrivilege directly.
// Waiting before querying matters, since a child read too early still shows this test program's
// image.
extern char** environ;

using namespace VykCore;

namespace {

// A child started with an argument vector; killed and reaped at the end.
class Child {
public:
    // posix_spawn takes argv[0] as a path and does no PATH search, so callers pass "/bin/sh" in
    // full. A failed spawn leaves the pid at -1, which the tests catch with ASSERT_GT before using
    // the child.
    explicit Child(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        // The vector holds borrowed pointers into args, which outlives the spawn call. The cast
        // only satisfies the char* signature.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~Child() { Reap(); }
    pid_t Pid() const { return m_pid; }
    // Can be called by a test and again by the destructor. Resetting the pid to -1 makes the
    // second call do nothing, so a pid the system has since given to another process is not
    // signalled.
    void Reap()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Ends the child but leaves it unreaped (a zombie).
    void KillOnly()
    {
        kill(m_pid, SIGKILL);
        siginfo_t info;
        // WEXITED blocks until the child has really ended, and WNOWAIT leaves its status
        // uncollected. On return the zombie therefore exists, and Reap can still collect it.
        waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT);
    }

private:
    // -1 means there is nothing to kill: the spawn failed or the child was already reaped.
    pid_t m_pid = -1;
};

// Waits until the child runs its program: its image is no longer this test program and its
// arguments are in place.
void AwaitExec(pid_t pid, const std::string& image)
{
    // Polls up to 2000 times with a 1 ms pause, so at least two seconds in all. Running out of
    // tries is not reported here; the caller's own checks then see whatever state the child is in.
    for (int i = 0; i < 2000; ++i) {
        std::string path, args;
        VykPlatform::ProcessReader r;
        // A new reader is opened in each round, and a failure at any step just leads to the next
        // round. The image must be a resolved path, which is why callers pass the result of
        // RealPath and not "/bin/sh".
        if (r.Open(uint32_t(pid)) == 0 && r.ImagePath(path) == 0 && path == image && r.CommandLine(args, 16) == 0 &&
            !args.empty())
            return;
        usleep(1000);
    }
}

// With a null buffer realpath allocates the result, so it has to be freed here. A path that cannot
// be resolved gives an empty string.
std::string RealPath(const char* p)
{
    char* r = realpath(p, nullptr);
    std::string out = r ? r : "";
    free(r);
    return out;
}

// One row of ps output. The ids stay text because they are compared with attribute text; start is
// in seconds since 1970 and stays 0 if the date did not parse.
struct PsLine {
    std::string ppid, user, group, args;
    time_t start = 0;
};

// ps -eo pid,ppid,user,group,lstart,args, in UTC with the C locale.
std::map<long, PsLine> Ps()
{
    std::string out;
    std::map<long, PsLine> lines;
    // A failed command gives an empty map, so the caller's count check fails instead of comparing
    // against blank data.
    if (!HmdTest::RunCommand("LC_ALL=C TZ=UTC ps -eo pid,ppid,user,group,lstart,args", out)) return lines;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);   // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long pid = 0;
        PsLine p;
        std::string wd, mon, day, hms, year;
        // lstart prints five words, each read separately. args is the last column because it may
        // itself contain blanks, and the rest of the line then belongs to it.
        f >> pid >> p.ppid >> p.user >> p.group >> wd >> mon >> day >> hms >> year;
        std::getline(f, p.args);
        const size_t first = p.args.find_first_not_of(' ');
        p.args = first == std::string::npos ? "" : p.args.substr(first);
        struct tm tm = {};
        // Joining the words with single blanks removes the column padding ps may add. "Tue Nov 14
        // 22:13:20 2023" becomes 1700000000, as timegm reads the fields as UTC, matching the
        // TZ=UTC given to ps.
        const std::string when = wd + " " + mon + " " + day + " " + hms + " " + year;
        if (strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) p.start = timegm(&tm);
        lines[pid] = p;
    }
    return lines;
}

wxString Id(const std::string& name, pid_t pid)
{
    return FormatHmdProcessIdentifier(true, static_cast<unsigned long>(pid), wxString(name).wc_str());
}

class HmdProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Captures log output while the domain is created, until SetUp returns.
        CLogCapture quiet;
        CDom::New(nullptr);
    }
    // Runs the query under a log capture of its own. Tests that count log records call
    // GetHmdRunningProcesses directly so that they can read the capture.
    bool Query(CHostMetaDataQueryResult& r, std::vector<wxString> args, CLogCapture* log = nullptr)
    {
        CLogCapture own;
        (void)log;
        return GetHmdRunningProcesses(r, int(args.size()), args.data());
    }
    std::string V(const CHostMetaDataQueryResult& r, const wxString& id, const char* attr)
    {
        return HmdTest::Value(r, "runningProcess", id, attr);
    }
};

} // namespace

TEST_F(HmdProcesses, RecordsAgreeWithPs)
{
    const std::string sh = RealPath("/bin/sh");
    // The shell takes what follows the script text as its positional parameters. The script does
    // not use them, so they can hold blanks and quotes just to test the command line.
    Child a({"/bin/sh", "-c", "sleep 30", "an argument with spaces", "a \"quoted\" one", "it's"});
    // An empty argument and a double blank have to come out just as ps prints them.
    Child b({"/bin/sh", "-c", "sleep 30", "x", "", "two  blanks"});
    ASSERT_GT(a.Pid(), 0);
    ASSERT_GT(b.Pid(), 0);
    AwaitExec(a.Pid(), sh);
    AwaitExec(b.Pid(), sh);

    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(r, {}));
    EXPECT_EQ(2, r.GetCommandVersion());
    const std::map<long, PsLine> ps = Ps();
    const std::string shName = sh.substr(sh.rfind('/') + 1);
    for (pid_t pid : {a.Pid(), b.Pid()}) {
        SCOPED_TRACE(pid);
        ASSERT_EQ(1u, ps.count(pid));
        const PsLine& p = ps.at(pid);
        const wxString id = Id(shName, pid);
        // The child inherits this process's ids, so geteuid and getegid give the expected numbers.
        // A user id of 1000 is expected as S-1-22-1-1000 and a group id of 1000 as S-1-22-2-1000.
        struct {
            const char* attr;
            std::string expected;
        } cases[] = {
            {"process", shName},
            {"pid", std::to_string(pid)},
            {"parent", p.ppid},
            {"threads", "1"},
            {"path", sh},
            {"userId", "S-1-22-1-" + std::to_string(geteuid())},
            {"groupId", "S-1-22-2-" + std::to_string(getegid())},
        };
        for (const auto& c : cases) EXPECT_EQ(c.expected, V(r, id, c.attr)) << c.attr;
        // Account names come from the domain's caches in their "MACHINE\name" form.
        for (const auto& n : {std::make_pair("user", p.user), std::make_pair("group", p.group)}) {
            const std::string v = V(r, id, n.first);
            // Longer than the name plus a backslash means that the part before the backslash is
            // not empty.
            EXPECT_GT(v.size(), n.second.size() + 1) << n.first;
            // Compares the tail: "HOST\root" has 9 characters and "\root" has 5, so substr starts
            // at 4. std::min keeps the start at 0 when the value is shorter than expected, where
            // the subtraction would otherwise wrap round.
            EXPECT_EQ("\\" + n.second, v.substr(v.size() - std::min(v.size(), n.second.size() + 1))) << n.first;
        }
        EXPECT_EQ(std::to_string(getpid()), p.ppid);
        EXPECT_EQ(p.args, V(r, id, "commandLine"));
        const long long created = std::atoll(V(r, id, "created").c_str());
        // created counts 100 ns steps since 1601. Dividing by 10000000 gives seconds, and
        // 11644473600 seconds lie between 1601 and 1970: 133444736000000000 becomes 13344473600
        // and then 1700000000.
        const long long seconds = created / 10000000LL - 11644473600LL;
        // ps shows whole seconds and the division drops the fraction, so the two may differ by
        // one.
        EXPECT_LE(std::llabs(seconds - (long long)p.start), 1) << "creation time against ps lstart";
    }
    // A fixed text besides the ps comparison: arguments are joined by single blanks, with no
    // quoting or escaping added.
    EXPECT_EQ("/bin/sh -c sleep 30 an argument with spaces a \"quoted\" one it's",
              V(r, Id(shName, a.Pid()), "commandLine"));
}

TEST_F(HmdProcesses, EveryProcessOfTheSnapshotOnce)
{
    std::vector<VykPlatform::ProcessSnapshotEntry> snap;
    ASSERT_TRUE(VykPlatform::SnapshotProcesses(snap));
    CHostMetaDataQueryResult r;
    // timeout=-1 is one of the values DeadlineArguments lists as unable to stop the walk, so the
    // list is not cut short.
    ASSERT_TRUE(Query(r, {"timeout=-1", "detailed", "integrityFormat"}));
    // Processes come and go between the two snapshots; this one stays, listed once.
    EXPECT_GT(r.GetHostMetaDatas().Count(), 1u);
    size_t mine = 0;
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i) {
        const CHostMetaData* m = r.GetHostMetaDatas().At(i);
        EXPECT_EQ("runningProcess", m->GetType());
        // Asks the attribute list for the attribute itself, which tells a missing one from one
        // with an empty value.
        for (const char* a : {"threads", "process", "pid", "parent"}) EXPECT_TRUE(m->GetAttributes().GetAttribute(a)) << a;
        if (m->GetAttribute("pid") == wxString::Format("%d", int(getpid()))) ++mine;
        if (i) {
            // Neighbours must be in ascending order of type and identifier. Equality passes here,
            // so the count of this process's own pid is what shows it is listed once.
            EXPECT_LE(r.GetHostMetaDatas().At(i - 1)->CmpTypeAndIdentifier(m->GetType(), m->GetIdentifier()), 0);
        }
    }
    EXPECT_EQ(1u, mine);
}

TEST_F(HmdProcesses, DeadlineArguments)
{
    // Values that are out of range or not a number are logged and the walk still completes.
    // "Timeout=0" logs nothing, so the option name is case-sensitive. With "timeout=0" followed by
    // "timeout=-1" both are logged and the later one decides, as the walk completes.
    struct Case {
        std::vector<wxString> args;
        const char* logged;   // a record whose message contains this, or null for none
        size_t deadlineLogs;  // records about the timeout arguments
        bool complete;        // the deadline cannot pass during the walk
    } cases[] = {
        {{}, nullptr, 0, true},
        {{"timeout=-1"}, "GetHmdRunningProcesses query timeout value (-1)", 1, true},
        {{"timeout=abc"}, "GetHmdRunningProcesses query error timeout value (abc)", 1, true},
        {{"timeout="}, "GetHmdRunningProcesses query error timeout value ()", 1, true},
        {{"timeout=99999999999"}, "GetHmdRunningProcesses query error timeout value (99999999999)", 1, true},
        {{"Timeout=0"}, nullptr, 0, true},
        {{"timeout=0", "timeout=-1"}, "query timeout value (-1)", 2, true},
        {{"timeout=0"}, "query timeout value (0)", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? wxString("(none)") : c.args[0]);
        CHostMetaDataQueryResult r;
        CLogCapture log;
        ASSERT_TRUE(GetHmdRunningProcesses(r, int(c.args.size()), c.args.data()));
        EXPECT_EQ(2, r.GetCommandVersion());
        if (c.logged) {
            EXPECT_EQ(1u, log.Count(c.logged));
        }
        // Adds the two wordings. Neither text contains the other, so no record is counted twice.
        EXPECT_EQ(c.deadlineLogs, log.Count("query timeout value (") + log.Count("query error timeout value ("));
        const size_t timeouts = log.Count("Timeout RunningProcesses after ");
        if (c.complete) {
            EXPECT_EQ(0u, timeouts);
            EXPECT_GT(r.GetHostMetaDatas().Count(), 1u);
        } else {
            // Stopped at the first process checked after the start millisecond, or complete.
            EXPECT_LE(timeouts, 1u);
        }
    }
}

TEST_F(HmdProcesses, DeadlineRunsOnTheMonotonicClock)
{
    // Milliseconds that each clock moves per reading. A monotonic step of 100000 exceeds the 60000
    // time-out at once, so the walk ends with no record at all.
    struct Case {
        int64_t monoStep, wallStep;
        bool timesOut;
    } cases[] = {
        {0, -3600000, false},   // the wall clock set back an hour at each reading lengthens nothing...
        {100000, -3600000, true}, // ...and the monotonic clock alone ends the walk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monoStep);
        CHostMetaDataQueryResult r;
        CLogCapture log;
        std::vector<wxString> args = {"timeout=60000"};
        {
            // Lives in its own block so that the fake clocks cover the query and are gone before
            // the checks.
            VykTest::FakeClocks clocks(c.monoStep, c.wallStep);
            ASSERT_TRUE(GetHmdRunningProcesses(r, int(args.size()), args.data()));
        }
        EXPECT_EQ(c.timesOut ? 1u : 0u, log.Count("Timeout RunningProcesses after "));
        if (c.timesOut) EXPECT_EQ(0u, r.GetHostMetaDatas().Count());
        else EXPECT_GT(r.GetHostMetaDatas().Count(), 1u);
        // The log shows the wall clock's start and that start plus the time-out.
        ASSERT_EQ(1u, log.Count("query timeout value (60000) startTime= "));
    }
}

TEST_F(HmdProcesses, EndedProcessKeepsOnlyWhatCanBeRead)
{
    const std::string sh = RealPath("/bin/sh");
    Child z({"/bin/sh", "-c", "sleep 30", "gone"});
    ASSERT_GT(z.Pid(), 0);
    AwaitExec(z.Pid(), sh);
    // Opened while the child is alive, so the reader is tied to this very process and can be tried
    // again after it has ended.
    VykPlatform::ProcessReader bound;
    ASSERT_EQ(0u, bound.Open(uint32_t(z.Pid())));
    z.KillOnly();   // a zombie: listed, but its image and arguments are gone

    CHostMetaDataQueryResult r;
    ASSERT_TRUE(Query(r, {}));
    const wxString id = Id("sh", z.Pid());
    const CHostMetaData* m = nullptr;
    // Searches by pid, since an identifier also depends on the process name and the image can no
    // longer be read.
    for (size_t i = 0; i < r.GetHostMetaDatas().Count(); ++i)
        if (r.GetHostMetaDatas().At(i)->GetAttribute("pid") == wxString::Format("%d", int(z.Pid())))
            m = r.GetHostMetaDatas().At(i);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("", m->GetAttribute("path"));
    EXPECT_EQ("", m->GetAttribute("commandLine"));
    // Creation time and owner can still be read from a zombie, unlike its path and arguments.
    EXPECT_NE("", m->GetAttribute("created"));
    EXPECT_NE("", m->GetAttribute("userId"));

    z.Reap();   // gone for good: the bound reader fails instead of reading another process
    wxString cmd, a, b, c, d;
    EXPECT_FALSE(GetProcessCmdLine(bound, cmd));
    {
        CLogCapture log;
        EXPECT_FALSE(GetProcessInfo(uint32_t(bound.Pid()), bound, a, b, c, d));
        EXPECT_EQ(1u, log.Count(wxString::Format("failed to get security info for PID %u", bound.Pid())));
    }
    int64_t t = 0;
    // After reaping, the bound reader and a fresh Open on the same pid both report 87, where a
    // successful Open returns 0.
    EXPECT_EQ(87u, bound.CreationTime(VykPlatform::BootTimeSeconds(), t));
    VykPlatform::ProcessReader gone;
    EXPECT_EQ(87u, gone.Open(uint32_t(bound.Pid())));
    EXPECT_FALSE(GetProcessCmdLine(gone, cmd)) << "a reader that is not open";
}

TEST_F(HmdProcesses, LongCommandLineIsCut)
{
    const std::string sh = RealPath("/bin/sh");
    const std::string big(3000, 'x');
    Child c({"/bin/sh", "-c", "sleep 30", big});
    ASSERT_GT(c.Pid(), 0);
    AwaitExec(c.Pid(), sh);
    VykPlatform::ProcessReader p;
    ASSERT_EQ(0u, p.Open(uint32_t(c.Pid())));
    wxString cmd;
    ASSERT_TRUE(GetProcessCmdLine(p, cmd));
    EXPECT_EQ(1024u, cmd.length());
    // The prefix up to the long argument is 20 characters, so 3020 in all are cut to 1024: the
    // prefix and 1004 of the x's.
    EXPECT_EQ(("/bin/sh -c sleep 30 " + big).substr(0, 1024), cmd.utf8_string());
}

TEST_F(HmdProcesses, SetSePrivilege)
{
    {
        CLogCapture log;
        // Starts as true so that a stray write of false by the failing call would show.
        bool before = true;
        EXPECT_FALSE(SetSePrivilege(L"SeNoSuchPrivilege", true, &before));
        EXPECT_TRUE(before) << "left untouched";
        EXPECT_EQ(1u, log.Count("unable to acquire SeNoSuchPrivilege"));
    }
    VykPlatform::fksec::priv debug("SeDebugPrivilege");
    // The checks with the unknown privilege name have already run by this point, so they count
    // even where the rest is skipped.
    if (!debug.isHeld()) GTEST_SKIP() << "this process does not hold CAP_SYS_PTRACE";
    const bool mainBefore = debug.isEnabled();
    std::thread worker([&] {
        wxLog::SetThreadActiveTarget(nullptr);
        bool before = false;
        EXPECT_TRUE(SetSePrivilege(L"SeDebugPrivilege", false, &before));
        // A new thread starts with its creator's privilege state, so the previous state reported
        // here equals the main thread's.
        EXPECT_EQ(mainBefore, before);
        EXPECT_FALSE(debug.isEnabled());
        EXPECT_TRUE(SetSePrivilege(L"SeDebugPrivilege", true, nullptr)) << "without previousState";
        EXPECT_TRUE(debug.isEnabled());
        // Leaves the privilege disabled before the query. If it were enabled, the check after the
        // query could not tell a restored state from one left switched on.
        EXPECT_TRUE(SetSePrivilege(L"SeDebugPrivilege", false, &before));
        EXPECT_TRUE(before);
        // The query enables it for its walk and sets it back afterwards.
        CHostMetaDataQueryResult r;
        CLogCapture quiet;
        EXPECT_TRUE(GetHmdRunningProcesses(r, 0, nullptr));
        EXPECT_FALSE(debug.isEnabled());
    });
    // The worker uses locals of this test by reference, so it must finish before they are read
    // again or destroyed.
    worker.join();
    EXPECT_EQ(mainBefore, debug.isEnabled()) << "another thread's change stays on that thread";
}
