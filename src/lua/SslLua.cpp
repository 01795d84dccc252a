// Lua namespace "SLB.ssl": error queue and the classes over the OpenSSL wrappers.
#include "lua/SslLua.h"
#include "lua/Pkcs7Lua.h"
#include "lua/SslCertLua.h"
#include "lua/SslContextLua.h"
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"
#include "slb/Slb.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// A raw OpenSSL pointer argument: only a light userdata holding a non-null pointer that the
// library handed out as a pointer of that type.
template <class T>
T* PointerArg(lua_State* L, int idx, const char* error)
{
    void* p = lua_type(L, idx) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, idx) : nullptr;
    if (!p) throw std::runtime_error(error);
    if (!slb::CheckHandle(p, slb::HandleType<T>(), nullptr)) throw std::runtime_error(slb::HandleErrorText(slb::HandleType<T>()));
    return static_cast<T*>(p);
}

wxMemoryBuffer BufferOf(const std::string& bytes)
{
    wxMemoryBuffer buffer(bytes.size());
    if (!bytes.empty()) buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

std::string BytesOf(const wxMemoryBuffer& buffer)
{
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

// A digest context argument of the signing members: nil (or another object) counts as none.
CEvpMdCtx* MdCtxArg(const CEvpMdCtx* ctx)
{
    return const_cast<CEvpMdCtx*>(ctx);
}

int ClearErrorLua(lua_State*)
{
    ERR_clear_error();
    return 0;
}

int GetLastErrorLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) { return slb::PushText(S, OpenSSLError()) ? 1 : -1; });
}

int PeekLastErrorLua(lua_State* L)
{
    lua_pushnumber(L, static_cast<lua_Number>(ERR_peek_error()));
    return 1;
}

// A raw pointer argument of a hand-written function at idx (inside the guard): a light
// userdata holding null or a pointer the library handed out as a T. False with the error pending
// otherwise.
template <class T>
bool HandleAt(lua_State* L, int idx, T** out)
{
    const char* type = slb::HandleType<T>();
    void* p = lua_type(L, idx) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, idx) : nullptr;
    if (lua_type(L, idx) != LUA_TLIGHTUSERDATA || !slb::CheckHandle(p, type, nullptr)) {
        slb::FailHandle(type);
        return false;
    }
    *out = static_cast<T*>(p);
    return true;
}

// "GetCipherName"(cipher) -> string | nil
int GetCipherNameLua(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    if (!lua_isuserdata(L, 1)) return luaL_error(L, "SSL_CIPHER pointer is null");
    return slb::Guard(L, [](lua_State* S) -> int {
        const ssl_cipher_st* cipher = nullptr;
        if (!HandleAt(S, 1, &cipher)) return -1;
        return slb::PushCString(S, SSL_CIPHER_get_name(cipher)) ? 1 : -1;
    });
}

// The TLS methods, handed out as handles of their type (the only values the class
// "SLB.ssl.Context" takes).
int TlsServerMethodLua(lua_State* L)
{
    slb::PushHandle(L, TLS_server_method());
    return 1;
}

int TlsClientMethodLua(lua_State* L)
{
    slb::PushHandle(L, TLS_client_method());
    return 1;
}

// The protocol-version controls on a raw context from "ToSSL_CTX": nil gives nil; the
// context must be a live handle (a null one is refused, OpenSSL would read through it).
template <int kControl, bool kTakesVersion>
int ProtoVersionLua(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    if (!lua_isuserdata(L, 1)) return luaL_error(L, "SSL_CTX pointer is null");
    return slb::Guard(L, [](lua_State* S) -> int {
        ssl_ctx_st* ctx = nullptr;
        if (!HandleAt(S, 1, &ctx)) return -1;
        if (!ctx) return slb::Fail("SSL_CTX pointer is null");
        const long version = kTakesVersion ? long(slb::NumberToInt<int32_t>(lua_tonumber(S, 2))) : 0;
        lua_pushinteger(S, lua_Integer(SSL_CTX_ctrl(ctx, kControl, version, nullptr)));
        return 1;
    });
}

int FipsProviderIsAvailableLua(lua_State* L)
{
    lua_pushinteger(L, OSSL_PROVIDER_available(nullptr, "fips") == 1 ? 1 : 0);
    return 1;
}

// "Version"(type) -> string | nil
int VersionLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        const int type = slb::NumberToInt<int32_t>(lua_tonumber(S, 1));
        return slb::PushCString(S, OpenSSL_version(type)) ? 1 : -1;
    });
}

// "DigestUpdate"(ctx, data): the string's bytes into the digest; no results.
int DigestUpdateLua(lua_State* L)
{
    bool isConst = false;
    CEvpMdCtx* ctx = slb::Get<CEvpMdCtx>(L, 1, &isConst);
    if (!ctx || isConst) return luaL_argerror(L, 1, "Invalid object - SLB.ssl.EvpMdCtx expected");
    size_t length = 0;
    const char* data = luaL_checklstring(L, 2, &length);
    if (length > 0 && ctx->Get()) ::EVP_DigestUpdate(ctx->Get(), data, length);
    return 0;
}

