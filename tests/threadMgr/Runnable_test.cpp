/*
 * Exercises CRunnable threads from the outside: a test builds a thread object, lets it run a small
 * body, then stops or joins it and checks what it left behind. Bodies are mostly lambdas given to
 * TestThread, so many expectations run on the worker while the test's own thread drives it.
 * Results cross between the two through atomics, or through plain variables that are read only
 * after a join. The hooks, the destroy wait and the log targets belong to the whole process, so a
 * test that changes one puts the former value back before it ends.
 */
#include "threadMgr/Runnable.h"
#include "lua/RunnableLua.h"
#include "lua/LuaInterpreter.h"
#include "logging/Log.h"
#include "platform/EventLog.h"
#include "../platform/PlatformRoot.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <stdexcept>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

using namespace VykCore;

namespace {

// Runs a given function as the thread's body and replaces both clocks with plain numbers, so the
// CPU limit can be tested without burning CPU time. The clocks are atomic because either the test
// or the body may set them.
class TestThread : public CRunnable {
public:
    explicit TestThread(std::function<void(TestThread&)> body, const char* name = "worker")
        : m_body(std::move(body)), m_name(name)
    {
    }
    // The thread must end here and not in the base destructor: OnRun uses m_body and m_name, which
    // are already gone when the base class is destroyed.
    ~TestThread() override { StopThread(nullptr); }
    const char* GetThreadName() override { return m_name; }
    void OnRun() override { m_body(*this); }
    // Clocks of the CPU limit, set by the test.
    std::atomic<int64_t> cpu{0};
    std::atomic<uint32_t> tick{0};
    using CRunnable::SetInterpreter;

protected:
    int64_t CpuTimeNow() override { return cpu.load(); }
    uint32_t TickNow() override { return tick.load(); }

private:
    std::function<void(TestThread&)> m_body;
    const char* m_name;
};

// Waits in TestDestroy until asked to exit.
void WaitForExit(TestThread& self)
{
    // TestDestroy also returns false for a plain wake-up, so one call would not be enough; the
    // loop goes back to waiting until the exit request is there.
    while (!self.TestDestroy(VykPlatform::kInfinite, nullptr)) {
    }
}

// Replaces the hooks for one test and puts back those the library installed.
struct HooksGuard {
    // The old hooks are copied in the initializer list, before the body installs the new ones.
    // Declare the guard ahead of the threads of a test: locals are destroyed in reverse order, so
    // the threads end while the test's hooks are still installed.
    explicit HooksGuard(const RunnableHooks& hooks) : saved(GetRunnableHooks()) { SetRunnableHooks(hooks); }
    ~HooksGuard() { SetRunnableHooks(saved); }
    RunnableHooks saved;
};

// Never ends: blocked on a pipe that nobody writes.
class Stubborn : public CRunnable {
public:
    // ownWait: its destructor waits itself, as a subclass whose members the thread uses.
    Stubborn(int fd, bool ownWait = false) : m_fd(fd), m_ownWait(ownWait) {}
    ~Stubborn() override
    {
        if (m_ownWait) {
            // False means that the wait ran out. The thread is still inside read at this point, so
            // true would mean an end that cannot have happened.
            EXPECT_FALSE(EndBeforeDestroy());
        }
    }
    const char* GetThreadName() override { return "stubborn"; }
    void OnRun() override
    {
        // Set before the blocking read, so that a test can wait for the body to be entered before
        // it deletes the object.
        inside = true;
        char c;
        (void)!read(m_fd, &c, 1);
    }
    std::atomic<bool> inside{false};

private:
    int m_fd;
    bool m_ownWait;
};

} // namespace

// Follows one thread through its life: a handle exists from construction, isRunning is true only
// between start and stop, and after the join the handle is 0 and no longer leads to the object.
TEST(Runnable, StartsRunsAndStopsInOrder)
{
    std::atomic<uint32_t> seenHandle{0};
    TestThread t([&](TestThread& self) {
        // Taken on the worker and compared with the handle the test read before the start: both
        // sides must see the same number.
        seenHandle = CRunnable::hThis();
        EXPECT_EQ(&self, CRunnable::This());
        WaitForExit(self);
    });
    const uint32_t handle = t.GetHandle();
    ASSERT_NE(0u, handle);
    EXPECT_EQ(&t, CRunnable::ThreadGet(handle));
    EXPECT_FALSE(t.isRunning());
    t.startWithDefaults();
    t.startWithDefaults();   // a second start changes nothing
    EXPECT_TRUE(t.isRunning());
    {
        // The masks and the capture live only in this block, so just the messages of the stop are
        // counted, one for the request and one for the end.
        CTraceMasks masks({"Dom"});
        CLogCapture capture;
        t.StopThread("Dom");
        EXPECT_EQ(1u, capture.Count("Shutting down worker..."));
        EXPECT_EQ(1u, capture.Count("worker terminated"));
    }
    EXPECT_FALSE(t.isRunning());
    // The saved copy is needed here, because GetHandle gives 0 once the thread was joined.
    EXPECT_EQ(handle, seenHandle.load());
    EXPECT_EQ(0, t.join());
    EXPECT_EQ(0u, t.GetHandle());
    EXPECT_EQ(nullptr, CRunnable::ThreadGet(handle));
    EXPECT_EQ(nullptr, CRunnable::This());   // the test's thread is none
    EXPECT_EQ(0u, CRunnable::hThis());
}

