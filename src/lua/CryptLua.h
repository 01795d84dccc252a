#pragma once
// Lua registrations of the cryptography subsystem.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills the table "SLB.crypt" ("GetVyHashedPassword", "MakeVyHashedPassword", "Digest",
// "DigestFile").
VYK_EXPORT void CryptLua_Init(lua_State* L);
} // namespace VykCore
