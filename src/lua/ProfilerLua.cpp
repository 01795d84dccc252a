/*
 * Lets scripts request profiler dumps and record thread states through thin wrappers, which
 * registration puts into one global table.
 */
#include "lua/ProfilerLua.h"
#include "logging/Profiler.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

int LuaDump(lua_State* L)
{
    // Without an argument, or with nil, the profiler receives a null pointer.
    profiler_dump(luaL_optstring(L, 1, nullptr));
    return 0;
}

int LuaDumpAtExit(lua_State* L)
{
    profiler_dump_atexit(luaL_checkstring(L, 1));
    return 0;
}

// Wraps a plain void function as a Lua function; each event gets its own instantiation.
template <void (*F)()>
int LuaEvent(lua_State*)
{
    F();
    return 0;
}

} // namespace

void ProfilerLua_Init(lua_State* L)
{
    static const luaL_Reg kFunctions[] = {
        {"Dump", LuaDump},
        {"DumpAtExit", LuaDumpAtExit},
        {"Idle", LuaEvent<profiler_idle>},
        {"BlockExternal", LuaEvent<profiler_blockexternal>},
        {"BlockNet", LuaEvent<profiler_blocknet>},
        {"Running", LuaEvent<profiler_running>},
        {nullptr, nullptr},
    };
    lua_getglobal(L, "Profiler");
    // A global of any other type is replaced by a new table.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        // lua_setglobal pops one reference; this copy leaves the table on top for luaL_setfuncs,
        // as in the other branch.
        lua_pushvalue(L, -1);
        lua_setglobal(L, "Profiler");
    }
    luaL_setfuncs(L, kFunctions, 0);
    lua_pop(L, 1);
}

} // namespace VykCore
