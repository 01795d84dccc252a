#pragma once
// A named domain whose state finds the agent's modules of tests/lua/agent, and a way to
// run Lua in that state (to swap in misbehaving modules and to look at its stack).
#include "common/domain/Condition.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include <gtest/gtest.h>
#include "LogCapture.h"
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

class DomAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousHook = VykCore::CDom::SetConditionRaiseHook(VykCore::DomConditionRaiseHook);
        VykCore::CDom::New(nullptr);
        CLogCapture quiet;  // dom0 need not find the condition module
        const std::string id = std::string("agent.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dom = VykCore::CDom::New(id.c_str());
        ASSERT_NE(dom, nullptr);
        dom->Set("app.lua.path", AgentPath());
    }
    void TearDown() override
    {
        CLogCapture quiet;
        VykCore::CDom::Delete(dom->GetId().c_str());
        VykCore::CDom::SetConditionRaiseHook(previousHook);
    }
    static std::string AgentPath() { return VYK_TEST_SOURCE_DIR "/lua/agent/?.lua"; }

    // Runs code in the domain state; returns its first result as text ("" when none).
    std::string RunInDom(const char* code) { return RunIn(*dom, code); }
    static std::string RunIn(VykCore::CDom& d, const char* code)
    {
        VykCore::DomLuaLock lock(*d.Body());
        lua_State* L = lock.L();
        const int top = lua_gettop(L);
        std::string out;
        if (luaL_dostring(L, code) != LUA_OK) {
            ADD_FAILURE() << lua_tostring(L, -1);
        } else if (lua_gettop(L) > top && lua_isstring(L, top + 1)) {
            out = lua_tostring(L, top + 1);
        }
        lua_settop(L, top);
        return out;
    }
    int DomStackTop()
    {
        std::lock_guard<std::recursive_mutex> lock(dom->Body()->LuaLock());
        return lua_gettop(dom->Body()->L());
    }
    // True when another thread can take the domain's Lua lock (nothing left it held).
    bool LuaLockFree();

    VykCore::CDom* dom = nullptr;
    VykCore::CDom::ConditionRaiseFn previousHook = nullptr;
};

#include <thread>
inline bool DomAgentTest::LuaLockFree()
{
    bool free = false;
    std::thread t([&] {
        std::recursive_mutex& m = dom->Body()->LuaLock();
        free = m.try_lock();
        if (free) m.unlock();
    });
    t.join();
    return free;
}
