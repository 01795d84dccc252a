#pragma once
// Helpers of the tests that look at what native code pushed onto a Lua stack.
#include <lua.hpp>

#include <string>

namespace VykTest {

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
