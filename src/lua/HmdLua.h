#pragma once
// Lua registration of the host-metadata queries.
#include "platform/Export.h"
#include "hmd/HostMetaData.h"
struct lua_State;

namespace VykCore {

// The most arguments a query function of "SLB.hmd" passes on; later ones are ignored.
constexpr int kHmdMaxArgs = 16;

// Fills the table "SLB.hmd": MAX_ARGS and one function per host-metadata query.
VYK_EXPORT void HostMetaDataLua_Init(lua_State* L);

// The dispatch of every "SLB.hmd" function: the arguments (strings or numbers, at most
// MAX_ARGS used) are checked and copied, the query runs into a fresh result, and the script
// gets true and the hashed result's table, or false.
VYK_EXPORT int HostMetaDataLuaDispatch(lua_State* L, HostMetaDataQueryFn query);

} // namespace VykCore
