#pragma once
// Lua class "SLB.ssl.Context" over CSSLContext, and the call through which other bindings
// (HTTP, MQTT) take a script's TLS context.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {

class CSSLContext;

// Defines "SLB.ssl.Context" in this state (a no-op once defined) and leaves its metatable on
// the stack.
VYK_EXPORT void DefineSslContextClass(lua_State* L);

// The live "SLB.ssl.Context" object at idx, or null (another value, or a finalised object).
// Never raises. The pointer is valid while the value stays reachable. A binding that uses the
// context beyond the call keeps a copy: CSSLContext copies share the OpenSSL context by
// reference count, so the copy stays usable after the script's object is collected.
VYK_EXPORT CSSLContext* SslContextAt(lua_State* L, int idx);

} // namespace VykCore
