// The Lua faces of a worker, exercised from an interpreter that runs on the worker.
#include "threadMgr/Runnable.h"
#include "lua/RunnableLua.h"
#include "lua/LuaInterpreter.h"
#include "logging/Profiler.h"
#include "platform/MessageBox.h"
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <atomic>
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
int luaopen_vyk_core(lua_State* L);
}

using namespace VykCore;

namespace {

// Opens the module under package.loaded without a global of its name; the pop removes the copy
// that luaL_requiref leaves on the stack. The caller must close the state.
lua_State* NewModuleState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    return L;
}

// Runs a chunk; returns "" or the error text.
std::string RunChunk(lua_State* L, const char* chunk)
{
    if (luaL_dostring(L, chunk) == LUA_OK) return std::string();
    // The text is copied before the pop, after which Lua may collect the string. Popping leaves
    // the stack balanced, so one state can run many chunks.
    std::string err = lua_tostring(L, -1);
    lua_pop(L, 1);
    return err;
}

class LuaWorker : public CRunnable {
public:
    // Only the pointer is kept, so the script must outlive the worker; the tests pass string
    // literals.
    explicit LuaWorker(const char* script) : m_script(script) {}
    // Stops the thread while m_script and result, both used by OnRun, still exist.
    ~LuaWorker() override { StopThread(nullptr); }
    const char* GetThreadName() override { return "luaworker"; }
    void OnRun() override
    {
        // The interpreter is made on the worker's own thread, and L() must not be used before this
        // call has installed it.
        SetInterpreter(new CLuaInterpreter(false, L"luaworker"));
        luaL_requiref(L(), "vyk_core", luaopen_vyk_core, 0);
        lua_pop(L(), 1);
        result = RunChunk(L(), m_script);
    }
    // Stays in place if OnRun never ran, so that comparing with "" fails then too. Read it only
    // after join.
    std::string result = "not run";

private:
    const char* m_script;
};

} // namespace

