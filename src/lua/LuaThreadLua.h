#pragma once
// Lua face of CLuaThread: the class "SLB.LuaThread".
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

// Defines the class "SLB.LuaThread" when needed and leaves its metatable on the stack.
VYK_EXPORT void DefineLuaThreadClass(lua_State* L);

} // namespace VykCore
