#pragma once
// Lua faces of the PKCS#7 functions, members of "SLB.ssl".
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Adds "PKCS7_Unwrap" and "PKCS7_Verify" to the table at idx (the "SLB.ssl" namespace).
VYK_EXPORT void Pkcs7Lua_Register(lua_State* L, int idx);
} // namespace VykCore
