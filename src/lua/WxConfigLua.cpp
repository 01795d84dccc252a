// Configuration files for scripts: "SLB.wx.ConfigBase" and "SLB.wx.FileConfig".
#include "lua/WxConfigLua.h"
#include "common/GlobalConfig.h"
#include "slb/Slb.h"
#include <wx/confbase.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <cmath>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// A file configuration of a script's own. Without an application name there is no default file
// name to fall back on: a file the caller did not name is then not used.
class CLuaFileConfig : public wxFileConfig {
public:
    // The style passes through Usable before the base constructor sees it, because wxFileConfig
    // opens and reads its files while it is being constructed. Clearing a flag afterwards would
    // come too late.
    CLuaFileConfig(const wxString& app, const wxString& vendor, const wxString& local, const wxString& global, long style)
        : wxFileConfig(app, vendor, local, global, Usable(app, local, global, style))
    {
    }

private:
    // Static because it runs while the base class is still being initialized, when no object
    // exists yet. It works from the arguments alone.
    static long Usable(const wxString& app, const wxString& local, const wxString& global, long style)
    {
        // Keeps just the five flags that scripts get as USE_ constants; any other bit in the
        // number a script passes is dropped.
        style &= wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE | wxCONFIG_USE_RELATIVE_PATH |
                 wxCONFIG_USE_NO_ESCAPE_CHARACTERS | wxCONFIG_USE_SUBDIR;
        // Each file is judged on its own. With no application name, a local name of "a.ini" and an
        // empty global name, the local flag stays and the global one is cleared. With an
        // application name both flags stay as the caller set them.
        if (app.empty() && local.empty()) style &= ~long(wxCONFIG_USE_LOCAL_FILE);
        if (app.empty() && global.empty()) style &= ~long(wxCONFIG_USE_GLOBAL_FILE);
        return style;
    }
};

int FileConfigNew(lua_State* L)
{
    // Removing it moves the arguments to 1 to 5: application, vendor, local file, global file,
    // style. The indexes below count on this.
    lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        const wxString app = LuaToWxString(S, 1), vendor = LuaToWxString(S, 2);
        const wxString local = LuaToWxString(S, 3), global = LuaToWxString(S, 4);
        // lua_tonumber gives 0 for a missing style, so no flag is set unless the script asks for
        // it.
        const long style = long(slb::NumberToInt<int64_t>(lua_tonumber(S, 5)));
        // Mutes the framework's log messages until the lambda returns, so a file that cannot be
        // read raises no message during construction.
        wxLogNull quiet;
        return slb::PushNew<CLuaFileConfig>(S, app, vendor, local, global, style) ? 1 : -1;
    });
}

int ConfigGet(lua_State* L)
{
    // The flag's index depends on the call form: in "Get(true)" it is argument 1, while in
    // "config:Get(true)" the receiver takes that place and the flag is argument 2. A missing flag
    // counts as false.
    return slb::Guard(L, [](lua_State* S) -> int {
        // (also reachable with method syntax)
        const int idx = lua_type(S, 1) == LUA_TTABLE || lua_type(S, 1) == LUA_TUSERDATA ? 2 : 1;
        wxConfigBase* config = GetGlobalConfig(lua_toboolean(S, idx) != 0);
        return slb::PushPointer(S, config) ? 1 : -1;
    });
}

// A text argument: its UTF-8 text when it is a non-empty string, else empty.
wxString TextArg(lua_State* L, int idx)
{
    // The type is tested strictly because Lua would otherwise convert a number to text in place on
    // the stack. A key given as 12 is therefore treated as no key at all.
    if (lua_type(L, idx) != LUA_TSTRING || lua_rawlen(L, idx) == 0) return wxString();
    return LuaToWxString(L, idx);
}

// Null stands for both a wrong object and a constant one, and the two enumeration functions turn
// it into the same error. The reads below don't use this helper, as they accept constant objects
// too.
wxConfigBase* SelfConfig(lua_State* L)
{
    bool isConst = false;
    wxConfigBase* c = slb::Get<wxConfigBase>(L, 1, &isConst);
    return c && !isConst ? c : nullptr;
}

