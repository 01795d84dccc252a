#pragma once
// The Lua module "vyk_core": its opener and the registration of every Lua table.
#include "platform/Export.h"
struct lua_State;

VYK_EXPORT_C int luaopen_vyk_core(lua_State* L);

namespace VykCore {
// Builds SLB, Profiler and every registered table in the state; returns true (a failure
// inside Lua raises).
VYK_EXPORT bool VykLua_Init(lua_State* L);
// Releases nothing (everything dies with its interpreter); returns true.
VYK_EXPORT bool VykLua_Term();
// Fills the table at idx with the eight wx log functions (levels 0 to 7).
VYK_EXPORT void SetWxLogFunctions(lua_State* L, int idx);
} // namespace VykCore
