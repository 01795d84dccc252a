// The Lua form of a domain's condition query ("SLB.Dom" member "ConditionQuery").
#include "lua/ConditionLua.h"
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

// count (integer), second and third (numbers); nothing at all when the query fails.
int DomConditionQueryLua(lua_State* L)
{
    if (!DomSelf(L)) return slb::RaisePending(L);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        size_t len = 0;
        const char* name = lua_tolstring(L, 2, &len);
        unsigned long long count = 0;
        unsigned second = 0, third = 0;
        if (!DomSelf(L)->ConditionQuery(std::string(name, len), count, &second, &third)) return 0;
        lua_pushinteger(L, lua_Integer(count));
        lua_pushnumber(L, second);
        lua_pushnumber(L, third);
        return 3;
    });
}

} // namespace VykCore
