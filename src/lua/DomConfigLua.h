#pragma once
// The "SLB.Dom" members of a domain's security configuration, environment and shared tables.
#include "lua/DomLua.h"

namespace VykCore {

// Adds the members to the class "SLB.Dom" under construction (called by its definer).
void RegisterDomConfigMembers(VykPlatform::slb::Class<CDom>& c);

// The domain environment: "EnvGet"(dom, name) and "EnvSet"(dom, table), which replaces it.
int DomEnvGetLua(lua_State* L);
int DomEnvSetLua(lua_State* L);
// Shared tables: named tables of the domain state that every thread reads and writes key by
// key; values are deep-copied in and out.
int DomTableInitLua(lua_State* L);
int DomTableIndexLua(lua_State* L);
int DomTableNewindexLua(lua_State* L);
int DomTableKeysLua(lua_State* L);
int DomTableLenLua(lua_State* L);

} // namespace VykCore
