#pragma once
// Root functions of SLB written in this folder, and the module's log functions.
#include <cstdint>
struct lua_State;

namespace VykCore {
int CrashLua(lua_State* L);
int GetHostInfoLua(lua_State* L);
int LogFlushLua(lua_State* L);
int LogTraceIsEnabledLua(lua_State* L);
int SystemTickCountLua(lua_State* L);
int SystemTickDiffLua(lua_State* L);
int TimeNowMillisLua(lua_State* L);
int TimeNowUSecLua(lua_State* L);
int GetTimezoneLua(lua_State* L);
int GetPasswordLua(lua_State* L);

// Initialises the framework once when no host did (the stock interpreter).
void EnsureFramework();
// Where the module initialised the framework, hands the records that other threads queue to
// the console at the next step of L's main state, and when that state closes. Main thread.
void AttachConsole(lua_State* L);
// On the main thread of a console host (vy_agent, or the stock interpreter with the module's
// framework): sleeps ms, handing over the records that other threads queue meanwhile as they
// come; false (nothing done) elsewhere.
bool SleepHandingOverConsole(uint32_t ms) noexcept;
// Flushes queued log records on the main thread when the module initialised the framework.
void FlushLogIfOurs() noexcept;

// The module table's log functions: wxLogLua has the level as upvalue 1.
int wxLogLua(lua_State* L);
int LogTraceLua(lua_State* L);
} // namespace VykCore
