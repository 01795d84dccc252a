#pragma once
// Lua classes "SLB.http", "SLB.http.Client" and "SLB.http.Server" over CHTTP, CHTTPClient and
// CHTTPServer: the header-name, encoding and host-kind constants, the header tables with a
// pattern filter, the body reader, URL splitting, the client's connect and the TLS handshakes.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {

// Defines the three classes in this state (each once) and leaves nothing on the stack.
VYK_EXPORT void HttpClassesLua_Define(lua_State* L);
// Class definers: each leaves the class's metatable on the stack (a no-op once defined).
VYK_EXPORT void DefineHttpClass(lua_State* L);
VYK_EXPORT void DefineHttpClientClass(lua_State* L);
VYK_EXPORT void DefineHttpServerClass(lua_State* L);

} // namespace VykCore
