#pragma once
// Lua functions of the process utilities ("SLB.sys" registers them).
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// (command line) -> the new process id, or -1 when the process could not start. Raises an
// argument error for a command line that is too long (16384 bytes, or 16384 UTF-16 units and
// more) or not UTF-8.
VYK_EXPORT int AsyncExecuteLua(lua_State* L);
} // namespace VykCore
