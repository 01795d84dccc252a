#include "common/LuaString.h"
#include "common/Utf8.h"
extern "C" {
#include <lua.h>
}

namespace VykCore {

bool LuaToWxStringChecked(lua_State* L, int idx, wxString& text)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    return s && DecodeUtf8(s, len, text);
}

wxString LuaToWxString(lua_State* L, int idx)
{
    wxString text;
    LuaToWxStringChecked(L, idx, text);
    return text;
}

wxString LuaArgToWxString(lua_State* L, int idx)
{
    return LuaToWxString(L, idx);
}

void LuaPushWxString(lua_State* L, wxString text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    lua_pushlstring(L, utf8.data(), utf8.length());
}

} // namespace VykCore
