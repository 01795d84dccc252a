// Regular expressions for scripts: "SLB.wx.RegEx" over the framework's wxRegEx (POSIX extended
// syntax by default, basic with "BASIC").
//
// A pattern that does not compile makes an object whose "IsValid" is false and that matches
// nothing; the framework's complaint is not logged.
#include "lua/WxRegExLua.h"
#include "slb/Slb.h"
#include <wx/log.h>
#include <wx/regex.h>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const int kCompileFlags = wxRE_EXTENDED | wxRE_BASIC | wxRE_ICASE | wxRE_NOSUB | wxRE_NEWLINE;
const int kMatchFlags = wxRE_NOTBOL | wxRE_NOTEOL;

// A compiled pattern (or none, when the text is not a usable pattern).
class CLuaRegEx : public wxRegEx {
public:
    CLuaRegEx(const char* pattern, size_t size, int flags)
    {
        wxString text;
        if (!pattern) return;
        text = wxString::FromUTF8(pattern, size);
        if (text.empty() && size != 0) return; // not UTF-8
        wxLogNull quiet;
        Compile(text, flags & kCompileFlags);
    }
};

int RegExNew(lua_State* L)
{
    lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t size = 0;
        const char* pattern = lua_type(S, 1) == LUA_TSTRING ? lua_tolstring(S, 1, &size) : nullptr;
        const int flags = int(slb::NumberToInt<int64_t>(lua_tonumber(S, 2)) & kCompileFlags);
        return slb::PushNew<CLuaRegEx>(S, pattern, size, flags) ? 1 : -1;
    });
}

bool RegExMatches(const CLuaRegEx& re, lua_State* S)
{
    if (!re.IsValid() || lua_type(S, 2) != LUA_TSTRING) return false;
    size_t size = 0;
    const char* bytes = lua_tolstring(S, 2, &size);
    const wxString text = wxString::FromUTF8(bytes, size);
    if (text.empty() && size != 0) return false; // not UTF-8
    const int flags = int(slb::NumberToInt<int64_t>(lua_tonumber(S, 3)) & kMatchFlags);
    return re.Matches(text, flags);
}

} // namespace

void DefineRegExClass(lua_State* L)
{
    slb::Class<CLuaRegEx> c(L, "SLB.wx.RegEx", DefineRegExClass);
    if (!c.IsNew()) return;
    c.CallOperator(RegExNew)
        .Method("IsValid", [](const CLuaRegEx& re) { return re.IsValid(); })
        .Method("Matches", [](const CLuaRegEx& re, lua_State* S) { return RegExMatches(re, S); })
        .ConstantTable("RegEx", {{"EXTENDED", wxRE_EXTENDED}, {"BASIC", wxRE_BASIC}, {"ICASE", wxRE_ICASE},
                                 {"NOSUB", wxRE_NOSUB}, {"NEWLINE", wxRE_NEWLINE}, {"DEFAULT", wxRE_DEFAULT},
                                 {"NOTBOL", wxRE_NOTBOL}, {"NOTEOL", wxRE_NOTEOL}});
}

} // namespace VykCore
