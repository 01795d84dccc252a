#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <sys/stat.h>

#include <string>

#include "LogCapture.h"
#include "lua/SysProcessLua.h"
#include "platform/Sleep.h"

namespace {

struct State {
    State() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~State() { lua_close(L); }
    lua_State* L;
};

// Calls AsyncExecute with the string; the error text on failure, else "" and the pid.
std::string Call(lua_State* L, const std::string& arg, lua_Integer& pid)
{
    lua_settop(L, 0);
    lua_pushcfunction(L, &VykCore::AsyncExecuteLua);
    lua_pushlstring(L, arg.data(), arg.size());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return lua_tostring(L, -1);
    pid = lua_tointeger(L, -1);
    return std::string();
}

bool GoneEventually(lua_Integer pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) return true;
        VykPlatform::SleepMs(10);
    }
    return false;
}

} // namespace

TEST(AsyncExecuteLua, CommandLineChecks)
{
    State s;
    lua_Integer pid = 0;
    struct Case {
        std::string line;
        const char* error;   // nullptr: accepted
    } cases[] = {
        {std::string(16384, 'a'), "AsyncExecute - input command-line too long"},
        {std::string(16383, 'a'), nullptr},   // accepted (no such program: -1)
        {"\xff\xfe", "AsyncExecute - invalid UTF8 input"},
        {std::string("/bin/true\0x", 11), "AsyncExecute - invalid UTF8 input"},
        // 5462 characters of three bytes: 16386 bytes, too long before any conversion
        {[] { std::string s; for (int i = 0; i < 5462; ++i) s += "\xe2\x82\xac"; return s; }(),
         "AsyncExecute - input command-line too long"},
        // 4096 characters above U+FFFF: 16384 bytes, 8192 units: accepted
        {[] { std::string s; for (int i = 0; i < 4096; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), nullptr},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        pid = 0;
        const std::string err = Call(s.L, c.line, pid);
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            EXPECT_NE(err.find("bad argument #1"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(pid, -1);
        }
    }
    EXPECT_EQ(Call(s.L, "", pid), "");
    EXPECT_EQ(pid, -1);
    lua_settop(s.L, 0);
    lua_pushcfunction(s.L, &VykCore::AsyncExecuteLua);
    lua_pushnil(s.L);
    EXPECT_NE(lua_pcall(s.L, 1, 1, 0), LUA_OK);
}

TEST(AsyncExecuteLua, StartsAProcessAndReturnsItsId)
{
    State s;
    lua_Integer pid = 0;
    ASSERT_EQ(Call(s.L, "/bin/sh -c \"exit 0\"", pid), "");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GoneEventually(pid));
}