// "FromEVP_PKEY"(pkey, upRef) -> EvpPkey owned by Lua | nil. The pointer must be one the library
// handed out as an EVP_PKEY. Only a key whose reference Lua owns is taken over without a new
// reference: a borrowed one ("ToEVP_PKEY") always gets its own reference, so that the new
// object and the lender never free the same reference twice.
int FromEVP_PKEYLua(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA) return luaL_error(L, "EVP_PKEY pointer is null");
    return slb::Guard(L, [](lua_State* S) {
        evp_pkey_st* pkey = static_cast<evp_pkey_st*>(lua_touserdata(S, 1));
        bool owned = false;
        if (!slb::CheckHandle(pkey, slb::HandleType<evp_pkey_st>(), &owned))
            return slb::FailHandle(slb::HandleType<evp_pkey_st>());
        const bool takeOver = owned && lua_toboolean(S, 2) == 0;
        CEvpPkey* key = CEvpPkey::FromEVP_PKEY(pkey, !takeOver);
        if (takeOver && key) slb::ForgetHandle(pkey);
        if (!slb::PushOwned(S, key)) {
            delete key;
            return -1;
        }
        return 1;
    });
}

} // namespace

void DefineEvpCipherCtxClass(lua_State* L)
{
    slb::Class<CEvpCipherCtx> c(L, "SLB.ssl.EvpCipherCtx", DefineEvpCipherCtxClass);
    c.Constructor<>()
        .Method("CipherInit",
                [](CEvpCipherCtx& self, lua_State* S) -> int {
                    const evp_cipher_st* cipher = PointerArg<const evp_cipher_st>(S, 2, "EVP_CIPHER pointer is null");
                    slb::Arg<std::string>::Holder key, iv;
                    slb::Arg<std::string>::Get(S, 3, key);
                    slb::Arg<std::string>::Get(S, 4, iv);
                    return self.CipherInit(cipher, BufferOf(key), BufferOf(iv), lua_toboolean(S, 5) != 0);
                })
        .Method("EncryptUpdate",
                [](CEvpCipherCtx& self, const std::string& data) { return BytesOf(self.EncryptUpdate(BufferOf(data))); })
        .Method("EncryptFinal", [](CEvpCipherCtx& self) { return BytesOf(self.EncryptFinal()); })
        .Static("GetCipherByName", [](const char* name) { return CEvpCipherCtx::GetCipherByName(name); })
        .Method("GetBlockSize", &CEvpCipherCtx::GetBlockSize)
        .Method("GetKeyLength", &CEvpCipherCtx::GetKeyLength)
        .Method("GetIvLength", &CEvpCipherCtx::GetIvLength)
        .Method("GetFlags", &CEvpCipherCtx::GetFlags)
        .Method("SetPadding", &CEvpCipherCtx::SetPadding);
}

void DefineEvpMdCtxClass(lua_State* L)
{
    slb::Class<CEvpMdCtx> c(L, "SLB.ssl.EvpMdCtx", DefineEvpMdCtxClass);
    c.Constructor<>()
        .Method("ClearFlags", &CEvpMdCtx::ClearFlags)
        .Method("DigestInit",
                [](CEvpMdCtx& self, lua_State* S) {
                    return self.DigestInit(PointerArg<const evp_md_st>(S, 2, "EVP_MD pointer is null"));
                })
        .CFunction("DigestUpdate", &DigestUpdateLua)
        .Method("DigestFinal", [](CEvpMdCtx& self) { return BytesOf(self.DigestFinal()); })
        .Static("GetDigestByName", [](const char* name) { return CEvpMdCtx::GetDigestByName(name); })
        .Method("GetMD", &CEvpMdCtx::GetMD)
        .Method("GetBlockSize", &CEvpMdCtx::GetBlockSize)
        .Method("GetSize", &CEvpMdCtx::GetSize)
        .Method("GetType", &CEvpMdCtx::GetType)
        .Method("SetFlags", &CEvpMdCtx::SetFlags)
        .Method("TestFlags", &CEvpMdCtx::TestFlags);
}

