#pragma once
// The Lua table "SLB.sql": descriptions of SQLite databases.
struct lua_State;

namespace VykCore {

// Defines "SLB.sql" with "GetDbInfo".
void SqlLua_Init(lua_State* L);

} // namespace VykCore