TEST(Runnable, AThreadThatStopsItselfIsAskedToExitAndGoesOn)
{
    std::atomic<bool> after{false}, asked{false};
    // Made with new on purpose. A local object would be destroyed when the test fails, and its
    // destructor would wait for the very thread that hangs.
    TestThread* t = new TestThread([&](TestThread& self) {
        self.StopThread(nullptr);   // must not wait for its own end
        asked = self.TestDestroy(0, nullptr);
        after = true;
    });
    t->startWithDefaults();
    // Polls for at most 1000 times 10 ms, about 10 seconds, so a thread that blocks itself fails
    // the test and does not stall the whole run.
    for (int i = 0; i < 1000 && !after; ++i) usleep(10000);
    if (!after) GTEST_FAIL() << "the thread waits for itself";   // left running, not deleted
    EXPECT_TRUE(asked);
    EXPECT_EQ(0, t->join());
    delete t;
}

TEST(Runnable, HandlesAreDistinctAndUnknownOnesAreRefused)
{
    // Neither thread is started: handles, lookup and wake-up by handle work on the object alone.
    TestThread a(WaitForExit), b(WaitForExit);
    EXPECT_NE(0u, a.GetHandle());
    EXPECT_NE(0u, b.GetHandle());
    EXPECT_NE(a.GetHandle(), b.GetHandle());
    // Tries zero, the first handle with its top bit flipped, and all bits set. The flipped value
    // could by chance be the handle of b, which is why the loop skips that case.
    for (uint32_t unknown : {0u, a.GetHandle() ^ 0x80000000u, 0xFFFFFFFFu}) {
        if (unknown == b.GetHandle()) continue;
        EXPECT_EQ(nullptr, CRunnable::ThreadGet(unknown)) << unknown;
        EXPECT_FALSE(CRunnable::AwakenByHandle(unknown)) << unknown;
    }
    EXPECT_TRUE(CRunnable::AwakenByHandle(a.GetHandle()));
    int visited = 0;
    CRunnable::ThreadForeach([](CRunnable*, void* n) { ++*static_cast<int*>(n); }, &visited);
    // Exactly two visits also means that no other CRunnable object may be alive in the process
    // while this test runs.
    EXPECT_EQ(2, visited);
}

TEST(Runnable, WakeUpIsRememberedUntilAWaitConsumesIt)
{
    TestThread t([](TestThread& self) {
        // Starts as true so that the false expected after the first call proves that TestDestroy
        // wrote the variable.
        bool timedOut = true;
        self.Awaken();
        EXPECT_FALSE(self.TestDestroy(0, &timedOut));   // no wait: stays pending
        EXPECT_FALSE(timedOut);
        // The previous call with a wait of 0 must have left the wake-up pending. Had it been lost,
        // this huge wait would hang the test.
        EXPECT_FALSE(self.TestDestroy(0xFFFFFFFEu, &timedOut));   // consumed at once
        EXPECT_FALSE(timedOut);
        // The wake-up is used up by now, so even the shortest wait runs out and reports a timeout.
        EXPECT_FALSE(self.TestDestroy(1, &timedOut));
        EXPECT_TRUE(timedOut);
        self.requestExit();
        EXPECT_TRUE(self.TestDestroy(VykPlatform::kInfinite, &timedOut));   // at once
        EXPECT_FALSE(timedOut);
    });
    t.startWithDefaults();
    EXPECT_EQ(0, t.join());
}

