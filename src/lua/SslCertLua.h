#pragma once
// Lua class "SLB.ssl.Cert" over CSSLCert, and the calls through which other bindings take
// certificates from scripts and hand new ones to them.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {

class CSSLCert;

// Defines "SLB.ssl.Cert" in this state (a no-op once defined) and leaves its metatable on the
// stack. A binding that pushes certificates calls it once in its registration.
VYK_EXPORT void DefineSslCertClass(lua_State* L);

// The live "SLB.ssl.Cert" object at idx, or null (another value, or a finalised object). Never
// raises. The pointer is valid while the value stays reachable; a binding that keeps the
// certificate copies it (a copy holds its own reference on the same X509).
VYK_EXPORT CSSLCert* SslCertAt(lua_State* L, int idx);

// Pushes cert as an "SLB.ssl.Cert" owned by Lua (collecting the userdata deletes it); null
// pushes nil. Protected (usable inside slb::Guard): false, nothing pushed and the error pending
// when the userdata cannot be made; cert then stays with the caller.
VYK_EXPORT bool PushSslCertOwned(lua_State* L, CSSLCert* cert);

} // namespace VykCore
