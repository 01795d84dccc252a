// The text functions of SLB. Each checks its arguments in the outer frame (Lua may raise
// there: nothing with a destructor is alive), does the C++ work inside the kit's guard and
// pushes its results with the kit's protected pushes.
#include "lua/TextLua.h"
#include <string>
#include "common/GuidUtil.h"
#include "common/StringUtil.h"
#include "common/Utf8Text.h"
#include "lua/NumberArgs.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

const char kNotUtf8[] = "invalid UTF-8 text";

// Pushes nil and the message: the failure results of these functions.
int PushFailure(lua_State* L, const char* message)
{
    lua_pushnil(L);
    if (!slb::PushCString(L, message)) return -1;
    return 2;
}

int PushResult(lua_State* L, const std::string& bytes)
{
    return slb::PushString(L, bytes) ? 1 : -1;
}

int PushResult(lua_State* L, const wxString& text)
{
    return slb::PushText(L, text) ? 1 : -1;
}

// Argument 1 read as UTF-8 text; false when its bytes are not UTF-8.
bool TextArg(lua_State* L, wxString& text)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    return DecodeUtf8(s, len, text);
}

// Runs a text-to-text function over argument 1.
template <wxString (*Fn)(const wxString&)>
int MapText(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        wxString text;
        if (!TextArg(L, text)) return PushFailure(L, kNotUtf8);
        return PushResult(L, Fn(text));
    });
}

// Changes the case of argument 1: only the ASCII letters, or (full) every character.
template <bool Upper>
int ChangeCase(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        if (lua_toboolean(L, 2)) {
            wxString text;
            if (!TextArg(L, text)) return PushFailure(L, kNotUtf8);
            return PushResult(L, Upper ? UpperCase(text) : LowerCase(text));
        }
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        std::string bytes(s, len);
        for (char& c : bytes) {
            if (Upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = char(Upper ? c - 32 : c + 32);
        }
        return PushResult(L, bytes);
    });
}

} // namespace

int ErrnoToStringLua(lua_State* L)
{
    luaL_checknumber(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        int code = 0;
        if (!NumberToIntChecked(lua_tonumber(L, 1), &code)) return slb::FailArg(1, "error number out of range");
        return PushResult(L, ErrnoToString(code));
    });
}

int FromBase64Lua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        bool ok = false;
        const std::string bytes = FromBase64(s, len, &ok);
        if (!ok) return PushFailure(L, "invalid Base64 text");
        return PushResult(L, bytes);
    });
}

int FromHexLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        wxString text;
        bool ok = TextArg(L, text);
        const std::string bytes = ok ? fromHexString(text, &ok) : std::string();
        if (!ok) return PushFailure(L, "invalid hex text");
        return PushResult(L, bytes);
    });
}

int NewGUIDLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) {
        _GUID guid;
        New(&guid);
        return PushResult(L, toString(&guid));
    });
}

int ReplaceBarsLua(lua_State* L) { return MapText<ReplaceBars>(L); }

int XMLSanitizeLua(lua_State* L) { return MapText<XMLSanitize>(L); }

int ToBase64Lua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        return PushResult(L, toBase64StringASCII(std::string(s, len), lua_toboolean(L, 2) != 0));
    });
}

int ToHexLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        return PushResult(L, toHexString(std::string(s, len), lua_toboolean(L, 2) != 0));
    });
}

int ToLowerLua(lua_State* L) { return ChangeCase<false>(L); }

int ToUpperLua(lua_State* L) { return ChangeCase<true>(L); }

} // namespace VykCore
