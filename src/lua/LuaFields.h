#pragma once
// Fields of a Lua table, each one push and one lua_setfield. They raise on a memory error as
// the calls they wrap do: use them where raising is safe (in a function run by slb::Protect,
// or in a frame that holds no C++ object with a destructor).
#include <lua.h>
#include <string>

namespace VykCore {

// On the table at idx (any index: it is made absolute before the push).
inline void SetIntegerField(lua_State* L, int idx, const char* name, lua_Integer value)
{
    idx = lua_absindex(L, idx);
    lua_pushinteger(L, value);
    lua_setfield(L, idx, name);
}

inline void SetNumberField(lua_State* L, int idx, const char* name, lua_Number value)
{
    idx = lua_absindex(L, idx);
    lua_pushnumber(L, value);
    lua_setfield(L, idx, name);
}

inline void SetBytesField(lua_State* L, int idx, const char* name, const std::string& bytes)
{
    idx = lua_absindex(L, idx);
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_setfield(L, idx, name);
}

inline void SetBooleanField(lua_State* L, int idx, const char* name, bool value)
{
    idx = lua_absindex(L, idx);
    lua_pushboolean(L, value);
    lua_setfield(L, idx, name);
}

} // namespace VykCore
