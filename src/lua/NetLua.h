#pragma once
// The table "SLB.net": sockets, addresses, the wakeable select and the host's network facts.
struct lua_State;

namespace VykCore {
void NetLua_Init(lua_State* L);
} // namespace VykCore