TEST(Runnable, AwakenSetsAwakenEventsAndInterruptSetsExitChannel)
{
    TestThread t(WaitForExit);
    auto e1 = std::make_shared<VykPlatform::VykEvent>(true);
    auto e2 = std::make_shared<VykPlatform::VykEvent>(true);
    t.SetAwakenEvents({e1, e2});
    // Only the removed event may stay unset. With two events in the list the test can tell a
    // removal of one from a removal of both.
    t.RemoveAwakenEvent(e2);
    t.Awaken();
    EXPECT_TRUE(e1->IsSet());
    EXPECT_FALSE(e2->IsSet());

    // The channel is asked for before the thread starts, and its id stays the same on later calls,
    // so it can be handed out early.
    const uint32_t id = t.ShouldExitChannelId();
    ASSERT_NE(0u, id);
    EXPECT_EQ(id, t.ShouldExitChannelId());   // created once
    VykPlatform::VykEventPtr channel = VykPlatform::Events().Find(id);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->IsSet());
    t.startWithDefaults();
    t.StopThread(nullptr);   // requestExit and interrupt
    EXPECT_TRUE(channel->IsSet());
}

TEST(Runnable, ExitChannelLeavesTheRegistryWithItsThread)
{
    uint32_t id = 0;
    {
        TestThread t(WaitForExit);
        // The id is kept outside the block to look it up again after the thread object is gone.
        // The thread never runs, so the removal is tied to the object's end, not to the end of a
        // run.
        id = t.ShouldExitChannelId();
        EXPECT_TRUE(VykPlatform::Events().Find(id));
    }
    EXPECT_FALSE(VykPlatform::Events().Find(id));
}

// The sleeps fit cpu * (100 - limit) / limit: a limit of 25 with 40 used gives 40 * 75 / 25 = 120.
// With limit 1 and 50 used that would be 4950, but 1000 is expected, so long sleeps are cut there.
// Limits of 0 and of 100 or more ask for no sleep.
TEST(Runnable, CpuLimitAsksForProportionalSleep)
{
    const struct {
        unsigned limit;
        int64_t cpu;
        uint32_t tick;
        int64_t sleep;
    } cases[] = {
        {25, 40, 200, 120}, {0, 40, 200, 0},   {100, 40, 200, 0},  {150, 40, 200, 0},
        {1, 50, 200, 1000}, {25, 40, 100, 0}, {25, 0, 200, 0},     {50, 7, 0xFFFFFFF0u, 7},
    };
    // The rows with limit 25 and 40 used differ only in the tick: 200 leads to a sleep, 100 is too
    // early for a check. The last row uses a tick close to the top of 32 bits, which a signed
    // value could not hold.
    for (const auto& c : cases) {
        TestThread t(WaitForExit);
        t.SetCPULimit(c.limit);
        // Both clocks start at 0 in a new object, so the values of the row are also the amounts
        // that have passed.
        t.cpu = c.cpu;
        t.tick = c.tick;
        EXPECT_EQ(c.sleep, t.CheckCPULimit()) << c.limit << " " << c.cpu << " " << c.tick;
        if (c.sleep) {
            // The clocks stand still between the two calls, so a second sleep for the same CPU
            // time would slow the thread twice.
            EXPECT_EQ(0, t.CheckCPULimit());   // the check moved on
        }
    }
}

TEST(Runnable, CpuLimitSleepHappensInTestDestroy)
{
    TestThread t([](TestThread& self) {
        // The same numbers as the first row of the table above, which owe a sleep of 120. The body
        // sets them itself, so they are in place before its first TestDestroy.
        self.SetCPULimit(25);
        self.cpu = 40;
        self.tick = 200;
        bool timedOut = false;
        EXPECT_FALSE(self.TestDestroy(0, &timedOut));
        EXPECT_TRUE(timedOut);   // it slept although no wait was asked
        EXPECT_NE(wxString::npos, self.GetCPUTimeStr().find("'worker' CPU:25 Start: "));
    });
    t.startWithDefaults();
    EXPECT_EQ(0, t.join());
}

