#pragma once
// The host's start-up offered to a script of the stock interpreter: SLB.HostStart and
// SLB.HostStop.
struct lua_State;

namespace VykCore {
// SLB.HostStart{work=, luaPath=, luaCPath=, zipPath=, logName=, name=, platformRoot=,
// secrets=, crashDump=, trace=}: runs the start-up of vy_agent with these options (the same
// defaults; "app.path.bin" is the module's folder). Returns dom0 (also set as the globals dom0
// and dom) or nil and the message vy_agent would print.
int HostStartLua(lua_State* L);
// SLB.HostStop(): the host's orderly end (every domain's shutdown, services reaped); true, or
// nil and the reason. Runs by itself when the interpreter that started the host closes, or
// at the process's exit.
int HostStopLua(lua_State* L);
} // namespace VykCore
