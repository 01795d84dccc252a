// Lua table "SLB.crypt": hashed passwords and digests.
#include "lua/CryptLua.h"
#include "common/crypto/CryptHash.h"
#include "slb/LuaString.h"
#include "common/StringUtil.h"
#include "http/openssl/OpenSSLSupport.h"
#include "slb/Slb.h"

#include <openssl/evp.h>
#include <wx/mstream.h>

#include <cstring>
#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Protected: false with the error pending when the string cannot be made.
bool PushLowerHex(lua_State* L, const wxMemoryBuffer& digest)
{
    return slb::PushText(L, toHexString(digest, true).Lower());
}

// "GetVyHashedPassword"(text) -> algorithm, iterations, salt, hash | nothing
int GetVyHashedPasswordLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) {
        wxString algorithm, salt, hash;
        int iterations = 0;
        if (!GetVyHashedPassword(LuaToWxString(S, 1), algorithm, iterations, salt, hash)) return 0;
        if (!slb::PushText(S, algorithm)) return -1;
        lua_pushinteger(S, iterations);
        if (!slb::PushText(S, salt) || !slb::PushText(S, hash)) return -1;
        return 4;
    });
}

// "MakeVyHashedPassword"(algorithm, salt, iterations, password) -> text | nothing
int MakeVyHashedPasswordLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    luaL_checkstring(L, 4);
    return slb::Guard(L, [](lua_State* S) {
        const int iterations =
            lua_type(S, 3) == LUA_TNUMBER ? slb::NumberToInt<int>(lua_tonumber(S, 3)) : 0;
        // A salt or password that is not UTF-8 has no text form: it is refused, never
        // hashed as the empty text.
        wxString algorithm, salt, password, result;
        if (!LuaToWxStringChecked(S, 1, algorithm) || !LuaToWxStringChecked(S, 2, salt) ||
            !LuaToWxStringChecked(S, 4, password) ||
            !MakeVyHashedPassword(algorithm, iterations, salt, password, result))
            return 0;
        return slb::PushText(S, result) ? 1 : -1;
    });
}

// "Digest"(algorithm, text) -> lower-case hex | nil. The text's bytes count up to the
// first zero byte; bytes that are not UTF-8 are digested as they are.
int DigestLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) {
        size_t length = 0;
        const char* text = slb::ToBytes(S, 2, &length);
        if (!text) text = "";
        wxMemoryInputStream input(text, strnlen(text, length));
        wxMemoryBuffer digest;
        if (!Digest(LuaToWxString(S, 1), input, digest)) lua_pushnil(S);
        else if (!PushLowerHex(S, digest)) return -1;
        return 1;
    });
}

// "DigestFile"(algorithm, path) -> lower-case hex | nil
int DigestFileLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) {
        wxMemoryBuffer digest;
        if (!DigestFile(LuaToWxString(S, 1), LuaToWxString(S, 2), digest)) lua_pushnil(S);
        else if (!PushLowerHex(S, digest)) return -1;
        return 1;
    });
}

} // namespace

void CryptLua_Init(lua_State* L)
{
    OpenSSLReportAllocatorState();
    slb::Namespace crypt(L, "SLB.crypt");
    crypt.CFunction("GetVyHashedPassword", &GetVyHashedPasswordLua);
    crypt.CFunction("MakeVyHashedPassword", &MakeVyHashedPasswordLua);
    crypt.CFunction("Digest", &DigestLua);
    crypt.CFunction("DigestFile", &DigestFileLua);
    crypt.Close();
}

} // namespace VykCore