// The enumeration step: upvalue 1 the index (nil before the first), 2 the kind (0 entries,
// 1 groups).
int EnumStep(lua_State* L)
{
    // Runs as the step of a generic "for": Lua passes the configuration as argument 1 and the last
    // name as argument 2, which is ignored because the position lives in the upvalue. With entries
    // "a" and "b" the first call finds a nil upvalue and gives "a", the second gives "b", and the
    // third gives nil, which ends the loop.
    return slb::Guard(L, [](lua_State* S) -> int {
        wxConfigBase* c = SelfConfig(S);
        if (!c) return slb::Fail("Invalid object for this method");
        const bool groups = lua_tointeger(S, lua_upvalueindex(2)) != 0;
        const bool first = lua_isnil(S, lua_upvalueindex(1));
        // The position is an index into the group at the current path, so a script that calls
        // SetPath or renames entries inside the loop can skip or repeat names.
        long index = first ? 0 : long(lua_tointeger(S, lua_upvalueindex(1)));
        wxString name;
        bool found;
        if (groups) found = first ? c->GetFirstGroup(name, index) : c->GetNextGroup(name, index);
        else found = first ? c->GetFirstEntry(name, index) : c->GetNextEntry(name, index);
        // The index is stored even when nothing was found. The upvalue is then no longer nil, so a
        // finished step that is called again does not start over.
        lua_pushinteger(S, index);
        lua_replace(S, lua_upvalueindex(1));
        if (!found) {
            lua_pushnil(S);
            return 1;
        }
        return slb::PushText(S, name) ? 1 : -1;
    });
}

template <int kGroups>
int EnumLua(lua_State* L)
{
    // luaL_error leaves by a long jump, so it is called here before any C++ object with a
    // destructor exists.
    if (!SelfConfig(L)) return luaL_error(L, "Invalid object for this method");
    // A new closure is made for each enumeration, so nested loops over the same configuration keep
    // separate positions. The configuration is returned as the loop's state value, which hands it
    // back to EnumStep on each step.
    lua_pushnil(L);
    lua_pushinteger(L, kGroups);
    lua_pushcclosure(L, EnumStep, 2);
    lua_pushvalue(L, 1);
    return 2;
}

// The reads: kind 0 text, 1 boolean, 2 32-bit integer, 3 number.
template <int kKind>
int ReadLua(lua_State* L)
{
    // A stored value wins, then a default of the matching Lua type, then nil. An empty key skips
    // the lookup and goes straight to the default.
    return slb::Guard(L, [](lua_State* S) -> int {
        void* object = nullptr;
        slb::ObjectHeader* h = slb::SelfAt(S, 1, slb::InfoOf<wxConfigBase>(), &object, nullptr);
        if (!object) return slb::FailFormat("Expected non-null object(%s) as first argument to method call", "SLB.wx.ConfigBase");
        slb::PinScope pin(h);
        const wxConfigBase* c = static_cast<const wxConfigBase*>(object);
        const wxString key = TextArg(S, 2);
        const int defType = lua_type(S, 3);
        wxLogNull quiet;
        switch (kKind) {
        case 0: {
            wxString value;
            if (!key.empty() && c->Read(key, &value)) return slb::PushText(S, value) ? 1 : -1;
            // Just a real string serves as the default here: Read("k", 5) with no stored "k" gives
            // nil.
            if (defType == LUA_TSTRING) return slb::PushText(S, TextArg(S, 3)) ? 1 : -1;
            break;
        }
        case 1: {
            bool value = false;
            // The default is chosen by its type and not by its truth, so a default of false is
            // returned as false and not as nil.
            if (!key.empty() && c->Read(key, &value)) lua_pushboolean(S, value);
            else if (defType == LUA_TBOOLEAN) lua_pushboolean(S, lua_toboolean(S, 3));
            else lua_pushnil(S);
            return 1;
        }
        case 2: {
            long value = 0;
            // Narrowed to 32 bits: where long has 64 bits, a stored 4294967301 comes out as 5.
            if (!key.empty() && c->Read(key, &value)) lua_pushinteger(S, int32_t(value));
            else if (defType == LUA_TNUMBER) lua_pushinteger(S, int32_t(slb::NumberToInt<int64_t>(lua_tonumber(S, 3))));
            else lua_pushnil(S);
            return 1;
        }
        default: {
            double value = 0;
            if (!key.empty() && c->Read(key, &value)) lua_pushnumber(S, value);
            else if (defType == LUA_TNUMBER) lua_pushnumber(S, lua_Number(slb::NumberToInt<int64_t>(lua_tonumber(S, 3))));
            else lua_pushnil(S);
            return 1;
        }
        }
        // Reached just by the text read, when there is neither a stored value nor a string
        // default; the other kinds return inside the switch.
        lua_pushnil(S);
        return 1;
    });
}