TEST(Runnable, StackSizeFromTheDomain)
{
    // Sizes from 1 to 8191 KB are turned into bytes, for example 512 * 1024 = 524288. The values
    // just outside, 0 and 8192, and a negative one give 0.
    const struct {
        int64_t kb;
        unsigned bytes;
    } cases[] = {{512, 524288}, {1, 1024}, {8191, 8191 * 1024}, {0, 0}, {8192, 0}, {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.bytes, CRunnable::StackBytesFromKB(c.kb)) << c.kb;

    // Only its address matters, as a domain pointer that is not null. The copy hook hands the same
    // pointer back and nothing in the test reads through it.
    static int s_dom;
    RunnableHooks hooks;
    hooks.domCopy = [](CDom* d) { return d; };
    // The value is written for any name, but the result says found for one name only, so a lookup
    // under another name must be taken as missing.
    hooks.domReadInt64 = [](CDom*, const char* name, int64_t* v) {
        *v = 512;
        return std::string(name) == "app.stackKB";
    };
    HooksGuard guard(hooks);
    size_t stack = 0;
    TestThread t([&](TestThread&) {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread itself, which shows the stack it really
        // got and not the size that was requested.
        ASSERT_EQ(0, pthread_getattr_np(pthread_self(), &attr));
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    // Has to come before the start, since a thread's stack size is fixed when it is created. The
    // result is null because no domain was set before.
    EXPECT_EQ(nullptr, t.SetDom(reinterpret_cast<CDom*>(&s_dom)));
    t.startWithDefaults();
    t.join();
    EXPECT_EQ(524288u, stack);
}

// Domain handles of the test: made by the copy hook, marked (not freed) by the delete hook.
struct FakeDom {
    int domain;
    std::atomic<bool> deleted{false};
};

// A new domain set from outside must not pull the old handle away from a thread that still holds
// it. The worker stores its handle and goes to sleep, the test swaps the domain, and then the
// marks left by the delete hook show whether the held handle was touched.
TEST(Runnable, SetDomKeepsTheHandleThatTheRunningThreadHolds)
{
    // Static, so that the hook lambdas can use them without a capture. The lock is needed because
    // copies may be made on the worker as well as on the test's thread.
    static std::mutex s_lock;
    static std::vector<FakeDom*> s_made;
    RunnableHooks hooks;
    hooks.domCopy = [](CDom* d) {
        FakeDom* copy = new FakeDom{reinterpret_cast<FakeDom*>(d)->domain};
        std::lock_guard<std::mutex> lock(s_lock);
        s_made.push_back(copy);
        return reinterpret_cast<CDom*>(copy);
    };
    hooks.domDelete = [](CDom* d) {
        // Deleting only sets a mark. The memory stays valid, so the test can still look at a
        // handle after it was deleted, and null is accepted.
        if (d) reinterpret_cast<FakeDom*>(d)->deleted = true;
    };
    HooksGuard guard(hooks);
    FakeDom first{1}, second{2};
    // Declared outside the block so that it outlives the thread which writes it.
    std::atomic<FakeDom*> held{nullptr};
    {
        TestThread t([&](TestThread& self) {
            // Holds its domain handle across a wait, as a script waiting in SLB.ShouldExit does.
            held = reinterpret_cast<FakeDom*>(self.GetDom());
            WaitForExit(self);
        });
        EXPECT_EQ(nullptr, t.SetDom(reinterpret_cast<CDom*>(&first)));
        t.startWithDefaults();
        while (!held.load()) usleep(1000);
        // The caller owns what SetDom returns and deletes it, as the Lua face does.
        CDom* previous = t.SetDom(reinterpret_cast<CDom*>(&second));
        ASSERT_NE(nullptr, previous);
        // The returned handle carries the first domain but is not the one in the worker's hands,
        // which is why deleting it must leave held unmarked.
        EXPECT_EQ(1, reinterpret_cast<FakeDom*>(previous)->domain);
        hooks.domDelete(previous);
        EXPECT_FALSE(held.load()->deleted) << "the handle in use was deleted under the thread";
        EXPECT_EQ(2, reinterpret_cast<FakeDom*>(t.GetDom())->domain);
        t.requestExit();
        t.join();
    }
    // The copies are freed only after the block, when the thread object is destroyed and can no
    // longer call the delete hook on them.
    std::lock_guard<std::mutex> lock(s_lock);
    for (FakeDom* d : s_made) delete d;
    s_made.clear();
}

TEST(Runnable, WorkerLogsReachTheMainTargetWithTheirRecordInfo)
{
    CLogCapture capture;
    TestThread t([](TestThread&) {
        EXPECT_TRUE(CurrentThreadHasLogger());
        VYK_LOG(wxLOG_Warning, "from %s", "worker");
    });
    t.startWithDefaults();
    t.join();
    // Records logged on a worker are queued and reach the main target when the main thread
    // flushes, so without this call the capture could still be empty.
    wxLog::FlushActive();
    ASSERT_EQ(1u, capture.Count("from worker"));
    for (const CapturedRecord& r : capture.records) {
        // The capture may hold records from elsewhere, so the record's level, time and file are
        // checked on the matching one alone.
        if (!r.msg.Contains("from worker")) continue;
        EXPECT_EQ(wxLOG_Warning, r.level);
        EXPECT_TRUE(r.hasTime);
        EXPECT_NE(std::string::npos, r.file.find("Runnable_test.cpp"));
    }
}

TEST(Runnable, DestructorGivesUpOnAThreadThatNeverEnds)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));   // left open: the thread stays blocked until the process ends
    // The bound applies to all CRunnable objects in the process, hence the reset to 30000 at the
    // end; 20 ms keeps the test short.
    CRunnable::SetDestroyWaitMs(20);
    // Covers both places where the wait can happen: in the base destructor, and in a subclass that
    // waits by itself first. In the second case the message must still appear once, not twice.
    for (bool ownWait : {false, true}) {
        CLogCapture capture;
        Stubborn* s = new Stubborn(fds[0], ownWait);
        s->startWithDefaults();
        while (!s->inside) usleep(1000);
        delete s;   // returns after the bound instead of waiting forever
        EXPECT_EQ(1u, capture.Count("Thread 'stubborn' did not end within 20 ms")) << ownWait;
    }
    CRunnable::SetDestroyWaitMs(30000);
}

