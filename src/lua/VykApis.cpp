// Module entry of the Lua module "vyk_core".
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}
#include "common/VykExport.h"
#include "common/Domain.h"
#include "logging/Profiler.h"
#include "threadMgr/RunnableLua.h"

VYK_EXPORT_C int luaopen_vyk_core(lua_State* L)
{
    VykCore::ThreadRootLua_Init(L);
    VykCore::ProfilerLua_Init(L);
    VykCore::DefineDomClass(L);
    lua_pop(L, 1);
    VykCore::DefineRunnableClass(L);
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, "1.2347.d41fb1c");
    lua_setfield(L, -2, "version");
    return 1;
}
