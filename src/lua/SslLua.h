#pragma once
// Lua namespace "SLB.ssl": the OpenSSL error queue and the classes over the key, digest
// and cipher wrappers.
#include "common/VykExport.h"
struct lua_State;

namespace VykCore {
// Fills "SLB.ssl" with the error-queue functions and defines the classes
// "SLB.ssl.EvpCipherCtx", "SLB.ssl.EvpMdCtx", "SLB.ssl.EvpPkey" and "SLB.ssl.RsaKey".
VYK_EXPORT void SslLua_Init(lua_State* L);
// Class definers: each leaves the class's metatable on the stack (a no-op once defined).
VYK_EXPORT void DefineEvpCipherCtxClass(lua_State* L);
VYK_EXPORT void DefineEvpMdCtxClass(lua_State* L);
VYK_EXPORT void DefineEvpPkeyClass(lua_State* L);
VYK_EXPORT void DefineRsaKeyClass(lua_State* L);
} // namespace VykCore