using RunnableEvents = PlatformRootTest;

// Whatever escapes a thread's body is turned into text, written to the event log and to the log
// target, and makes join return -1. Standard exceptions give their what(), C strings their text
// and an unsigned number its hex form, 42 as 0x2a; a double has no text of its own. Of the 3000
// characters in the last case 2048 are kept, not counting the prefix.
TEST_F(RunnableEvents, EscapingExceptionsBecomeEventsAndExitCodeMinusOne)
{
    const struct {
        std::function<void()> thrower;
        uint32_t eventId;
        std::string text;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, 0xC0001389u, "Thread 'svc': boom"},
        {[] { throw "plain text"; }, 0xC0001389u, "Thread 'svc': plain text"},
        {[] { throw 42u; }, 0xC0001389u, "Thread 'svc': 0x2a"},
        {[] { throw 3.5; }, 0xC0001389u, "Thread 'svc': unknown exception"},
        {[] { throw std::runtime_error(std::string(3000, 'x')); }, 0xC0001389u,
         "Thread 'svc': " + std::string(2048, 'x')},
    };
    CLogCapture capture;
    for (const auto& c : cases) {
        // The body refers to the loop variable, which is fine because the thread is joined and
        // destroyed within the same round.
        TestThread t([&](TestThread&) { c.thrower(); }, "svc");
        t.startWithDefaults();
        EXPECT_EQ(-1, t.join()) << c.text;
        const auto records = VykPlatform::ReadEventLog();
        ASSERT_FALSE(records.empty());
        // Each round adds one record, so the newest is at the back.
        const VykPlatform::EventLogRecord& r = records.back();
        EXPECT_EQ(c.eventId, r.eventId);
        // The low 16 bits of the id are 0x1389, that is 5001, and 5001 / 1000 gives category 5.
        // The same 5001 is the number shown in the log text below.
        EXPECT_EQ((c.eventId & 0xFFFF) / 1000, r.category);
        EXPECT_EQ("vyk", r.source);
        ASSERT_EQ(1u, r.strings.size());
        EXPECT_EQ(c.text, r.strings[0]);
        wxLog::FlushActive();
        EXPECT_EQ(1u, capture.Count("Error event 5001: " + wxString::FromUTF8(c.text.c_str()))) << c.text;
    }
    // Five cases and five records: no exception may be reported twice.
    EXPECT_EQ(5u, VykPlatform::ReadEventLog().size());
}

TEST_F(RunnableEvents, ReportsGoToTheConnectedAgentEventPath)
{
    // Static so that the hook can reach it without a capture, and cleared because it would keep
    // its content if the test were repeated in one process.
    static std::vector<std::pair<uint32_t, wxString>> reports;
    reports.clear();
    RunnableHooks hooks;
    hooks.agentEvent = [](CDom*, uint32_t logId, uint32_t agentId, const wxString& text) {
        EXPECT_EQ(logId, agentId);
        reports.emplace_back(logId, text);
    };
    HooksGuard guard(hooks);
    TestThread t([](TestThread&) { throw std::logic_error("bad"); }, "svc");
    t.startWithDefaults();
    // The hook fills the list without a lock, so it may be read only after this join.
    EXPECT_EQ(-1, t.join());
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(5001u, reports[0].first);
    EXPECT_EQ("Thread 'svc': bad", reports[0].second);
    // With an agent hook installed the report goes there instead, and the local event log stays
    // empty.
    EXPECT_TRUE(VykPlatform::ReadEventLog().empty());
}

