// The table "SLB.diag": the diagnostic package and the crash snapshot for scripts.
#include "lua/DiagLua.h"
#include "common/diag/CoreDiagnostics.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "lua/WxStreamClassesLua.h"
#include "zip/ZipOutputStream.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

int CheckForCrashAndSaveSnapshotLua(lua_State* L)
{
    bool isConst = false;
    if (!LuaToDom(L, 1, &isConst) || isConst) return luaL_argerror(L, 1, "Dom object expected");
    lua_settop(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        CCoreDiagnostics::CheckForCrashAndSaveSnapshot(LuaToDom(S, 1));
        return 0;
    });
}

// "CoreDiagnostics"(codes, package stream) -> true once the collection has ended. A missing,
// constant or foreign stream is refused before anything is collected.
int CoreDiagnosticsLua(lua_State* L)
{
    if (!LuaToZipOutputStream(L, 2))
        return luaL_error(L, "Expected (non-const) Object %s", "SLB.wx.ZipOutputStream");
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString codes;
        if (lua_type(S, 1) == LUA_TSTRING) {
            size_t n = 0;
            const char* text = lua_tolstring(S, 1, &n);
            codes = wxString::FromUTF8(text, n);
        }
        CCoreDiagnostics collection(codes, LuaToZipOutputStream(S, 2));
        const bool done = collection.Collect();
        lua_pushboolean(S, done ? 1 : 0);
        return 1;
    });
}

void DiagLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.diag");
    ns.CFunction("CoreDiagnostics", &CoreDiagnosticsLua);
    ns.CFunction("CheckForCrashAndSaveSnapshot", &CheckForCrashAndSaveSnapshotLua);
    ns.Close();
}

} // namespace VykCore
