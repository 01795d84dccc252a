// The table "SLB.sys.windows".
#include "lua/SysUtilLua.h"
#include "platform/slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

void SysUtilWindowsLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.sys.windows");
    ns.Close();
}

} // namespace VykCore