TEST(RunnableLua, WorkerSeesItselfThroughTheClass)
{
    // Awaken comes before the first TestDestroy, which therefore returns at once with false,
    // false. That uses up the wake-up, so the second call waits its full time and returns false,
    // true. requestExit stands near the end because ShouldExit answers true from then on.
    LuaWorker w(R"(
        local R = SLB.Runnable
        local me = assert(R.This(), "This")
        assert(me:GetHandle() == R.hThis() and me:GetHandle() ~= 0, "handle")
        assert(me:GetThreadName() == "luaworker", "name")
        assert(me:isRunning() == true, "running")
        assert(R.ThreadGet(me:GetHandle()):GetHandle() == me:GetHandle(), "ThreadGet")
        assert(me:GetId() == SLB.wx.Thread.GetCurrentId(), "base member through the object")
        assert(me:Kill() == SLB.wx.Thread.ThreadError.MISC_ERROR, "no kill of itself")
        assert(SLB.wx.Thread.IsMain() == false, "not main")
        me:Awaken()
        local stop, timedOut = me:TestDestroy(1000)
        assert(stop == false and timedOut == false, "remembered wake-up consumed at once")
        stop, timedOut = me:TestDestroy(1)
        assert(stop == false and timedOut == true, "timed out")
        assert(SLB.ShouldExit(0) == false, "no exit yet")
        local ch = SLB.ShouldExitChannel()
        assert(type(ch) == "userdata" and ch == SLB.ShouldExitChannel(), "one channel")
        me:requestExit()
        assert(SLB.ShouldExit() == true, "exit requested")
        local times = SLB.ThreadTimes()
        assert(#times == 1 and times[1].name == "luaworker" and times[1].tid > 0, "thread times")
    )");
    w.startWithDefaults();
    // A failed assert in the script does not show in the exit code; its text is in result.
    EXPECT_EQ(0, w.join());
    EXPECT_EQ("", w.result);
}

TEST(RunnableLua, BorrowedObjectOfAnEndedThreadIsRefused)
{
    LuaWorker w("while not SLB.ShouldExit(1000) do end");
    lua_State* L = NewModuleState();
    // The worker has a handle before it is started, and ThreadGet already finds it by that number.
    lua_pushnumber(L, w.GetHandle());
    lua_setglobal(L, "h");
    ASSERT_EQ("", RunChunk(L, "t = assert(SLB.Runnable.ThreadGet(h))"));
    w.startWithDefaults();
    // The exit must be requested before the join, since the worker's script loops until then.
    EXPECT_EQ("", RunChunk(L, "assert(t:isRunning()); t:requestExit(); assert(t:join() == 0)"));
    EXPECT_EQ("", w.result);
    // The C++ object w is still alive here; the Lua object is refused because its thread has
    // ended. Two methods are tried because their argument checks report differently.
    EXPECT_NE(std::string::npos, RunChunk(L, "t:GetHandle()").find("Expected non-null object(SLB.Runnable)"));
    EXPECT_NE(std::string::npos, RunChunk(L, "t:TestDestroy(0)").find("CRunnable expected"));
    EXPECT_EQ("", RunChunk(L, "assert(SLB.Runnable.ThreadGet(h) == nil)"));
    lua_close(L);
}

TEST(RunnableLua, SleepAndPauseMarkTheThreadIdleThenRunning)
{
    // A thread of its own keeps entries of other work out of the profiler snapshot compared below.
    std::thread([] {
        lua_State* L = NewModuleState();
        VykPlatform::ClearMessageBoxRecords();
        EXPECT_EQ("", RunChunk(L, "SLB.Sleep(1); SLB.Sleep(-1); SLB.Pause()"));
        const ProfilerRecord* r = new ProfilerRecord(ProfilerSnapshot());
        std::vector<int16_t> codes;   // without the extension entries of the first delta
        // The low 16 bits are read as a signed number, so an entry such as 0xFFFF becomes -1 and
        // is skipped. Indexing from zero to counter is right only while the ring has not wrapped,
        // which these few entries do not cause.
        for (uint32_t i = 0; i < r->counter; ++i)
            if (int16_t(r->ring[i] & 0xFFFF) >= 0) codes.push_back(int16_t(r->ring[i] & 0xFFFF));
        delete r;
        // One idle and running pair for each of the three calls, so the negative sleep marks the
        // thread as well.
        EXPECT_EQ((std::vector<int16_t>{kProfIdle, kProfRunning, kProfIdle, kProfRunning, kProfIdle, kProfRunning}),
                  codes);
        const auto boxes = VykPlatform::MessageBoxRecords();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_TRUE(boxes[0].text.rfind("Main thread is paused", 0) == 0);
        lua_close(L);
    }).join();
}

TEST(RunnableLua, ExitChannelHandleNamesTheThreadsEvent)
{
    // The handle crosses back into native code as a registry number, never an address.
    LuaWorker w("channel = SLB.ShouldExitChannel(); SLB.Runnable.This():interrupt()");
    w.startWithDefaults();
    w.join();
    ASSERT_EQ("", w.result);
    // The event can still be found after the thread has ended, as w itself still exists.
    VykPlatform::VykEventPtr event = VykPlatform::Events().Find(w.ShouldExitChannelId());
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->IsSet());   // interrupt set the exit event the script was given

    lua_State* L = NewModuleState();
    // The number is merely carried in the pointer's bits and is never dereferenced. The plain
    // number below must lead to the same event.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(w.ShouldExitChannelId())));
    EXPECT_EQ(event, LuaToEvent(L, -1));
    lua_pushnumber(L, w.ShouldExitChannelId());
    EXPECT_EQ(event, LuaToEvent(L, -1));
    lua_pushlightuserdata(L, event.get());   // an address is no handle
    EXPECT_FALSE(LuaToEvent(L, -1));
    // Lua would convert this string to a number on request, so the refusal shows that the value's
    // type is checked, not just its convertibility.
    lua_pushstring(L, "1");
    EXPECT_FALSE(LuaToEvent(L, -1));
    // A null pointer carries the number zero, which names no event.
    lua_pushlightuserdata(L, nullptr);
    EXPECT_FALSE(LuaToEvent(L, -1));
    lua_close(L);
}
