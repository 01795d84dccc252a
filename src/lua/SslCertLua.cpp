// Lua class "SLB.ssl.Cert": X.509 certificates for scripts.
#include "lua/SslCertLua.h"
#include "lua/SslContextLua.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"
#include "slb/LuaString.h"
#include "slb/Slb.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// The length comes from the buffer and not from a terminating zero, so binary data such as the
// encoded subject name keeps its zero bytes when it becomes a Lua string.
std::string BytesOf(const wxMemoryBuffer& buffer)
{
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

// Pushes a decoded certificate (owned by Lua) or nil; deletes it when it cannot be pushed.
int PushDecoded(lua_State* L, CSSLCert* cert)
{
    // A null cert is pushed as nil and still counts as one result, so input that gives no
    // certificate reaches the script as nil and not as an error.
    if (PushSslCertOwned(L, cert)) return 1;
    // A failed push leaves ownership here, so the certificate is freed before -1 tells the guard
    // that an error is pending.
    delete cert;
    return -1;
}

// "DecodeFile"(path) -> Cert | nil: the first PEM certificate of the file.
int DecodeFileLua(lua_State* L)
{
    // Raises for a missing or non-string argument while no C++ object is alive on this frame. A
    // number passes and is turned into a string in place, so the guarded code below finds a string
    // at index 1.
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) { return PushDecoded(S, CSSLCert::DecodeFile(LuaToWxString(S, 1))); });
}

// "DecodeString"(pem) -> Cert | nil
int DecodeStringLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) { return PushDecoded(S, CSSLCert::DecodeString(LuaToWxString(S, 1))); });
}

// "FromX509"(x509, upRef) -> Cert owned by Lua | nil. The pointer must be one the library
// handed out as an X509. Only a certificate whose reference Lua owns is taken over without a
// new reference: a borrowed one ("ToX509") always gets its own, so that the new object and the
// lender never free the same reference twice.
int FromX509Lua(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // Full userdata passes this test as well; the lua_type check inside the guard turns it away.
    if (!lua_isuserdata(L, 1)) return luaL_error(L, "X509 pointer is null");
    return slb::Guard(L, [](lua_State* S) -> int {
        const char* type = slb::HandleType<x509_st>();
        // A full userdata is memory allocated by Lua, so its address can never be an X509; only a
        // light userdata carries a bare pointer.
        if (lua_type(S, 1) != LUA_TLIGHTUSERDATA) return slb::FailHandle(type);
        x509_st* x509 = static_cast<x509_st*>(lua_touserdata(S, 1));
        bool owned = false;
        // The pointer is looked up by value and type before anything reads through it. The same
        // call reports in owned whether Lua holds a reference, which decides the takeover below.
        if (!slb::CheckHandle(x509, type, &owned)) return slb::FailHandle(type);
        if (!x509) {
            lua_pushnil(S);
            return 1;
        }
        // An owned handle with upRef missing, nil or false is taken over. An owned handle with
        // upRef true gets a new reference, and so does a borrowed one whatever upRef says. In Lua
        // the number 0 is true, so FromX509(p, 0) adds a reference too.
        const bool takeOver = owned && lua_toboolean(S, 2) == 0;
        CSSLCert* cert = CSSLCert::FromX509(x509, !takeOver);
        // The reference now belongs to cert, so the handle must go, or a second FromX509 on the
        // same pointer could take that reference over again. This comes before the push because a
        // failed push deletes cert. If no cert was made, the handle stays registered.
        if (takeOver && cert) slb::ForgetHandle(x509);
        return PushDecoded(S, cert);
    });
}

} // namespace

CSSLCert* SslCertAt(lua_State* L, int idx)
{
    return slb::Get<CSSLCert>(L, idx);
}

bool PushSslCertOwned(lua_State* L, CSSLCert* cert)
{
    return slb::PushOwned(L, cert);
}

