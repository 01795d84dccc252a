// The table "SLB.diag": the crash snapshot for scripts.
#include "lua/DiagLua.h"
#include "common/CoreDiagnostics.h"
#include "common/Domain.h"
#include "lua/DomLua.h"
#include "platform/slb/Slb.h"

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

void DiagLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.diag");
    // CoreDiagnostics (the diagnostic package) comes with its own part.
    ns.CFunction("CheckForCrashAndSaveSnapshot", &CheckForCrashAndSaveSnapshotLua);
    ns.Close();
}

} // namespace VykCore
