// The log class of "SLB.wx" seen from a script: suspensions and active targets.
#include <gtest/gtest.h>
#include <wx/log.h>
#include <cstring>
#include <string>
#include "LuaTestSupport.h"
#include "lua/VykApis.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

// A target that counts its flushes and is the active one while it lives.
class CountingTarget : public wxLog {
public:
    CountingTarget() { m_previous = wxLog::SetActiveTarget(this); }
    ~CountingTarget() override { wxLog::SetActiveTarget(m_previous); }
    void Flush() override { ++flushes; }
    int flushes = 0;

private:
    wxLog* m_previous;
};

class WxLogLuaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
        lua_settop(L, 0);
    }
    void TearDown() override { lua_close(L); }
    std::string Run(const char* code) { return VykTest::LuaRunScript(L, code); }
    lua_State* L = nullptr;
};

TEST_F(WxLogLuaTest, ResumeUndoesOnlyTheScriptsSuspensions)
{
    CountingTarget target;
    struct Case {
        const char* script;
        int flushes;
    };
    const Case cases[] = {
        {"SLB.wx.Log.FlushActive()", 1},
        {"SLB.wx.Log.Suspend() SLB.wx.Log.FlushActive()", 0},
        {"SLB.wx.Log.Resume() SLB.wx.Log.FlushActive()", 1},
        // resumes beyond the suspensions would leave the framework's count below zero: no flush ever again
        {"for _ = 1, 3 do SLB.wx.Log.Resume() end SLB.wx.Log.FlushActive()", 1},
        {"SLB.wx.Log.Suspend() SLB.wx.Log.Suspend() SLB.wx.Log.Resume() SLB.wx.Log.FlushActive()", 0},
        {"SLB.wx.Log.Resume() SLB.wx.Log.FlushActive()", 1},
    };
    for (const Case& c : cases) {
        target.flushes = 0;
        ASSERT_EQ("", Run(c.script)) << c.script;
        EXPECT_EQ(target.flushes, c.flushes) << c.script;
    }
}

TEST_F(WxLogLuaTest, DetachedTargetStaysUsableAndComesBack)
{
    CountingTarget target;
    ASSERT_EQ("", Run("former = SLB.wx.Log.SetActiveTarget(nil)"));
    target.flushes = 0; // the framework flushes a target that it replaces
    ASSERT_EQ("", Run("former:Flush()"));
    EXPECT_EQ(target.flushes, 1) << "the detached target is still flushed through its object";
    ASSERT_EQ("", Run("assert(SLB.wx.Log.SetActiveTarget(former) == nil, 'none was active')"));
    EXPECT_EQ(wxLog::GetActiveTarget(), &target);
}

} // namespace
