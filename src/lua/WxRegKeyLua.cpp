// Registry keys for scripts: "SLB.wx.RegKey".
#include "lua/WxRegKeyLua.h"
#include "msw/RegKey.h"
#include "slb/Slb.h"
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// The value name of a query; raises (outer frame, nothing alive) for a missing object or name.
int CheckQuery(lua_State* L)
{
    bool isConst = false;
    // The constness flag matters as much as the type: a key that reached the script as a constant
    // object is refused here, even for a read.
    if (!slb::Get<wxRegKey>(L, 1, &isConst) || isConst) return luaL_error(L, "Invalid object for this method, wxRegKey expected");
    if (lua_gettop(L) < 2 || (lua_type(L, 2) != LUA_TSTRING && lua_type(L, 2) != LUA_TNUMBER))
        return luaL_argerror(L, 2, "String query name expected");
    // The conversion changes the stack slot itself, so 42 is the string "42" from here on and the
    // guarded body's lua_tolstring only reads it.
    lua_tostring(L, 2); // a number becomes its text here, where raising is allowed
    return 0;
}

// Returns the value's text, or nil when the key cannot deliver it; an empty text is still a
// string, so scripts can tell the two apart.
int QueryValueLua(lua_State* L)
{
    // This has to come before the guarded body: a Lua error may jump out of the frame without
    // running destructors, and the body holds std::string objects.
    CheckQuery(L);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t size = 0;
        const char* name = lua_tolstring(S, 2, &size);
        std::string value;
        // The lambda captures nothing, so it looks the object up again from the stack instead of
        // receiving the checked pointer.
        const wxRegKey* key = slb::Get<wxRegKey>(S, 1);
        if (!key) return slb::Fail("Invalid object for this method, wxRegKey expected");
        // Built with its length, the name keeps any zero bytes a Lua string may contain.
        if (!key->QueryValue(std::string(name, size), value)) {
            lua_pushnil(S);
            return 1;
        }
        return slb::PushString(S, value) ? 1 : -1;
    });
}

// The numeric twin of QueryValueLua, with the same argument checks.
int QueryValueIntLua(lua_State* L)
{
    CheckQuery(L);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t size = 0;
        const char* name = lua_tolstring(S, 2, &size);
        long value = 0;
        const wxRegKey* key = slb::Get<wxRegKey>(S, 1);
        if (!key) return slb::Fail("Invalid object for this method, wxRegKey expected");
        // Passing a pointer to long picks the numeric overload. A stored 0 returns 0, and only a
        // failed read gives nil.
        if (key->QueryValue(std::string(name, size), &value)) lua_pushinteger(S, value);
        else lua_pushnil(S);
        return 1;
    });
}

} // namespace

void DefineRegKeyClass(lua_State* L)
{
    slb::Class<wxRegKey> c(L, "SLB.wx.RegKey", DefineRegKeyClass);
    // On a repeated call the methods are already registered, so nothing is added.
    if (!c.IsNew()) return;
    // "Open" writes only for mode 1; any other number, such as 0 or 2, opens for reading. The two
    // queries are raw C functions because they return either a value or nil.
    c.Constructor<std::string>()
        .Method("Close", &wxRegKey::Close)
        .Method("Create", [](wxRegKey& k, bool okIfExists) { return k.Create(okIfExists); })
        .Method("DeleteKey", [](wxRegKey& k, const std::string& sub) { return k.DeleteKey(sub); })
        .Method("DeleteSelf", &wxRegKey::DeleteSelf)
        .Method("DeleteValue", [](wxRegKey& k, const std::string& name) { return k.DeleteValue(name); })
        .Method("Exists", &wxRegKey::Exists)
        .Method("GetName", [](const wxRegKey& k, bool shortPrefix) { return k.GetName(shortPrefix); })
        .Method("HasSubKey", [](const wxRegKey& k, const std::string& name) { return k.HasSubKey(name); })
        .Method("HasValue", [](const wxRegKey& k, const std::string& name) { return k.HasValue(name); })
        .Method("HasValues", &wxRegKey::HasValues)
        .Method("IsOpened", &wxRegKey::IsOpened)
        .Method("Open", [](wxRegKey& k, int mode) { return k.Open(mode == 1 ? wxRegKey::Write : wxRegKey::Read); })
        .Method("Rename", [](wxRegKey& k, const std::string& name) { return k.Rename(name); })
        .Method("RenameValue", [](wxRegKey& k, const std::string& from, const std::string& to) { return k.RenameValue(from, to); })
        .Method("SetName", [](wxRegKey& k, const std::string& name) { k.SetName(name); })
        .Method("SetValueInt", [](wxRegKey& k, const std::string& name, int value) { return k.SetValue(name, long(value)); })
        .Method("SetValue", [](wxRegKey& k, const std::string& name, const std::string& value) { return k.SetValue(name, value); })
        .CFunction("QueryValue", QueryValueLua)
        .CFunction("QueryValueInt", QueryValueIntLua)
        .Method("IsEmpty", &wxRegKey::IsEmpty);
}

} // namespace VykCore