void DefineEvpPkeyClass(lua_State* L)
{
    slb::Class<CEvpPkey> c(L, "SLB.ssl.EvpPkey", DefineEvpPkeyClass);
    if (c.IsNew()) {
        DefineRsaKeyClass(L); // the class of AssignRSA's argument
        lua_pop(L, 1);
    }
    c.Constructor<>()
        // The key held so far may be freed with its last reference: its handle is no longer taken.
        .Method("AssignRSA",
                [](CEvpPkey& self, CRsaKey& rsa) {
                    evp_pkey_st* before = self.ToEVP_PKEY();
                    self.AssignRSA(rsa);
                    if (before && before != self.ToEVP_PKEY()) slb::ForgetHandle(before);
                })
        .Method("Bits", &CEvpPkey::Bits)
        .CFunction("FromEVP_PKEY", &FromEVP_PKEYLua)
        .Method("Size", &CEvpPkey::Size)
        .Method("SignInit",
                [](CEvpPkey& self, const CEvpMdCtx* ctx, lua_State* S) {
                    const evp_md_st* md = PointerArg<const evp_md_st>(S, 3, "EVP_MD pointer is null");
                    return self.SignInit(MdCtxArg(ctx), md);
                })
        .Method("SignUpdate",
                [](CEvpPkey& self, const CEvpMdCtx* ctx, const std::string& data) {
                    return self.SignUpdate(MdCtxArg(ctx), BufferOf(data));
                })
        .Method("SignFinal", [](CEvpPkey& self, const CEvpMdCtx* ctx) { return BytesOf(self.SignFinal(MdCtxArg(ctx))); })
        .Method("ToEVP_PKEY", [](const CEvpPkey& self) { return self.ToEVP_PKEY(); })
        .Method("VerifyInit",
                [](CEvpPkey& self, const CEvpMdCtx* ctx, lua_State* S) {
                    const evp_md_st* md = PointerArg<const evp_md_st>(S, 3, "EVP_MD pointer is null");
                    return self.VerifyInit(MdCtxArg(ctx), md);
                })
        .Method("VerifyUpdate",
                [](CEvpPkey& self, const CEvpMdCtx* ctx, const std::string& data) {
                    return self.VerifyUpdate(MdCtxArg(ctx), BufferOf(data));
                })
        .Method("VerifyFinal", [](CEvpPkey& self, const CEvpMdCtx* ctx, const std::string& signature) {
            return self.VerifyFinal(MdCtxArg(ctx), BufferOf(signature));
        });
}

void DefineRsaKeyClass(lua_State* L)
{
    slb::Class<CRsaKey> c(L, "SLB.ssl.RsaKey", DefineRsaKeyClass);
    c.Constructor<>().Method("Assign", &CRsaKey::Assign).Method("IsValid", &CRsaKey::IsValid);
}

void SslLua_Init(lua_State* L)
{
    OpenSSLReportAllocatorState();
    slb::Namespace ssl(L, "SLB.ssl");
    ssl.CFunction("ClearError", &ClearErrorLua);
    ssl.CFunction("GetCipherName", &GetCipherNameLua);
    ssl.CFunction("GetLastError", &GetLastErrorLua);
    ssl.CFunction("PeekLastError", &PeekLastErrorLua);
    Pkcs7Lua_Register(L, ssl.Index()); // "PKCS7_Unwrap", "PKCS7_Verify"
    ssl.CFunction("TLS_server_method", &TlsServerMethodLua);
    ssl.CFunction("TLS_client_method", &TlsClientMethodLua);
    ssl.CFunction("SSL_CTX_set_min_proto_version", &ProtoVersionLua<SSL_CTRL_SET_MIN_PROTO_VERSION, true>);
    ssl.CFunction("SSL_CTX_get_min_proto_version", &ProtoVersionLua<SSL_CTRL_GET_MIN_PROTO_VERSION, false>);
    ssl.CFunction("SSL_CTX_set_max_proto_version", &ProtoVersionLua<SSL_CTRL_SET_MAX_PROTO_VERSION, true>);
    ssl.CFunction("SSL_CTX_get_max_proto_version", &ProtoVersionLua<SSL_CTRL_GET_MAX_PROTO_VERSION, false>);
    ssl.CFunction("FIPS_provider_is_available", &FipsProviderIsAvailableLua);
    ssl.CFunction("Version", &VersionLua);
    // The library loaded at run time; the version the library was built against.
    lua_pushnumber(L, lua_Number(OpenSSL_version_num()));
    lua_setfield(L, ssl.Index(), "version");
    lua_pushstring(L, OPENSSL_VERSION_STR);
    lua_setfield(L, ssl.Index(), "version_string");
    ssl.Constant("OPENSSL_VERSION", OPENSSL_VERSION);
    ssl.Constant("OPENSSL_CFLAGS", OPENSSL_CFLAGS);
    ssl.Constant("OPENSSL_BUILT_ON", OPENSSL_BUILT_ON);
    ssl.Constant("OPENSSL_PLATFORM", OPENSSL_PLATFORM);
    ssl.Constant("OPENSSL_DIR", OPENSSL_DIR);
    ssl.Close();
    DefineEvpCipherCtxClass(L);
    lua_pop(L, 1);
    DefineEvpMdCtxClass(L);
    lua_pop(L, 1);
    DefineEvpPkeyClass(L);
    lua_pop(L, 1);
    DefineRsaKeyClass(L);
    lua_pop(L, 1);
    DefineSslCertClass(L);
    lua_pop(L, 1);
    DefineSslContextClass(L);
    lua_pop(L, 1);
}

} // namespace VykCore
