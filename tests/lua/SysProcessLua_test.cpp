/*
 * Exercises the Lua bindings that start a program and that count or find running processes. The C
 * functions are pushed and called through lua_pcall directly, so argument errors come back as
 * status and text. Started processes are followed through /proc, which ties these tests to Linux.
 */
#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <string>

#include "LogCapture.h"
#include "lua/SysProcessLua.h"
#include "platform/Sleep.h"

namespace {

// Owns the Lua state; a copy would close it twice, so it is only used as a local variable.
struct State {
    State() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~State() { lua_close(L); }
    lua_State* L;
};

// Calls AsyncExecute with the string; the error text on failure, else "" and the pid.
std::string Call(lua_State* L, const std::string& arg, lua_Integer& pid)
{
    // Clears what the previous call left, since the result or error text stays on the stack.
    lua_settop(L, 0);
    lua_pushcfunction(L, &VykCore::AsyncExecuteLua);
    // Pushed with its length, so a zero byte inside the string reaches the binding.
    lua_pushlstring(L, arg.data(), arg.size());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return lua_tostring(L, -1);
    pid = lua_tointeger(L, -1);
    return std::string();
}

// Polls for up to 2000 times 10 ms, about 20 seconds. An ended child keeps its /proc folder until
// it is waited for, so true also means that it was reaped.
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
    // Two limits show in the cases: more than 16384 bytes fail at once, and 16384 UTF-16 units
    // fail after conversion. So 16384 bytes of "a" are refused, while 16384 bytes that make 8192
    // units pass.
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
            // A program that cannot be started is no Lua error; the script gets -1.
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

TEST(ProcessLua, CountsAndTheCurrentProcess)
{
    State s;
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the length must come from its result.
    std::string name(buf, static_cast<size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    lua_pushcfunction(s.L, &VykCore::GetCurrentProcessIdLua);
    ASSERT_EQ(lua_pcall(s.L, 0, 1, 0), LUA_OK);
    EXPECT_EQ(lua_tonumber(s.L, -1), static_cast<lua_Number>(getpid()));

    // The test's own process guarantees a count of at least one; the upper bound is loose because
    // more copies may run. The upper-case rows show that counting ignores case while
    // l_IsProcessRunning does not, unless the name has no lower-case letters.
    struct Case {
        lua_CFunction fn;
        std::string arg;
        int type;
        lua_Integer atLeast;   // count, or boolean 0/1
        lua_Integer atMost;
    } cases[] = {
        {&VykCore::l_GetProcessCount, name, LUA_TNUMBER, 1, 1000000},
        {&VykCore::l_GetProcessCount, upper, LUA_TNUMBER, 1, 1000000},
        {&VykCore::l_GetProcessCount, "no-such-program-xyz", LUA_TNUMBER, 0, 0},
        {&VykCore::l_IsProcessRunning, name, LUA_TBOOLEAN, 1, 1},
        {&VykCore::l_IsProcessRunning, upper, LUA_TBOOLEAN, upper == name ? 1 : 0, upper == name ? 1 : 0},
        {&VykCore::l_IsProcessRunning, "no-such-program-xyz", LUA_TBOOLEAN, 0, 0},
    };
    for (const Case& c : cases) {
        lua_settop(s.L, 0);
        lua_pushcfunction(s.L, c.fn);
        lua_pushlstring(s.L, c.arg.data(), c.arg.size());
        ASSERT_EQ(lua_pcall(s.L, 1, 1, 0), LUA_OK) << lua_tostring(s.L, -1);
        ASSERT_EQ(lua_type(s.L, -1), c.type) << c.arg;
        // Booleans become 0 or 1 so that one range check serves both functions.
        const lua_Integer v = c.type == LUA_TBOOLEAN ? lua_toboolean(s.L, -1) : lua_tointeger(s.L, -1);
        EXPECT_GE(v, c.atLeast) << c.arg;
        EXPECT_LE(v, c.atMost) << c.arg;
    }
    lua_settop(s.L, 0);
    lua_pushcfunction(s.L, &VykCore::l_GetProcessCount);
    // A table does not convert to a string, so the call must raise an error.
    lua_newtable(s.L);
    EXPECT_NE(lua_pcall(s.L, 1, 1, 0), LUA_OK);
}
