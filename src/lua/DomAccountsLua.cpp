// "SLB.Dom" members for statistics, plug-in folders and account names.
//
// Arguments that must be converted by Lua (numbers to their text) are converted in the outer
// frame; every other check and all C++ work run in the kit's guard, whose errors are raised
// after it has returned.
#include "lua/DomAccountsLua.h"
#include "common/domain/DomainPrivate.h"
#include "common/HashContainers.h"
#include "common/HostCredCache.h"
#include "common/Utf8Text.h"
#include "lua/DomLua.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// A text argument (inside the guard): a string without NUL bytes in UTF-8. absent: whether
// none or nil stands for the empty text; otherwise the argument is required.
bool TextArg(lua_State* L, int idx, bool absentIsEmpty, std::string& out)
{
    // Absence is tested before the type, because nil would fail the string check below. Where
    // absence is allowed, nil or a missing argument succeeds with empty text.
    if (absentIsEmpty && lua_isnoneornil(L, idx)) {
        out.clear();
        return true;
    }
    // lua_type is used because lua_isstring also accepts numbers. A number is refused here, so
    // functions that take numeric names or ids run NumberArgToText first, in the outer frame.
    if (lua_type(L, idx) != LUA_TSTRING) {
        slb::FailArg(idx, "string expected");
        return false;
    }
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    // With a length of zero memchr finds nothing, so an empty string that is present passes even
    // where the argument is required.
    if (std::memchr(s, 0, len)) {
        slb::FailArg(idx, "text without NUL bytes expected");
        return false;
    }
    if (!IsValidUtf8(s, len)) {
        slb::FailArg(idx, "UTF-8 text expected");
        return false;
    }
    out.assign(s, len);
    return true;
}

// TextArg's checks come first, so malformed bytes end in an argument error before
// wxString::FromUTF8 sees them; that conversion would answer them with an empty string. On false
// the error is pending and the caller returns -1.
bool WxTextArg(lua_State* L, int idx, bool absentIsEmpty, wxString& out)
{
    std::string bytes;
    if (!TextArg(L, idx, absentIsEmpty, bytes)) return false;
    out = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}

// A Lua number as a counter: unsigned 64-bit, negative values wrapping modulo 2^64.
uint64_t ToCounter(lua_Number n)
{
    // NaN and the infinities count as 0, since converting them to an integer is undefined in C++.
    if (!std::isfinite(n)) return 0;
    // The literal rounds to 2^64 as a double, the first value outside the range, so anything from
    // there up saturates at UINT64_MAX. Fractions are cut off: 1.9 gives 1.
    if (n >= 0) return n >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(n);
    // Wrapping stops at the int64_t range: -2^63 and anything lower all give 9223372036854775808,
    // because the cast below would be undefined for smaller values.
    if (n <= -9223372036854775808.0) return uint64_t(INT64_MIN);
    // The step through int64_t is needed because a double of -1 or less cannot be converted
    // directly to an unsigned type. For example, -1 becomes 18446744073709551615, which in
    // unsigned 64-bit addition subtracts one.
    return uint64_t(int64_t(n));
}

using Counters = std::vector<std::pair<std::string, uint64_t>>;

// Runs under slb::Protect because creating the table and pushing strings can raise a memory error.
// It creates no C++ object with a destructor, so a raise skips no cleanup; the vector stays with
// the caller.
void PushCounters(lua_State* L, void* ctx)
{
    const Counters& counters = *static_cast<const Counters*>(ctx);
    lua_createtable(L, 0, int(counters.size()));
    for (const auto& c : counters) {
        lua_pushlstring(L, c.first.data(), c.first.size());
        // A double holds integers exactly up to 2^53. Larger counters may be rounded:
        // 9007199254740993 reaches the script as 9007199254740992.
        lua_pushnumber(L, lua_Number(c.second));
        lua_rawset(L, -3);
    }
}

// The text of a key or value of a seeding table: strings as they are, numbers as Lua writes
// them; false for other types.
bool SeedText(lua_State* L, int idx, std::string& out)
{
    // The type is tested first because lua_tolstring changes a number in place, and doing that to
    // a key would confuse the lua_next loop in Seed.
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        out.assign(s, len);
        return true;
    }
    if (lua_type(L, idx) == LUA_TNUMBER) {
        // Formatting into a local buffer leaves the Lua value a number. An id of 501 gives the
        // text "501".
        char buf[64];
        const int n = snprintf(buf, sizeof buf, LUA_NUMBER_FMT, double(lua_tonumber(L, idx)));
        out.assign(buf, n > 0 ? size_t(n) : 0);
        return true;
    }
    return false;
}

