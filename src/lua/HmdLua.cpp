/*
 * Offers the host-metadata queries to scripts as functions of the table "SLB.hmd". A registered
 * function is an instance of one template that carries its query as a template argument and hands
 * it to the shared dispatcher. The dispatcher does the checks that can raise a Lua error first,
 * then runs the query under slb::Guard, where the argument strings and the result object live.
 */
#include "lua/HmdLua.h"

#include <lua.hpp>

#include "hmd/queries/HmdQueries.h"
#include "msw/HmdAccounts.h"
#include "msw/HmdInstalledSoftware.h"
#include "msw/HmdProcesses.h"
#include "msw/HmdRegistry.h"
#include "msw/HmdServices.h"
#include "slb/Slb.h"

namespace VykCore {

namespace {

namespace slb = VykPlatform::slb;

// The query's answer as the script sees it; runs with no C++ object alive in the caller's frame.
int RunQuery(lua_State* L, HostMetaDataQueryFn query, int n)
{
    wxString argv[kHmdMaxArgs];
    for (int i = 0; i < n; ++i) {
        size_t len = 0;
        const char* s = lua_tolstring(L, i + 1, &len);   // already strings: nothing is allocated
        argv[i] = wxString::FromUTF8(s, len);
    }
    CHostMetaDataQueryResult result;
    if (!query(result, n, argv)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    result.ComputeHash();
    // The true pushed above is already on the stack, so a failed conversion must report -1 and not
    // a count of results.
    if (!result.toLua(L)) return -1;
    return 2;
}

// A Lua C function receives nothing but the state, so the query is bound at compile time and each
// one gets a function address of its own.
template <HostMetaDataQueryFn Query>
int QueryLua(lua_State* L)
{
    return HostMetaDataLuaDispatch(L, Query);
}

} // namespace

int HostMetaDataLuaDispatch(lua_State* L, HostMetaDataQueryFn query)
{
    int n = lua_gettop(L);
    if (n > kHmdMaxArgs) n = kHmdMaxArgs;
    // Checked (and numbers turned into their string form) before any native object exists.
    for (int i = 1; i <= n; ++i) luaL_checklstring(L, i, nullptr);
    // Drops what lies past the limit: of 20 arguments n is 16, and 17 to 20 go unchecked and
    // unread.
    lua_settop(L, n);
    return slb::Guard(L, [query, n](lua_State* S) -> int { return RunQuery(S, query, n); });
}

void HostMetaDataLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.hmd");
    ns.Constant("MAX_ARGS", kHmdMaxArgs);
    ns.CFunction("GetDirectoryListing", &QueryLua<GetHmdDirectoryListing>);
    ns.CFunction("GetEnvironment", &QueryLua<GetHmdEnvironment>);
    ns.CFunction("GetFileContents", &QueryLua<GetHmdFileContents>);
    ns.CFunction("GetFileInfo", &QueryLua<GetHmdFileInfo>);
    ns.CFunction("GetGroups", &QueryLua<GetHmdGroups>);
    ns.CFunction("GetInstalledSoftware", &QueryLua<GetHmdInstalledSoftware>);
    ns.CFunction("GetListenPorts", &QueryLua<GetHmdListenPorts>);
    ns.CFunction("GetRegistryKey", &QueryLua<GetHmdRegistryKey>);
    ns.CFunction("GetRegistryValue", &QueryLua<GetHmdRegistryValue>);
    ns.CFunction("GetRunningProcesses", &QueryLua<GetHmdRunningProcesses>);
    ns.CFunction("GetServices", &QueryLua<GetHmdServices>);
    ns.CFunction("GetUsers", &QueryLua<GetHmdUsers>);
    ns.CFunction("GetWmiData", &QueryLua<GetHmdWmiData>);
    ns.Close();
}

} // namespace VykCore
