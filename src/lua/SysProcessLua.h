#pragma once
// Lua functions of the process utilities ("SLB.sys" registers them).
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// (command line) -> the new process id, or -1 when the process could not start. Raises an
// argument error for a command line that is too long (16384 bytes, or 16384 UTF-16 units and
// more) or not UTF-8.
VYK_EXPORT int AsyncExecuteLua(lua_State* L);
// (program, arguments: both strings) -> ok, output, Windows error code (0 when none), error text.
// The program is run directly with the arguments split by the Windows command-line rules; no
// shell ever sees them.
VYK_EXPORT int ExecuteLua(lua_State* L);
// (pid, optional exit code: 15 when not given or nil) -> true, or false, the Windows code and its
// text. (The process ends by SIGKILL whatever the code.)
VYK_EXPORT int KillProcessLua(lua_State* L);
// (image path, optional time-out in ms: none when not a number) -> {pid=, ppid=} of the first
// process running that program, or nil.
VYK_EXPORT int GetProcessLua(lua_State* L);
// As GetProcessLua -> an array of every such process in the order found, or nil.
VYK_EXPORT int GetProcessesLua(lua_State* L);
// () -> the library's process id.
VYK_EXPORT int GetCurrentProcessIdLua(lua_State* L);
// (program file name) -> the number of running processes of that name, ignoring case.
VYK_EXPORT int l_GetProcessCount(lua_State* L);
// (program file name) -> whether a running process has exactly that name.
VYK_EXPORT int l_IsProcessRunning(lua_State* L);
} // namespace VykCore
