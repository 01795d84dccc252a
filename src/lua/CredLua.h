#pragma once
// Lua table "SLB.cred": the container of stored secrets, private-key files and the bootstrap
// credentials.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills "SLB.cred" in the calling interpreter.
VYK_EXPORT void CredLua_Init(lua_State* L);
} // namespace VykCore