// Seeds a cache from the table at argument 2 (inside the guard). Nothing is added when an id
// or a name is not UTF-8 text without NUL bytes.
int Seed(lua_State* L, CHostCredCache& cache)
{
    if (!lua_checkstack(L, 3)) return slb::Fail("stack overflow");
    // Pairs are gathered here and reach the cache in one call after the loop, so an error halfway
    // through the table leaves the cache as it was.
    std::vector<std::pair<wxString, wxString>> entries;
    std::string key, value;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        const bool usable = SeedText(L, -2, key) && SeedText(L, -1, value);
        // The value goes and the key stays, since lua_next needs the key to find the next pair.
        // Both texts have already been copied out.
        lua_pop(L, 1);
        // A pair whose key or value is neither string nor number, such as a boolean, is passed
        // over without an error, unlike bad text, which fails the whole call.
        if (!usable) continue;
        if (std::memchr(key.data(), 0, key.size()) || std::memchr(value.data(), 0, value.size())) {
            // Leaving the loop early means the key is still on the stack and has to be removed by
            // hand.
            lua_pop(L, 1);
            return slb::FailArg(2, "ids and names without NUL bytes expected");
        }
        if (!IsValidUtf8(key.data(), key.size()) || !IsValidUtf8(value.data(), value.size())) {
            lua_pop(L, 1);
            return slb::FailArg(2, "UTF-8 ids and names expected");
        }
        // The loop goes on instead of stopping, so pairs beyond the limit are still checked and a
        // bad one among them still refuses the whole table.
        if (entries.size() >= CHostCredCache::kMaxSeeded) continue;  // more than any cache takes
        entries.emplace_back(wxString::FromUTF8(key.data(), key.size()),
                             wxString::FromUTF8(value.data(), value.size()));
    }
    cache.AddSeeded(entries);
    return 0;
}

// Shared body of the user and group look-ups, run inside the guard. The object name is required,
// while an absent id is looked up as empty text. An unknown id returns no value and no error; -1
// means that an error is pending.
int Lookup(lua_State* L, bool user)
{
    wxString object, id, name;
    if (!WxTextArg(L, 2, false, object) || !WxTextArg(L, 3, true, id)) return -1;
    CDom* dom = DomSelf(L);
    const bool found = user ? dom->LookupUserId(object, id, name) : dom->LookupGroupId(object, id, name);
    if (!found) return 0;
    return slb::PushText(L, name) ? 1 : -1;
}

} // namespace

// ---- statistics --------------------------------------------------------------

int DomStatAddLua(lua_State* L)
{
    // Steps that can raise a Lua error run out here, before any C++ object exists, because a raise
    // may jump over destructors. The same split is used in the functions below.
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name;
        if (!TextArg(L, 2, false, name)) return -1;
        // lua_isnumber also accepts numeric strings, so "5" adds 5. A missing or non-numeric third
        // argument adds 1 instead of failing.
        const uint64_t delta = lua_isnumber(L, 3) ? ToCounter(lua_tonumber(L, 3)) : 1;
        lua_pushboolean(L, DomSelf(L)->StatAdd(name, delta));
        return 1;
    });
}

// Unlike StatAdd, the value is required: luaL_checknumber raises when it is missing or not
// numeric. It goes through ToCounter too, so setting -1 stores 18446744073709551615.
int DomStatSetLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    luaL_checknumber(L, 3);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name;
        if (!TextArg(L, 2, false, name)) return -1;
        lua_pushboolean(L, DomSelf(L)->StatSet(name, ToCounter(lua_tonumber(L, 3))));
        return 1;
    });
}

int DomStatGetLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name;
        if (!TextArg(L, 2, false, name)) return -1;
        uint64_t value = 0;
        // A missing counter gives nil, which lets a script tell it from a counter whose value is
        // 0.
        if (DomSelf(L)->StatGet(name, value))
            lua_pushnumber(L, lua_Number(value));
        else
            lua_pushnil(L);
        return 1;
    });
}

int DomStatClearLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name;
        if (!TextArg(L, 2, false, name)) return -1;
        lua_pushboolean(L, DomSelf(L)->StatClear(name));
        return 1;
    });
}

// The counters are copied under the statistics lock; the table is built after it is released.
int DomStatGetAllLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        Counters counters;
        {
            // The inner block frees this map before any Lua table is built. Names are turned into
            // UTF-8 here as well, which leaves PushCounters with nothing but Lua calls.
            MapStringToUint64 all;
            DomSelf(L)->StatGetAll(all);
            counters.reserve(all.size());
            for (MapStringToUint64::const_iterator it = all.begin(); it != all.end(); ++it) {
                const wxScopedCharBuffer name = it->first.utf8_str();
                counters.emplace_back(std::string(name.data(), name.length()), it->second);
            }
        }
        return slb::Protect(L, PushCounters, &counters) ? 1 : -1;
    });
}

// ---- plug-in folders ------------------------------------------------------------

int DomGetPluginWorkdirLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name;
        // No NumberArgToText comes before this, so a numeric folder name is refused with "string
        // expected".
        if (!TextArg(L, 2, false, name)) return -1;
        if (!CDom::IsPlainPathName(name)) return slb::FailArg(2, "plain folder name expected (no separator, \".\" or \"..\")");
        std::string work;
        // An unset and an empty work folder are treated alike, and the script gets a message
        // naming the setting to fill in.
        if (!DomSelf(L)->Get("app.path.work", work) || work.empty())
            return slb::Fail("GetPluginWorkdir: the work folder \"app.path.work\" is not set");
        return slb::PushString(L, DomSelf(L)->GetPluginWorkdir(name)) ? 1 : -1;
    });
}

// Folder and file are checked separately, each as a single path component, and the argument index
// in the error tells the script which one was refused.
int DomGetPluginFileLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string name, file;
        if (!TextArg(L, 2, false, name) || !TextArg(L, 3, false, file)) return -1;
        if (!CDom::IsPlainPathName(name)) return slb::FailArg(2, "plain folder name expected (no separator, \".\" or \"..\")");
        if (!CDom::IsPlainPathName(file)) return slb::FailArg(3, "plain file name expected (no separator, \".\" or \"..\")");
        std::string work;
        if (!DomSelf(L)->Get("app.path.work", work) || work.empty())
            return slb::Fail("GetPluginFile: the work folder \"app.path.work\" is not set");
        return slb::PushString(L, DomSelf(L)->GetPluginFile(name, file)) ? 1 : -1;
    });
}

// ---- account names --------------------------------------------------------------

int DomLookupUserIdLua(lua_State* L)
{
    CheckDom(L);
    // The id may be given as a number or as text. The object name in argument 2 gets no such
    // conversion and has to be a string.
    NumberArgToText(L, 3);
    return slb::Guard(L, [](lua_State* L) -> int { return Lookup(L, true); });
}

int DomLookupGroupIdLua(lua_State* L)
{
    CheckDom(L);
    NumberArgToText(L, 3);
    return slb::Guard(L, [](lua_State* L) -> int { return Lookup(L, false); });
}

int DomLookupUserCacheAddLua(lua_State* L)
{
    CheckDom(L);
    // No guard is needed here: AddFromLua checks the table argument and sets up its own.
    return DomSelf(L)->Body()->UserCache().AddFromLua(L);
}

int DomLookupGroupCacheAddLua(lua_State* L)
{
    CheckDom(L);
    return DomSelf(L)->Body()->GroupCache().AddFromLua(L);
}

int CHostCredCache::AddFromLua(lua_State* L)
{
    if (lua_type(L, 2) != LUA_TTABLE) return luaL_argerror(L, 2, "table expected");
    // The guard takes no capture: the cache crosses as argument 3.
    lua_settop(L, 2);
    // After lua_settop the stack holds exactly two values, which puts the pointer at index 3.
    // Without that trim, an extra script argument would sit there and be taken for the cache.
    lua_pushlightuserdata(L, this);
    return slb::Guard(L, [](lua_State* L) -> int {
        return Seed(L, *static_cast<CHostCredCache*>(lua_touserdata(L, 3)));
    });
}

int DomFileGetSecurityInfoLua(lua_State* L)
{
    CheckDom(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        wxString path;
        if (!WxTextArg(L, 2, false, path)) return -1;
        wxString ownerId, ownerName, groupId, groupName, descriptor, spare;
        if (!DomSelf(L)->FileGetSecurityInfo(path, ownerId, ownerName, groupId, groupName, descriptor, spare))
            return 0;
        // The order of this array is the order in which scripts receive the six values, so
        // changing it breaks their assignments.
        const wxString* results[] = {&ownerId, &ownerName, &groupId, &groupName, &descriptor, &spare};
        for (const wxString* r : results)
            if (!slb::PushText(L, *r)) return -1;
        return 6;
    });
}

// ---- registration ----------------------------------------------------------------

void RegisterDomAccountsMembers(slb::Class<CDom>& c)
{
    // Script names and function names differ in places: "LookupUserCacheSet" and
    // "LookupGroupCacheSet" run the two CacheAdd functions.
    c.CFunction("FileGetSecurityInfo", &DomFileGetSecurityInfoLua)
        .CFunction("GetPluginFile", &DomGetPluginFileLua)
        .CFunction("GetPluginWorkdir", &DomGetPluginWorkdirLua)
        .CFunction("LookupGroupCacheSet", &DomLookupGroupCacheAddLua)
        .CFunction("LookupGroupId", &DomLookupGroupIdLua)
        .CFunction("LookupUserCacheSet", &DomLookupUserCacheAddLua)
        .CFunction("LookupUserId", &DomLookupUserIdLua)
        .CFunction("StatAdd", &DomStatAddLua)
        .CFunction("StatClear", &DomStatClearLua)
        .CFunction("StatGet", &DomStatGetLua)
        .CFunction("StatGetAll", &DomStatGetAllLua)
        .CFunction("StatSet", &DomStatSetLua);
}

} // namespace VykCore
