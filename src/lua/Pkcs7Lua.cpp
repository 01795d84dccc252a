// "SLB.ssl.PKCS7_Unwrap" and "SLB.ssl.PKCS7_Verify".
#include "lua/Pkcs7Lua.h"
#include "http/openssl/EvpWrappers.h"
#include "http/Pkcs7.h"
#include "http/SSLCert.h"
#include "slb/Slb.h"

#include <openssl/crypto.h>

#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Keeps the full length, since binary PKCS#7 data may contain zero bytes.
std::string Bytes(lua_State* L, int idx)
{
    size_t length = 0;
    const char* s = lua_tolstring(L, idx, &length); // only ever called on strings
    return s ? std::string(s, length) : std::string();
}

// "PKCS7_Unwrap"(data, key, cert, signer) -> ok, content, digest, error
int Pkcs7UnwrapLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        // Tests the exact type: lua_isstring would also accept a number.
        if (lua_type(S, 1) != LUA_TSTRING) return slb::FailArg(1, "String of PKCS7 binary data expected");
        CEvpPkey* key = nullptr;
        // None or nil leaves key null and is accepted; any other value must be an ssl.EvpPkey. The
        // certificate below follows the same rule.
        if (!lua_isnoneornil(S, 2) && !(key = slb::Get<CEvpPkey>(S, 2)))
            return slb::FailArg(2, "Invalid object - ssl.EvpPkey expected");
        CSSLCert* cert = nullptr;
        if (!lua_isnoneornil(S, 3) && !(cert = slb::Get<CSSLCert>(S, 3)))
            return slb::FailArg(3, "Invalid object - ssl.Cert expected");
        CSSLCert* signer = lua_isnoneornil(S, 4) ? nullptr : slb::Get<CSSLCert>(S, 4); // anything else: none
        std::string content, digest, error;
        const bool ok = PKCS7_Unwrap(Bytes(S, 1), content, digest, error, key, cert, signer);
        // All four values are returned on failure too, so the script finds the error text in the
        // fourth place whatever ok is.
        lua_pushboolean(S, ok);
        const bool pushed = slb::PushString(S, content) && slb::PushString(S, digest) && slb::PushString(S, error);
        // Wipes this function's copy of the content before the push result is acted on, so it also
        // happens when a push failed. The string handed to Lua is a separate copy and stays.
        if (!content.empty()) OPENSSL_cleanse(&content[0], content.size());
        return pushed ? 4 : -1;
    });
}

// "PKCS7_Verify"(signature, data, ca) -> true, content | false, error
int Pkcs7VerifyLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        if (lua_type(S, 1) != LUA_TSTRING) return slb::FailArg(1, "String of PKCS7 binary data expected");
        if (lua_type(S, 2) != LUA_TSTRING) return slb::FailArg(2, "String of PKCS7 signed data expected");
        size_t length = 0;
        // A ca of another type, a number included, counts as empty text; length then keeps its 0
        // and matches.
        const char* ca = lua_type(S, 3) == LUA_TSTRING ? lua_tolstring(S, 3, &length) : "";
        std::string content, error;
        const bool ok =
            PKCS7_Verify(Bytes(S, 1), Bytes(S, 2), wxString::FromUTF8(ca, length), content, &error);
        lua_pushboolean(S, ok);
        // The second value depends on the first: content after true, the error text after false.
        return slb::PushString(S, ok ? content : error) ? 2 : -1;
    });
}

} // namespace

void Pkcs7Lua_Register(lua_State* L, int idx)
{
    // Each push below shifts relative indices: a table at -1 would be at -2 once the function is
    // pushed. The absolute index stays valid.
    idx = lua_absindex(L, idx);
    lua_pushcfunction(L, &Pkcs7UnwrapLua);
    lua_setfield(L, idx, "PKCS7_Unwrap");
    lua_pushcfunction(L, &Pkcs7VerifyLua);
    lua_setfield(L, idx, "PKCS7_Verify");
}

} // namespace VykCore