void DefineSslCertClass(lua_State* L)
{
    slb::Class<CSSLCert> c(L, "SLB.ssl.Cert", DefineSslCertClass);
    // CFunction entries read the Lua stack themselves, Method entries receive the object as self,
    // and Static entries have no self. VALIDATION holds the numbers that VerifyErrorString
    // accepts: VerifyErrorString(10) gives OpenSSL's text for ERR_CERT_HAS_EXPIRED. The numbers do
    // not simply follow the list order: ERR_INVALID_CA is 79, and 24 has no entry.
    c.Constructor<>()
        .CFunction("DecodeFile", &DecodeFileLua)
        .CFunction("DecodeString", &DecodeStringLua)
        .Method("CheckIfIssuedBy", [](CSSLCert& self, CSSLCert& issuer) { return self.CheckIfIssuedBy(issuer); })
        .CFunction("FromX509", &FromX509Lua)
        .Method("GetFingerprint", [](CSSLCert& self) { return self.GetFingerprint(); })
        .Method("GetIssuerName", [](CSSLCert& self) { return self.GetIssuerName(); })
        .Method("GetSubjectCommonName", [](CSSLCert& self) { return self.GetSubjectCommonName(); })
        .Method("GetSubjectName", [](CSSLCert& self) { return self.GetSubjectName(); })
        .Method("GetEncodedSubjectName", [](CSSLCert& self) { return BytesOf(self.GetEncodedSubjectName()); })
        .Static("IsValid", [](const wxString& path, CSSLContext& context) { return CSSLCert::IsValid(path, context); })
        .Method("ToX509", [](const CSSLCert& self) { return self.ToX509(); })
        .Static("VerifyErrorString", [](int code) { return X509_verify_cert_error_string(code); })
        .ConstantTable("VALIDATION", {
            {"OK", 0},
            {"ERR_UNABLE_TO_GET_ISSUER_CERT", 2},
            {"ERR_UNABLE_TO_GET_CRL", 3},
            {"ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE", 4},
            {"ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE", 5},
            {"ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY", 6},
            {"ERR_CERT_SIGNATURE_FAILURE", 7},
            {"ERR_CRL_SIGNATURE_FAILURE", 8},
            {"ERR_CERT_NOT_YET_VALID", 9},
            {"ERR_CERT_HAS_EXPIRED", 10},
            {"ERR_CRL_NOT_YET_VALID", 11},
            {"ERR_CRL_HAS_EXPIRED", 12},
            {"ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD", 13},
            {"ERR_ERROR_IN_CERT_NOT_AFTER_FIELD", 14},
            {"ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD", 15},
            {"ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD", 16},
            {"ERR_OUT_OF_MEM", 17},
            {"ERR_DEPTH_ZERO_SELF_SIGNED_CERT", 18},
            {"ERR_SELF_SIGNED_CERT_IN_CHAIN", 19},
            {"ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY", 20},
            {"ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE", 21},
            {"ERR_CERT_CHAIN_TOO_LONG", 22},
            {"ERR_CERT_REVOKED", 23},
            {"ERR_INVALID_CA", 79},
            {"ERR_PATH_LENGTH_EXCEEDED", 25},
            {"ERR_INVALID_PURPOSE", 26},
            {"ERR_CERT_UNTRUSTED", 27},
            {"ERR_CERT_REJECTED", 28},
            {"ERR_SUBJECT_ISSUER_MISMATCH", 29},
            {"ERR_AKID_SKID_MISMATCH", 30},
            {"ERR_AKID_ISSUER_SERIAL_MISMATCH", 31},
            {"ERR_KEYUSAGE_NO_CERTSIGN", 32},
            {"ERR_UNABLE_TO_GET_CRL_ISSUER", 33},
            {"ERR_UNHANDLED_CRITICAL_EXTENSION", 34},
            {"ERR_KEYUSAGE_NO_CRL_SIGN", 35},
            {"ERR_UNHANDLED_CRITICAL_CRL_EXTENSION", 36},
            {"ERR_INVALID_NON_CA", 37},
            {"ERR_PROXY_PATH_LENGTH_EXCEEDED", 38},
            {"ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE", 39},
            {"ERR_PROXY_CERTIFICATES_NOT_ALLOWED", 40},
            {"ERR_INVALID_EXTENSION", 41},
            {"ERR_INVALID_POLICY_EXTENSION", 42},
            {"ERR_NO_EXPLICIT_POLICY", 43},
            {"ERR_UNNESTED_RESOURCE", 46},
            {"ERR_APPLICATION_VERIFICATION", 50},
        });
}

} // namespace VykCore
