#pragma once
// The global table "Profiler": dumps of the thread profiler and the events scripts record.
struct lua_State;

namespace VykCore {
// Registers the Lua table Profiler as a global (adds to one that exists).
void ProfilerLua_Init(lua_State* L);
} // namespace VykCore