// FromLua must not believe the registry entry of a Lua state by itself. It may name a thread only
// if that thread's own interpreter uses the same state, so a plain state, a copied handle and a
// raw object pointer all have to give null.
TEST(Runnable, InterpreterRegistryEntryIsCheckedAgainstTheThread)
{
    lua_State* other = luaL_newstate();
    TestThread t(WaitForExit);
    // The thread owns the interpreter from here on, and the test must not delete it. The thread is
    // never started, so the state can be used from the test.
    t.SetInterpreter(new CLuaInterpreter(false, L"t"));
    lua_State* L = t.L();
    ASSERT_TRUE(L);
    EXPECT_EQ(&t, CRunnable::FromLua(L));
    EXPECT_EQ(nullptr, CRunnable::FromLua(other));
    // A copied or forged entry in another state names no thread of that state.
    lua_pushlightuserdata(other, reinterpret_cast<void*>(uintptr_t(t.GetHandle())));
    lua_setfield(other, LUA_REGISTRYINDEX, "VykCore::CRunnable");
    EXPECT_EQ(nullptr, CRunnable::FromLua(other));
    // The raw address of a live thread object is tried too: the entry must be checked and never
    // just cast to a pointer.
    lua_pushlightuserdata(other, &t);
    lua_setfield(other, LUA_REGISTRYINDEX, "VykCore::CRunnable");
    EXPECT_EQ(nullptr, CRunnable::FromLua(other));
    t.SetInterpreter(nullptr);   // deletes the interpreter
    EXPECT_EQ(nullptr, t.L());
    lua_close(other);
}

// A new Lua state holding the result of ThreadTimes on its top.
static lua_State* ThreadTimesTable()
{
    lua_State* L = luaL_newstate();
    lua_pushcfunction(L, ThreadTimesLua);
    // Called in protected mode, so an error raised inside becomes a failed expectation and does
    // not end the process. The caller has to close the returned state.
    EXPECT_EQ(LUA_OK, lua_pcall(L, 0, 1, 0));
    return L;
}

TEST(Runnable, ThreadTimesListsRunningWorkers)
{
    std::atomic<bool> inside{false};
    TestThread t([&](TestThread& self) {
        inside = true;
        WaitForExit(self);
    }, "timed");
    // The worker is listed only while it runs, so the test waits for the flag set by the body
    // before it asks for the table.
    t.startWithDefaults();
    while (!inside) usleep(1000);
    lua_State* L = ThreadTimesTable();
    ASSERT_EQ(1u, lua_rawlen(L, -1));
    lua_rawgeti(L, -1, 1);
    lua_getfield(L, -1, "name");
    EXPECT_STREQ("timed", lua_tostring(L, -1));
    // Each getfield leaves its value on the stack, so the record sinks by one every time and its
    // index goes from -1 to -2 to -3.
    lua_getfield(L, -2, "tid");
    EXPECT_GT(lua_tonumber(L, -1), 0);
    lua_getfield(L, -3, "cputime(ms)");
    EXPECT_TRUE(lua_isnumber(L, -1));
    lua_close(L);
    t.StopThread(nullptr);
}

TEST(Runnable, DeleteWakesAThreadSleepingWithoutLimit)
{
    TestThread t(WaitForExit);
    t.startWithDefaults();
    // Works whether or not the worker has reached its wait: the exit request is kept, and a
    // TestDestroy that starts later sees it at once. Delete returns after the thread has ended.
    EXPECT_EQ(wxTHREAD_NO_ERROR, t.Delete());
    EXPECT_FALSE(t.isRunning());
}

namespace {

// Its Awaken lets the worker run on before the caller goes on, so that a wake-up that
// arrives ahead of the caller's request is seen at once.
class WakeFirst : public CRunnable {
public:
    const char* GetThreadName() override { return "wakefirst"; }
    void Awaken() override
    {
        CRunnable::Awaken();
        // Gives up after about 5 seconds, so a worker that went back to sleep makes the test fail
        // and not hang.
        for (int i = 0; i < 5000 && !returned; ++i) usleep(1000);
    }
    void OnRun() override
    {
        // Deliberately a single call without a loop: if the wake-up came before the exit request,
        // it returns false and exitSeen records it.
        exitSeen = TestDestroy(VykPlatform::kInfinite, nullptr);
        returned = true;
    }
    std::atomic<bool> returned{false}, exitSeen{false};
};

} // namespace

TEST(Runnable, DeleteIsSeenByTheWakeUpItSends)
{
    WakeFirst t;
    t.startWithDefaults();
    // The request must be stored before Awaken is called. In the opposite order the worker, which
    // runs on inside Awaken, would find no request yet.
    EXPECT_EQ(wxTHREAD_NO_ERROR, t.Delete());
    EXPECT_TRUE(t.returned);
    EXPECT_TRUE(t.exitSeen);   // not a spurious wake-up after which it would sleep on
}

TEST(Runnable, StopThreadOnItselfRequestsExitAndReturns)
{
    TestThread t([](TestThread& self) {
        self.StopThread(nullptr);
        // The wait of 0 shows that the request is already stored when StopThread returns.
        EXPECT_TRUE(self.TestDestroy(0, nullptr));
    });
    t.startWithDefaults();
    EXPECT_EQ(0, t.join());
}

