#pragma once
// Lua namespace "SLB.ssl": the OpenSSL error queue, TLS methods and protocol bounds, PKCS#7,
// the OpenSSL version and the classes over the certificate, context, key, digest and cipher
// wrappers.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills "SLB.ssl" and defines the classes "SLB.ssl.EvpCipherCtx", "SLB.ssl.EvpMdCtx",
// "SLB.ssl.EvpPkey", "SLB.ssl.RsaKey", "SLB.ssl.Cert" and "SLB.ssl.Context".
VYK_EXPORT void SslLua_Init(lua_State* L);
// Class definers: each leaves the class's metatable on the stack (a no-op once defined).
VYK_EXPORT void DefineEvpCipherCtxClass(lua_State* L);
VYK_EXPORT void DefineEvpMdCtxClass(lua_State* L);
VYK_EXPORT void DefineEvpPkeyClass(lua_State* L);
VYK_EXPORT void DefineRsaKeyClass(lua_State* L);
} // namespace VykCore
