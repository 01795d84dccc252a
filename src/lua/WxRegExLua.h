#pragma once
// The Lua class "SLB.wx.RegEx" of regular expressions; the definer builds it once per Lua state
// and leaves the class metatable on the stack.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

VYK_EXPORT void DefineRegExClass(lua_State* L);

} // namespace VykCore