TEST(Runnable, SecondStartAfterTheRunEndedChangesNothing)
{
    // The assert handler is a plain function pointer and cannot capture, so the counter has to be
    // static; it is reset for repeated runs.
    static int s_asserts;
    s_asserts = 0;
    wxAssertHandler_t previous =
        wxSetAssertHandler([](const wxString&, int, const wxString&, const wxString&, const wxString&) { ++s_asserts; });
    TestThread t([](TestThread&) {});
    t.startWithDefaults();
    EXPECT_EQ(0, t.join());
    // Starting an ended thread again must be held back before it reaches the framework, which
    // would raise an assert. The exit code of the first run also has to survive.
    t.startWithDefaults();   // the framework runs a thread only once
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(0, t.join());
    wxSetAssertHandler(previous);
    EXPECT_EQ(0, s_asserts);
}

TEST(Runnable, KilledThreadEndsItsRunAndLeavesNoThreadTimesRecord)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer cannot follow the unwinding of a cancelled thread";
#endif
    std::atomic<bool> inside{false};
    TestThread t([&](TestThread& self) {
        inside = true;
        WaitForExit(self);
    }, "killed");
    t.startWithDefaults();
    while (!inside) usleep(1000);
    // Kill may return before the end of the run is recorded, so the test waits for isRunning to
    // turn false. Only then must the table of times be empty.
    ASSERT_EQ(wxTHREAD_NO_ERROR, t.Kill());
    while (t.isRunning()) usleep(1000);   // the run's end is recorded
    lua_State* L = ThreadTimesTable();
    EXPECT_EQ(0u, lua_rawlen(L, -1));
    lua_close(L);
}

namespace {

// Reads the address space of the process from the proc file system. The result is 0 if the file
// cannot be opened or has no such line.
long VmSizeKB()
{
    FILE* f = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %ld", &kb) == 1) break;
    if (f) fclose(f);
    return kb;
}

} // namespace

// Address space is measured because an unreleased stack stays mapped even if little of it was
// touched. Twenty lost stacks of 8 MiB would add 160 MiB, twice the accepted 80 MiB, which leaves
// room for other allocations.
TEST(Runnable, DeleteOfAnEndedThreadReleasesItsStack)
{
    const long before = VmSizeKB();
    for (int i = 0; i < 20; ++i) {
        TestThread t([](TestThread&) {});
        t.startWithDefaults();
        while (t.isRunning()) usleep(1000);   // ended before Delete comes
        EXPECT_EQ(wxTHREAD_NO_ERROR, t.Delete());
    }
    // An ended thread that is never joined keeps its whole stack (8 MiB by default).
    EXPECT_LT(VmSizeKB() - before, 80 * 1024);
}

namespace {

// A thread's own log target made by the test's hook: counts the targets made and keeps
// the records that reach them.
std::atomic<int> g_targetsMade{0};
// Records arrive on the worker while the test may be polling the list, so both sides take this
// lock when a thread may still be logging.
std::mutex g_ownRecordsLock;
std::vector<wxString> g_ownRecords;

class OwnTarget : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(g_ownRecordsLock);
        // Message and source file are joined with an @ so that one string shows both; a record
        // without a file name ends in the @.
        g_ownRecords.push_back(msg + "@" + wxString(info.filename ? info.filename : ""));
    }
};

wxLog* MakeOwnTarget(CRunnable*)
{
    ++g_targetsMade;
    // This record arrives while the target does not exist yet. It must go to the main target,
    // because sending it to the own target would call this function again.
    VYK_LOG(wxLOG_Warning, "making the target");   // logged while it is made
    return new OwnTarget;
}

} // namespace

// A thread that logs nothing never pays for a target, and one that logs three records still makes
// just one. Over the cases that is 0 + 1 + 1 targets, which gives the 2 messages expected at the
// end.
TEST(Runnable, OwnLogTargetIsMadeAtTheFirstRecord)
{
    // Starts from the installed hooks and changes one, so everything else behaves as usual.
    RunnableHooks hooks = GetRunnableHooks();
    hooks.newLogTarget = MakeOwnTarget;
    HooksGuard guard(hooks);
    CLogCapture capture;
    struct Case {
        int records;
        int targets;
    } cases[] = {{0, 0}, {1, 1}, {3, 1}};
    for (const Case& c : cases) {
        g_targetsMade = 0;
        g_ownRecords.clear();
        TestThread t([&](TestThread&) {
            for (int i = 0; i < c.records; ++i) VYK_LOG(wxLOG_Warning, "record %d", i);
            // Must hold with no record logged too: the thread has its logger from the start, only
            // the target behind it comes later.
            EXPECT_TRUE(CurrentThreadHasLogger());
        });
        t.startWithDefaults();
        t.join();
        wxLog::FlushActive();
        EXPECT_EQ(c.targets, g_targetsMade.load()) << c.records << " records";
        ASSERT_EQ(size_t(c.records), g_ownRecords.size());
        for (int i = 0; i < c.records; ++i) {
            // The @ closes the number, so a match means the whole message and the right order of
            // the records.
            EXPECT_TRUE(g_ownRecords[size_t(i)].StartsWith(wxString::Format("record %d@", i)));
            EXPECT_NE(wxNOT_FOUND, g_ownRecords[size_t(i)].Find("Runnable_test.cpp"));
        }
    }
    // What making the target logged went to the main target, once per target made.
    EXPECT_EQ(2u, capture.Count("making the target"));
}