// A trailing slash is refused as well, since it leaves no name after the last separator: "a/b"
// passes, "a/" and "" do not.
bool NonEmpty(const wxString& a) { return !a.empty() && a.Last() != '/'; }

} // namespace

void DefineConfigBaseClass(lua_State* L)
{
    slb::Class<wxConfigBase> c(L, "SLB.wx.ConfigBase", DefineConfigBaseClass);
    if (!c.IsNew()) return;
    c.CFunction("EnumEntries", EnumLua<0>)
        .CFunction("EnumGroups", EnumLua<1>)
        .Method("Flush", [](wxConfigBase& k, bool currentOnly) { wxLogNull q; return k.Flush(currentOnly); })
        .CFunction("Get", ConfigGet)
        .Method("GetAppName", [](const wxConfigBase& k) { return k.GetAppName(); })
        .Method("GetVendorName", [](const wxConfigBase& k) { return k.GetVendorName(); })
        .Method("GetNumberOfEntries", [](const wxConfigBase& k, bool recursive) { return double(k.GetNumberOfEntries(recursive)); })
        .Method("GetNumberOfGroups", [](const wxConfigBase& k, bool recursive) { return double(k.GetNumberOfGroups(recursive)); })
        .Method("GetPath", [](const wxConfigBase& k) { return k.GetPath(); })
        .Method("HasEntry", [](const wxConfigBase& k, const wxString& n) { return NonEmpty(n) && k.HasEntry(n); })
        .Method("HasGroup", [](const wxConfigBase& k, const wxString& n) { return NonEmpty(n) && k.HasGroup(n); })
        .Method("IsExpandingEnvVars", [](const wxConfigBase& k) { return k.IsExpandingEnvVars(); })
        .Method("IsRecordingDefaults", [](const wxConfigBase& k) { return k.IsRecordingDefaults(); })
        .CFunction("Read", ReadLua<0>)
        .CFunction("ReadBool", ReadLua<1>)
        .CFunction("ReadInt", ReadLua<2>)
        .CFunction("ReadNumber", ReadLua<3>)
        .Method("RenameEntry", [](wxConfigBase& k, const wxString& a, const wxString& b) {
            // The framework renames within the current group and expects plain names, so a path
            // such as "g/old" gives false without reaching it. To rename an entry elsewhere, a
            // script calls SetPath first.
            return NonEmpty(a) && NonEmpty(b) && a.Find('/') == wxNOT_FOUND && b.Find('/') == wxNOT_FOUND && k.RenameEntry(a, b);
        })
        .Method("RenameGroup", [](wxConfigBase& k, const wxString& a, const wxString& b) {
            return NonEmpty(a) && NonEmpty(b) && a.Find('/') == wxNOT_FOUND && b.Find('/') == wxNOT_FOUND && k.RenameGroup(a, b);
        })
        .Method("SetExpandEnvVars", [](wxConfigBase& k, bool on) { k.SetExpandEnvVars(on); })
        .Method("SetRecordDefaults", [](wxConfigBase& k, bool on) { k.SetRecordDefaults(on); })
        .Method("SetPath", [](wxConfigBase& k, const wxString& path) { k.SetPath(path); })
        .Method("Write", [](wxConfigBase& k, const wxString& key, const wxString& value) { return NonEmpty(key) && k.Write(key, value); })
        .Constant("USE_LOCAL_FILE", wxCONFIG_USE_LOCAL_FILE)
        .Constant("USE_GLOBAL_FILE", wxCONFIG_USE_GLOBAL_FILE)
        .Constant("USE_RELATIVE_PATH", wxCONFIG_USE_RELATIVE_PATH)
        .Constant("USE_NO_ESCAPE_CHARACTERS", wxCONFIG_USE_NO_ESCAPE_CHARACTERS)
        .Constant("USE_SUBDIR", wxCONFIG_USE_SUBDIR);
}

void DefineFileConfigClass(lua_State* L)
{
    slb::Class<CLuaFileConfig> c(L, "SLB.wx.FileConfig", DefineFileConfigClass);
    if (!c.IsNew()) return;
    // SetUmask is a member of wxFileConfig and not of wxConfigBase, so it is added at this level.
    // The mask keeps the nine permission bits: octal 01022 becomes 022.
    c.Base<wxConfigBase>(DefineConfigBaseClass)
        .CallOperator(FileConfigNew)
        .Method("SetUmask", [](CLuaFileConfig& k, int mode) { k.SetUmask(mode & 0777); });
}

} // namespace VykCore
