// The threads drive their interpreters through IThreadInterpreter alone: any implementation,
// made by the hooks, runs the scripts of a CLuaThread.
#include "threadMgr/LuaThread.h"
#include "threadMgr/Runnable.h"
#include "threadMgr/ThreadInterpreter.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

using namespace VykCore;

namespace {

// The journal of one test. Entries come from the worker thread and are read by the test's thread,
// so the list has a lock and the counter is atomic.
struct Calls {
    std::mutex lock;
    std::vector<std::string> log;
    std::atomic<int> deleted{0};
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the worker goes
    // on adding.
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
};

// The hooks and the fake have no link to the test object; they find its journal through this
// pointer, which SetUp sets before a thread can start.
Calls* g_calls = nullptr;

// An interpreter that runs nothing: it records what the thread asks of it.
class FakeInterpreter : public IThreadInterpreter {
public:
    // A real but empty Lua state, so that L() has something valid to return although no script is
    // run in it.
    FakeInterpreter() : m_L(luaL_newstate()) {}
    ~FakeInterpreter() override
    {
        lua_close(m_L);
        ++g_calls->deleted;
    }
    lua_State* L() const override { return m_L; }
    int RunScript(const char* script, size_t size, int, int, const wxString& chunk, wxOutputStream*) override
    {
        const std::string text(script, size);
        g_calls->Add("run " + text + " as " + std::string(chunk.utf8_str()));
        // The script text picks the outcome: "fail" reports a failed run and anything else a good
        // one.
        return text == "fail" ? kScriptRunFailed : 0;
    }
    bool EndedByExit() const override { return false; }
    void Interrupt(const char* message) override { g_calls->Add(std::string("interrupt ") + message); }
    void ClearInterrupt() override { g_calls->Add("clear"); }
    void LogState(const wchar_t* mask, bool globals, bool, bool) override
    {
        g_calls->Add("dump " + std::string(wxString(mask).utf8_str()) + (globals ? " globals" : ""));
    }
    bool RecordThread(uint32_t handle) override
    {
        g_calls->Add("record " + std::to_string(handle));
        return true;
    }

private:
    lua_State* m_L;
};

IThreadInterpreter* NewFake(CRunnable*, const wchar_t* name)
{
    g_calls->Add("new " + std::string(wxString(name).utf8_str()));
    return new FakeInterpreter;
}

void SetUpFake(CRunnable* thread, IThreadInterpreter*)
{
    g_calls->Add(std::string("set up ") + thread->GetThreadName());
    // The thread's name decides whether the set-up throws, so a test gets the error path just by
    // naming its thread "broken".
    if (std::string(thread->GetThreadName()) == "broken") throw std::runtime_error("no callback module");
}

// Installs the fake for one test and puts back the library's hooks.
class ThreadInterpreterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls = &calls;
        saved = GetRunnableHooks();
        // Copied from the installed hooks, so only the two for the interpreter are replaced.
        RunnableHooks hooks = saved;
        hooks.newInterpreter = NewFake;
        hooks.setUpInterpreter = SetUpFake;
        SetRunnableHooks(hooks);
    }
    void TearDown() override { SetRunnableHooks(saved); }
    Calls calls;
    RunnableHooks saved;
};

// Polls every 5 ms for about 10 seconds at most. The last check after the loop gives the result,
// also when time has run out.
bool WaitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

// Calls InitLua in its body and keeps what came of it. The members are plain, so a test may read
// them only after the join.
class PlainThread : public CRunnable {
public:
    explicit PlainThread(const char* name) : m_name(name) {}
    ~PlainThread() override { StopThread(nullptr); }
    const char* GetThreadName() override { return m_name; }
    void OnRun() override
    {
        seenName = CurrentWorkerName() ? CurrentWorkerName() : "";
        // The error is caught here so that the thread ends normally and the interpreter can be
        // looked at afterwards.
        try {
            InitLua(L"plain.lua", true);
        } catch (const std::exception& e) {
            error = e.what();
        }
        hadInterpreter = Lua() != nullptr;
    }
    using CRunnable::InitLua;
    using CRunnable::SetInterpreter;
    std::string seenName, error;
    bool hadInterpreter = false;

private:
    const char* m_name;
};

// The journal shows the order of a worker's life: the interpreter is made, told its thread, set
// up, and then each script is run and followed by a clear. The empty script given to the
// constructor runs first, so there are 2 runs, one passed and one failed.
TEST_F(ThreadInterpreterTest, LuaThreadRunsItsScriptsInTheHooksInterpreter)
{
    {
        CLuaThread worker("", "fakeworker", nullptr);
        worker.startWithDefaults();
        ASSERT_TRUE(WaitFor([&] { return worker.isIdle(); }));
        ASSERT_TRUE(worker.RunScript("fail", 0));
        // Being idle is not enough, because the worker may not have picked up the second script
        // yet; the run count tells the two moments apart.
        ASSERT_TRUE(WaitFor([&] { return worker.isIdle() && worker.GetCounters().runs == 2; }));
        const CLuaThread::Counters c = worker.GetCounters();
        EXPECT_EQ(1u, c.passes);
        EXPECT_EQ(1u, c.failures);
        EXPECT_EQ(kScriptRunFailed, c.last);
        EXPECT_TRUE(worker.RequestLogState("mask", true, false, false));
        worker.StopThread(nullptr);
    }
    const std::vector<std::string> log = calls.Log();
    // Stops the test before the fixed positions 0 to 6 are read from a shorter list.
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ("new fakeworker.lua", log[0]);
    // Finding the text at position 0 makes this a check of the prefix; the handle differs from run
    // to run and only must not be 0.
    EXPECT_EQ(0u, log[1].rfind("record ", 0));
    EXPECT_NE("record 0", log[1]);
    EXPECT_EQ("set up fakeworker", log[2]);
    EXPECT_EQ("run  as vyk", log[3]);
    EXPECT_EQ("clear", log[4]);
    EXPECT_EQ("run fail as vyk", log[5]);
    EXPECT_EQ("clear", log[6]);
    // Searched for in the whole journal, since its place among the entries of the stop is not
    // fixed.
    EXPECT_NE(std::find(log.begin(), log.end(), "dump mask globals"), log.end());
    EXPECT_EQ(1, calls.deleted.load());
}

TEST_F(ThreadInterpreterTest, AFailedSetUpKeepsTheInterpreterAndTheWorkerNameIsTheThreads)
{
    // The test's own thread is no worker and has no name. The same call made inside the body gives
    // the name of the thread.
    EXPECT_EQ(nullptr, CRunnable::CurrentWorkerName());
    PlainThread t("broken");
    t.startWithDefaults();
    t.join();
    EXPECT_EQ("broken", t.seenName);
    EXPECT_EQ("no callback module", t.error);
    // The interpreter was made before the set-up threw, so it stays with the thread and is deleted
    // once, when the thread ends.
    EXPECT_TRUE(t.hadInterpreter);
    EXPECT_EQ(1, calls.deleted.load());   // released when the thread ended
}

TEST_F(ThreadInterpreterTest, WithoutAFactoryInitLuaThrowsAndNoInterpreterIsSet)
{
    RunnableHooks hooks = GetRunnableHooks();
    hooks.newInterpreter = nullptr;
    // No matching reset is needed here, because TearDown puts back the hooks saved in SetUp.
    SetRunnableHooks(hooks);
    CLogCapture quiet;
    PlainThread t("alone");
    t.startWithDefaults();
    t.join();
    EXPECT_NE(std::string::npos, t.error.find("cannot set up its Lua interpreter"));
    EXPECT_FALSE(t.hadInterpreter);
}

} // namespace
