#pragma once
// Helpers of the tests that run Lua chunks in a state of their own and look at what native code
// pushed onto its stack.
#include "lua/VykApis.h"

#include <lua.hpp>

#include <string>

namespace VykTest {

// Makes require "vyk_core" in L open the library (through package.preload).
inline void PreloadVykCore(lua_State* L)
{
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, &luaopen_vyk_core);
    lua_setfield(L, -2, "vyk_core");
    lua_pop(L, 2);
}

// Runs a chunk (luaL_dostring: the chunk is its own name in error texts); "" when it ran, else
// the error text. The stack is emptied.
inline std::string LuaRun(lua_State* L, const std::string& code)
{
    std::string err;
    if (luaL_dostring(L, code.c_str()) != LUA_OK) err = lua_tostring(L, -1);
    lua_settop(L, 0);
    return err;
}

// The same for a chunk named "script" in error texts ("script:1: ...").
inline std::string LuaRunScript(lua_State* L, const std::string& code)
{
    std::string err;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=script") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
        err = lua_tostring(L, -1);
    lua_settop(L, 0);
    return err;
}

// Runs a chunk with the value on the top of the stack as `t`; its string result, or the error
// ("load: ..." / "error: ..."). The stack is left as it was.
inline std::string LuaEval(lua_State* L, const std::string& body)
{
    const int top = lua_gettop(L);
    const std::string chunk = "local t = ...\n" + body;
    if (luaL_loadstring(L, chunk.c_str()) != 0) return std::string("load: ") + lua_tostring(L, -1);
    lua_pushvalue(L, top);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        std::string e = lua_tostring(L, -1);
        lua_settop(L, top);
        return "error: " + e;
    }
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out = s ? std::string(s, n) : std::string("nil");
    lua_settop(L, top);
    return out;
}

} // namespace VykTest
