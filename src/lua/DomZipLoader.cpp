// The zip module loader of a domain.
#include "lua/DomZipLoader.h"

#include <string>
#include <wx/string.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include "lua/ZipLoader.h"

namespace VykCore {

namespace {

// Made by the first "app.lua.zippath" of a domain, under the domain's Lua lock: the loader
// belongs to "Dom.Lua", which is closed only with the body, after every other interpreter of
// the domain is gone; then "Dom.Lua" itself is set up.
void MakeDomZipLoader(DomPrivateData& body, const std::string& archives)
{
    DomLuaLock lock(body);
    CZipLoader* loader = AttachZipLoader(body.L(), wxString::FromUTF8(archives.data(), archives.size()));
    InstallZipLoader(body.L(), loader);
}

const bool s_factoryInstalled = (DomPrivateData::SetZipLoaderFactory(&MakeDomZipLoader), true);

CZipLoader* BodyZipLoader(DomPrivateData* body)
{
    (void)s_factoryInstalled;
    if (!body || !body->HasZipLoader()) return nullptr;
    DomLuaLock lock(*body);
    return AttachedZipLoader(body->L());
}

// The loader of the domain at argument 1; false when the argument is no domain.
bool LoaderOfArg(lua_State* L, const CZipLoader** loader) noexcept
{
    try {
        const CDom* dom = LuaToDom(L, 1);
        if (!dom) return false;
        *loader = DomZipLoader(dom);
        return true;
    } catch (...) {
        *loader = nullptr;
        return true;
    }
}

} // namespace

CZipLoader* DomZipLoader(const CDom* dom)
{
    return dom ? BodyZipLoader(dom->Body()) : nullptr;
}

bool DomRegisterLoader(lua_State* L, const CDom* dom)
{
    return InstallZipLoader(L, DomZipLoader(dom));
}

int DomLoadCallbackLua(lua_State* L)
{
    const CZipLoader* loader = nullptr;
    if (!LoaderOfArg(L, &loader)) return luaL_argerror(L, 1, "Dom object expected");
    return LoadCallbackLua(L, loader, 2);
}

} // namespace VykCore
