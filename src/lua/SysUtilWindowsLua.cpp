// The table "SLB.sys.windows".
#include "lua/SysUtilLua.h"
#include "logging/Log.h"
#include "msw/PdhQuery.h"
#include "platform/slb/Slb.h"
#include <string>
#include <vector>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

struct CounterResult {
    const std::vector<CPdhCounter>* counters;
};

void PushCounters(lua_State* L, void* p)
{
    const std::vector<CPdhCounter>& counters = *static_cast<CounterResult*>(p)->counters;
    lua_newtable(L);
    for (const CPdhCounter& c : counters) {
        lua_newtable(L);
        for (const auto& v : c.values) {
            const wxScopedCharBuffer name = v.first.utf8_str();
            lua_pushlstring(L, name.data(), name.length());
            lua_pushnumber(L, c.rate ? lua_Number(v.second.doubleValue) : lua_Number(v.second.largeValue));
            lua_rawset(L, -3);
        }
        const wxScopedCharBuffer path = c.path.utf8_str();
        lua_pushlstring(L, path.data(), path.length());
        lua_insert(L, -2);
        lua_rawset(L, -3);
    }
}

// "GetPerformanceCounter" (table of counter paths) -> {path = {instance = value}}.
int GetPerformanceCounterLua(lua_State* L)
{
    luaL_checktype(L, -1, LUA_TTABLE);
    lua_settop(L, lua_gettop(L));
    return slb::Guard(L, [](lua_State* S) -> int {
        const int table = lua_gettop(S);
        std::vector<wxString> paths;
        lua_pushnil(S);
        while (lua_next(S, table) != 0) {   // keys are never converted: lua_next stays valid
            size_t len = 0;
            const int type = lua_type(S, -1);
            if (type == LUA_TSTRING) {
                const char* s = lua_tolstring(S, -1, &len);
                paths.push_back(wxString::FromUTF8(s, len));
            } else if (type == LUA_TNUMBER) {
                char buf[64];
                snprintf(buf, sizeof buf, "%.14g", double(lua_tonumber(S, -1)));
                paths.push_back(wxString::FromUTF8(buf));
            } else {
                paths.push_back(wxString());
            }
            lua_pop(S, 1);
        }
        CPdhQuery query;
        query.OpenQueryAndAddCounters(paths);
        std::vector<CPdhCounter> counters;
        query.CollectQueryData(counters);
        for (const CPdhCounter& c : counters)
            if (c.values.empty()) VYK_TRACE(L"SysUtilWindows", "Counter %s, data size = %d", c.path, 0);
        CounterResult r{&counters};
        return slb::Protect(S, PushCounters, &r) ? 1 : -1;
    });
}

} // namespace

void SysUtilWindowsLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.sys.windows");
    ns.CFunction("GetPerformanceCounter", &GetPerformanceCounterLua);
    ns.Close();
}

} // namespace VykCore
