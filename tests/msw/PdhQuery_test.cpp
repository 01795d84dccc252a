// Counters against the system's own numbers: Python reads /proc before and after our samples and
// our values must lie in that window.
#include "msw/PdhQuery.h"
#include <gtest/gtest.h>
#include "TestSupport.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

using namespace VykCore;

namespace {
std::string Python(const std::string& code)
{
    // The script is put between single quotes for the command line, so it must not hold a single
    // quote itself. That is why Raw() writes its Python strings with double quotes.
    return VykTest::CommandOutput("python3 -c '" + code + "'");
}

// Python's view of a few raw numbers: "memavail commitlimit pgpg inreceives threads".
std::vector<double> Raw()
{
    // /proc/meminfo counts in kB, hence the factor 1024 to get bytes. /proc/net/snmp has two "Ip:"
    // lines, names and then values, which zip joins into one dictionary. The thread count is that
    // of this test process.
    const std::string out = Python(
        "import os\n"
        "m = dict((l.split(\":\")[0], int(l.split()[1])) for l in open(\"/proc/meminfo\"))\n"
        "v = dict((l.split()[0], int(l.split()[1])) for l in open(\"/proc/vmstat\"))\n"
        "ip = [l.split() for l in open(\"/proc/net/snmp\") if l.startswith(\"Ip:\")]\n"
        "ipv = dict(zip(ip[0][1:], [int(x) for x in ip[1][1:]]))\n"
        "t = [l for l in open(\"/proc/" + std::to_string(getpid()) + "/status\") if l.startswith(\"Threads:\")][0].split()[1]\n"
        "print(m[\"MemAvailable\"] * 1024, m[\"CommitLimit\"] * 1024, v[\"pgpgin\"] + v[\"pgpgout\"], ipv[\"InReceives\"], t)\n");
    std::istringstream in(out);
    std::vector<double> v;
    // Reading stops at the first text that is not a number, so a failed script gives fewer than
    // five values, which the size checks in the caller catch.
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

// Compares the path exactly as it was asked for, case included. The pointer leads into the vector
// and holds only while that vector is left alone; an unlisted path gives null.
const CPdhCounter* Find(const std::vector<CPdhCounter>& cs, const char* path)
{
    for (const auto& c : cs)
        if (c.path == path) return &c;
    return nullptr;
}
} // namespace

TEST(PdhQuery, CounterPathsParse)
{
    // An index of -1 means that the path has no "#n" suffix. "svchost#2" splits into instance
    // "svchost" and index 2, and "explorer/3" into parent "explorer" and instance "3", while the
    // comma in "0,1" stays part of the instance.
    struct Case {
        const char* path;
        const char *machine, *object, *parent, *instance;
        int index;
        const char* counter;
    } cases[] = {
        {"\\Memory\\Pages/sec", "", "Memory", "", "", -1, "Pages/sec"},
        {"\\Processor(_Total)\\% Processor Time", "", "Processor", "", "_Total", -1, "% Processor Time"},
        {"\\Process(*)\\IO Data Bytes/sec", "", "Process", "", "*", -1, "IO Data Bytes/sec"},
        {"\\\\host1\\Process(svchost#2)\\ID Process", "host1", "Process", "", "svchost", 2, "ID Process"},
        {"\\Thread(explorer/3)\\% Processor Time", "", "Thread", "explorer", "3", -1, "% Processor Time"},
        {"\\Processor Information(0,1)\\Interrupts/sec", "", "Processor Information", "", "0,1", -1,
         "Interrupts/sec"},
    };
    // The texts break the grammar in different places: no leading backslash, a missing or empty
    // counter, empty or unclosed parentheses, an empty or lone machine name, an object without a
    // name.
    const char* const bad[] = {"", "Memory\\Pages/sec", "\\Memory", "\\Memory\\", "\\Process()\\ID Process",
                               "\\Process(x\\ID Process", "\\\\\\Memory\\x", "\\\\host", "\\(x)\\y"};
    for (const char* b : bad) {
        Pdh::CounterPath p;
        EXPECT_FALSE(Pdh::ParseCounterPath(b, p)) << b;
    }
    for (const Case& c : cases) {
        Pdh::CounterPath p;
        ASSERT_TRUE(Pdh::ParseCounterPath(c.path, p)) << c.path;
        EXPECT_EQ(c.machine, p.machine) << c.path;
        EXPECT_EQ(c.object, p.object) << c.path;
        EXPECT_EQ(c.parent, p.parent) << c.path;
        EXPECT_EQ(c.instance, p.instance) << c.path;
        EXPECT_EQ(c.index, p.index) << c.path;
        EXPECT_EQ(c.counter, p.counter) << c.path;
    }
}

TEST(PdhQuery, UnknownObjectsCountersAndInstancesGiveTheirStatus)
{
    Pdh::HQUERY q = nullptr;
    ASSERT_EQ(0u, Pdh::OpenQuery(&q));
    // A status of 0 means the counter was added. The misspelt names separate an unknown object
    // from an unknown counter, and an instance is refused for Memory but required for Processor.
    struct Case {
        const char* path;
        uint32_t status;
    } cases[] = {
        {"\\Memory\\Pages/sec", 0},
        {"\\memory\\pages/sec", 0},   // names compare without case
        {"\\Memroy\\Pages/sec", Pdh::PDH_CSTATUS_NO_OBJECT},
        {"\\Memory\\Pagez/sec", Pdh::PDH_CSTATUS_NO_COUNTER},
        {"\\Memory\\Cache Faults/sec", Pdh::PDH_CSTATUS_NO_COUNTER},   // nothing on this system counts it
        {"not a path", Pdh::PDH_CSTATUS_BAD_COUNTERNAME},
        {"\\Memory(x)\\Pages/sec", Pdh::PDH_CSTATUS_NO_INSTANCE},
        {"\\Processor\\% Processor Time", Pdh::PDH_CSTATUS_NO_INSTANCE},
        {"\\\\no-such-host-here\\Memory\\Pages/sec", Pdh::PDH_CSTATUS_NO_OBJECT},
    };
    for (const Case& c : cases) {
        Pdh::HCOUNTER h = nullptr;
        EXPECT_EQ(c.status, Pdh::AddEnglishCounter(q, c.path, &h)) << c.path;
        EXPECT_EQ(c.status == 0, h != nullptr) << c.path;
    }
    std::vector<Pdh::FormattedItem> items;
    Pdh::HCOUNTER h = nullptr;
    ASSERT_EQ(0u, Pdh::AddEnglishCounter(q, "\\Processor(_Total)\\% Idle Time", &h));
    // No sample has been collected on this query yet, so the counter exists but has nothing to
    // format.
    EXPECT_EQ(Pdh::PDH_INVALID_DATA, Pdh::GetFormattedCounterArray(h, Pdh::PDH_FMT_LARGE, items));
    EXPECT_EQ(0u, Pdh::CloseQuery(q));

    // The set is searched by exact text, unlike the adding of counters above, which ignores case.
    // The wildcard instance is not in it, though the same counter with the instance "vyk" is. The
    // fixed size makes an added or lost entry show up here.
    EXPECT_EQ(1u, RateCounters().count("\\Memory\\Pages/sec"));
    EXPECT_EQ(1u, RateCounters().count("\\Process(vyk)\\IO Data Bytes/sec"));
    EXPECT_EQ(0u, RateCounters().count("\\Process(*)\\IO Data Bytes/sec"));
    EXPECT_EQ(0u, RateCounters().count("\\memory\\pages/sec"));
    EXPECT_EQ(56u, RateCounters().size());
}

TEST(PdhQuery, TwoSamplesAgreeWithProcReadByPython)
{
    // Traffic on the loopback while we sample, so the IPv4 rates have something to count.
    std::atomic<bool> stop{false};
    // Sends about one datagram per millisecond until stop is set. The lambda captures by
    // reference, so stop has to live until the thread is joined.
    std::thread traffic([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);   // discard: the datagrams are received (and dropped) by the stack
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop.load()) {
            sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            usleep(1000);
        }
        close(s);
    });
    // Two processes of one name, a name of their own (a link to sleep).
    char dir[] = "/tmp/vyk_pdh_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The pid keeps the name apart from those of test programs running alongside, and a name such
    // as "vp12345" stays within the 15 characters the kernel keeps of a process name.
    const std::string name = "vp" + std::to_string(getpid());
    const std::string sleeper = std::string(dir) + "/" + name;
    ASSERT_EQ(0, symlink("/bin/sleep", sleeper.c_str()));
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            execl(sleeper.c_str(), sleeper.c_str(), "30", (char*)nullptr);
            _exit(127);
        }
    }
    // Until its exec is done a child still carries the test program's name, so both get time to
    // become sleepers before they are counted.
    usleep(200000);

    // The list mixes plain, wildcard and "#1" paths with one misspelt object and one absent
    // process. The result must have an entry for each of them, found or not.
    const std::vector<wxString> paths = {
        "\\Memory\\Available Bytes", "\\Memory\\Commit Limit", "\\Memory\\Pages/sec",
        "\\Processor(_Total)\\% Processor Time", "\\Processor(*)\\% Idle Time",
        "\\Processor Information(_Total)\\Interrupts/sec", "\\IPv4\\Datagrams Received/sec",
        "\\Process(*)\\ID Process", wxString("\\Process(") + name + ")\\ID Process",
        wxString("\\Process(") + name + "#1)\\ID Process",
        wxString("\\Process(") + name + ")\\Thread Count", "\\PhysicalDisk(_Total)\\Disk Reads/sec", "\\Memroy\\Pages/sec",
        "\\PhysicalDisk(*)\\Avg. Disk Queue Length",
        "\\Process(no-such-process-at-all)\\ID Process",
    };
    const std::vector<double> before = Raw();
    CPdhQuery q;
    q.OpenQueryAndAddCounters(paths);
    std::vector<CPdhCounter> got;
    q.CollectQueryData(got);
    const std::vector<double> after = Raw();
    // Python's view of our two processes' thread counts, while they still run.
    std::map<int64_t, std::string> kidThreads;
    for (pid_t k : kids)
        kidThreads[k] = VykTest::CommandOutput("python3 -c 'print([l for l in open(\"/proc/" + std::to_string(k) +
                                               "/status\") if l.startswith(\"Threads:\")][0].split()[1])'");
    // Thread, children, link and folder are cleared away before the results are checked, because a
    // failing ASSERT leaves the test at once.
    stop = true;
    traffic.join();
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
    unlink(sleeper.c_str());
    rmdir(dir);
    ASSERT_EQ(5u, before.size());
    ASSERT_EQ(5u, after.size());
    ASSERT_EQ(paths.size(), got.size());

    // Looks up a path that should have exactly one value. A missing one records a failure and
    // yields the static empty value, so the checks that follow can still read a field without a
    // null pointer.
    auto one = [&](const char* path) -> const CounterValue& {
        const CPdhCounter* c = Find(got, path);
        EXPECT_TRUE(c && c->values.size() == 1) << path;
        static CounterValue none;
        return c && !c->values.empty() ? c->values.begin()->second : none;
    };
    const double slack = 1024.0 * 1024 * 1024;   // memory moves while we look (other programs run)
    const int64_t avail = one("\\Memory\\Available Bytes").largeValue;
    EXPECT_GE(double(avail), std::min(before[0], after[0]) - slack);
    EXPECT_LE(double(avail), std::max(before[0], after[0]) + slack);
    EXPECT_EQ(int64_t(before[1]), one("\\Memory\\Commit Limit").largeValue);
    // A rate over our window (at least one second) is at most the change over Python's.
    const CPdhCounter* pages = Find(got, "\\Memory\\Pages/sec");
    ASSERT_TRUE(pages && pages->rate);
    // A rate is delivered in doubleValue, and largeValue stays 0.
    EXPECT_EQ(0, one("\\Memory\\Pages/sec").largeValue);
    EXPECT_GE(one("\\Memory\\Pages/sec").doubleValue, 0.0);
    // pgpgin and pgpgout count KiB, so the change is turned into pages: with 4096-byte pages, 400
    // KiB are 400 * 1024 / 4096 = 100 pages. The tiny addend absorbs rounding.
    EXPECT_LE(one("\\Memory\\Pages/sec").doubleValue, (after[2] - before[2]) * 1024.0 / sysconf(_SC_PAGESIZE) + 1e-9);
    const double received = one("\\IPv4\\Datagrams Received/sec").doubleValue;
    EXPECT_GT(received, 0.0);
    EXPECT_LE(received, after[3] - before[3]);
    const int64_t total = one("\\Processor(_Total)\\% Processor Time").largeValue;
    EXPECT_GE(total, 0);
    EXPECT_LE(total, 100);
    const CPdhCounter* idle = Find(got, "\\Processor(*)\\% Idle Time");
    ASSERT_TRUE(idle);
    // One value per online processor plus "_Total": 8 processors give 9 values.
    EXPECT_EQ(size_t(sysconf(_SC_NPROCESSORS_ONLN) + 1), idle->values.size());
    EXPECT_EQ(1u, idle->values.count("_Total"));
    EXPECT_EQ(1u, idle->values.count("0"));
    EXPECT_GT(one("\\Processor Information(_Total)\\Interrupts/sec").doubleValue, 0.0);

    // Processes: every pid once, the same name keeps the first value, #1 names the second.
    const CPdhCounter* all = Find(got, "\\Process(*)\\ID Process");
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->rate);
    EXPECT_EQ(1u, all->values.count("vyk_tests"));
    const int64_t first = one(("\\Process(" + name + ")\\ID Process").c_str()).largeValue;
    const int64_t second = one(("\\Process(" + name + "#1)\\ID Process").c_str()).largeValue;
    // The order in which the two pids are listed is not fixed, so either may come first, but each
    // must appear once.
    EXPECT_TRUE((first == kids[0] && second == kids[1]) || (first == kids[1] && second == kids[0]))
        << first << " " << second;
    // The thread count of the first of our own two processes (a name no other program has, so
    // that test programs running at once do not answer for each other), beside Python's.
    const int64_t threads = one(("\\Process(" + name + ")\\Thread Count").c_str()).largeValue;
    // print ends its output with a newline, so one is added before comparing. Had first been
    // neither child, the map would give an empty string and the check would fail.
    EXPECT_EQ(std::to_string(threads) + "\n", kidThreads[first]);
    EXPECT_TRUE(Find(got, "\\PhysicalDisk(_Total)\\Disk Reads/sec") != nullptr);
    const CPdhCounter* queue = Find(got, "\\PhysicalDisk(*)\\Avg. Disk Queue Length");
    ASSERT_TRUE(queue);
    EXPECT_EQ(1u, queue->values.count("_Total"));
    EXPECT_GE(queue->values.at("_Total").largeValue, 0);
    // Nothing read: the path stands with no values.
    EXPECT_TRUE(Find(got, "\\Memroy\\Pages/sec")->values.empty());
    EXPECT_TRUE(Find(got, "\\Process(no-such-process-at-all)\\ID Process")->values.empty());
}
