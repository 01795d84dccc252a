#pragma once
// The members of "SLB.Dom" for statistics, plug-in folders and account names.
#include "common/domain/Domain.h"
#include "slb/Slb.h"

namespace VykCore {

// Adds them to the class under construction.
void RegisterDomAccountsMembers(VykPlatform::slb::Class<CDom>& c);

// Statistics: "StatAdd", "StatSet", "StatGet", "StatClear" and "StatGetAll".
int DomStatAddLua(lua_State* L);
int DomStatSetLua(lua_State* L);
int DomStatGetLua(lua_State* L);
int DomStatClearLua(lua_State* L);
int DomStatGetAllLua(lua_State* L);
// A plug-in's work folder and a file in it; an error is raised where the native forms give
// the empty text.
int DomGetPluginWorkdirLua(lua_State* L);
int DomGetPluginFileLua(lua_State* L);
// Account names of ids, and the seeding of the caches from a table of id -> name (argument 2).
int DomLookupUserIdLua(lua_State* L);
int DomLookupGroupIdLua(lua_State* L);
int DomLookupUserCacheAddLua(lua_State* L);
int DomLookupGroupCacheAddLua(lua_State* L);
// Owner, group and descriptor text of a file.
int DomFileGetSecurityInfoLua(lua_State* L);

} // namespace VykCore
