/*
 * Moves text between the Lua stack and wxString as UTF-8 with explicit lengths, and offers one
 * push that turns a Lua error into a false return.
 */
#include "common/LuaString.h"
#include "common/Utf8.h"
extern "C" {
#include <lua.h>
}

namespace VykCore {

bool LuaToWxStringChecked(lua_State* L, int idx, wxString& text)
{
    size_t len = 0;
    // A number at idx is turned into a string in place on the stack, so idx must not be the key of
    // a running lua_next traversal.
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

namespace {

struct PushJob {
    const char* data;
    size_t size;
};

int PushStep(lua_State* L)
{
    const PushJob* job = static_cast<const PushJob*>(lua_touserdata(L, 1));
    lua_pushlstring(L, job->data, job->size);
    return 1;
}

} // namespace

bool LuaPushBytesProtected(lua_State* L, const char* data, size_t size)
{
    PushJob job{data, size};
    if (!lua_checkstack(L, 3)) return false;
    lua_pushcfunction(L, PushStep);
    lua_pushlightuserdata(L, &job);
    // PushStep reads job from this frame, which outlives the call; on failure the error object is
    // popped.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

} // namespace VykCore
