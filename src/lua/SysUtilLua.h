#pragma once
// The tables "SLB.sys" and "SLB.sys.windows".
struct lua_State;

namespace VykCore {
// Registers "SLB.sys", then "SLB.sys.windows".
void SysUtilLua_Init(lua_State* L);
void SysUtilWindowsLua_Init(lua_State* L);
} // namespace VykCore
