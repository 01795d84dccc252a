#pragma once
// The domain's side of module loading from zip archives: the loader that the first
// "app.lua.zippath" makes (owned by the domain's own interpreter), the set-up of further
// interpreters of the domain, and the Lua method "LoadCallback" of "SLB.Dom".
#include "common/VykExport.h"
struct lua_State;

namespace VykCore {

class CDom;
class CZipLoader;

// The domain's loader, or null (no "app.lua.zippath" yet, or a null domain).
VYK_EXPORT CZipLoader* DomZipLoader(const CDom* dom);
// Sets up an interpreter of the domain (a worker's): the module searchers when the domain has
// a loader, `callback` in any case, then the UTF-8 path patch. Failures are logged; returns
// whether every step succeeded.
VYK_EXPORT bool DomRegisterLoader(lua_State* L, const CDom* dom);
// "LoadCallback"(dom, name): a table of {name = archive, fn = chunk}, one per copy of the module.
VYK_EXPORT int DomLoadCallbackLua(lua_State* L);

} // namespace VykCore
