#pragma once
// The namespace "SLB.wx" of the framework's functions and classes for scripts.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

// Fills "SLB.wx" (seek modes, file functions) and defines its classes, each once per state.
VYK_EXPORT void WxLua_Init(lua_State* L);
// Class definers of "SLB.wx.Log" and "SLB.wx.Process"; each leaves its metatable on the stack.
VYK_EXPORT void DefineWxLogClass(lua_State* L);
VYK_EXPORT void DefineWxProcessClass(lua_State* L);

} // namespace VykCore