TEST(Runnable, AThreadWhoseAddressHandleIsTakenGetsAnotherOne)
{
    // The handle is the object's address unless that is taken: then the search steps on.
    alignas(TestThread) unsigned char room[sizeof(TestThread)];
    // Handles have 32 bits, so the address is cut to its low half on a 64-bit platform.
    const uint32_t taken = uint32_t(reinterpret_cast<uintptr_t>(room));
    TestThread holder([](TestThread&) {});
    // The claim has to come before the object is built, since the handle is chosen during
    // construction.
    ASSERT_TRUE(CRunnable::s_Threads.Claim(taken, &holder));
    // Placement new puts the object at the address just claimed. Its destructor is therefore
    // called by hand, and there is nothing to delete.
    TestThread* t = new (room) TestThread([](TestThread&) {});
    EXPECT_NE(0u, t->GetHandle());
    EXPECT_NE(taken, t->GetHandle());
    EXPECT_EQ(t, CRunnable::ThreadGet(t->GetHandle()));
    t->~TestThread();
    CRunnable::s_Threads.Remove(taken);
    // Free again, the address is the handle.
    TestThread* again = new (room) TestThread([](TestThread&) {});
    EXPECT_EQ(taken, again->GetHandle());
    again->~TestThread();
}

namespace {

// Logs its first record only after its object was destroyed, then blocks for good; it uses
// nothing of its object meanwhile.
int g_lateFds[2] = {-1, -1};
// The pipe ends are globals because the thread reads them after its object is gone, when members
// could no longer be used.
int g_foreverFds[2] = {-1, -1};
std::atomic<bool> g_lateInside{false};

// It has no StopThread in its destructor, so the base class waits, gives up and leaves the thread
// running.
class LateLogger : public CRunnable {
public:
    const char* GetThreadName() override { return "late"; }
    void OnRun() override
    {
        g_lateInside = true;
        char c;
        (void)!read(g_lateFds[0], &c, 1);
        VYK_LOG(wxLOG_Warning, "after the object");
        (void)!read(g_foreverFds[0], &c, 1);
    }
};

} // namespace

TEST(Runnable, AThreadLeftRunningMakesItsTargetWithoutItsObject)
{
    // The target is made at the first record, and here that comes after the object was deleted.
    // Whatever making it needs must therefore not depend on the object.
    RunnableHooks hooks = GetRunnableHooks();
    hooks.newLogTarget = MakeOwnTarget;
    HooksGuard guard(hooks);
    ASSERT_EQ(0, pipe(g_lateFds));
    ASSERT_EQ(0, pipe(g_foreverFds));   // left open: the thread stays blocked until the process ends
    g_targetsMade = 0;
    g_ownRecords.clear();
    CRunnable::SetDestroyWaitMs(20);
    {
        CLogCapture capture;
        LateLogger* t = new LateLogger;
        t->startWithDefaults();
        while (!g_lateInside) usleep(1000);
        delete t;   // gives up on the thread after the bound
        EXPECT_EQ(1u, capture.Count("Thread 'late' did not end within 20 ms"));
    }
    CRunnable::SetDestroyWaitMs(30000);
    // The byte lets the thread go on. It is sent only after the delete has returned, which fixes
    // the order that the test is about.
    ASSERT_EQ(1, write(g_lateFds[1], "x", 1));
    // Waits up to about 10 seconds. The inner block releases the lock before each sleep, or the
    // worker could hardly add its record.
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_ownRecordsLock);
            if (!g_ownRecords.empty()) break;
        }
        usleep(1000);
    }
    // The thread cannot be joined any more, its object being gone, so the lock is what makes this
    // reading sound.
    std::lock_guard<std::mutex> lock(g_ownRecordsLock);
    ASSERT_EQ(1u, g_ownRecords.size());
    EXPECT_TRUE(g_ownRecords[0].StartsWith("after the object@"));
    EXPECT_EQ(1, g_targetsMade.load());
}
