// Module entry of the Lua module "vyk_core".
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}
#include "common/VykExport.h"
#include "lua/LuaStream.h"

VYK_EXPORT_C int luaopen_vyk_core(lua_State* L)
{
    VykCore::LuaStream_Init(L);
    lua_newtable(L);
    lua_pushstring(L, "1.2347.d41fb1c");
    lua_setfield(L, -2, "version");
    return 1;
}
