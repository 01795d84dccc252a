// Lua class "SLB.ssl.Context": a script's TLS context, handed to the HTTP and MQTT classes.
#include "lua/SslContextLua.h"
#include "lua/SslCertLua.h"
#include "http/openssl/EvpWrappers.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"
#include "slb/Slb.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// SLB.ssl.Context(method): method is a light userdata from "TLS_client_method" or
// "TLS_server_method". Anything that is not a userdata is refused before an object exists.
int NewContextLua(lua_State* L)
{
    // The call operator receives the class table first, so the stack [class, method] becomes
    // [method] and the checks below can use index 1. The test on the top keeps lua_remove off an
    // empty stack.
    if (lua_gettop(L) > 0) lua_remove(L, 1); // the class table
    if (!lua_isuserdata(L, 1)) return luaL_error(L, "SSL_METHOD pointer is null");
    return slb::Guard(L, [](lua_State* S) -> int {
        const char* type = slb::HandleType<ssl_method_st>();
        if (lua_type(S, 1) != LUA_TLIGHTUSERDATA) return slb::FailHandle(type);
        const ssl_method_st* method = static_cast<const ssl_method_st*>(lua_touserdata(S, 1));
        // Null is tested before the registry lookup so that it gets its own message and never
        // reaches the constructor.
        if (!method) return slb::Fail("SSL_METHOD pointer is null");
        // Ownership is not asked for: OpenSSL's method tables are static, so there is no reference
        // to take over or release.
        if (!slb::CheckHandle(method, type, nullptr)) return slb::FailHandle(type);
        return slb::PushNew<CSSLContext>(S, method) ? 1 : -1;
    });
}

// The size given to the constructor only reserves room; the data length stays 0 until AppendData
// runs. Three bytes therefore give a length of 3, and an empty string gives an empty buffer.
wxMemoryBuffer BufferOf(const std::string& bytes)
{
    wxMemoryBuffer buffer(bytes.size());
    if (!bytes.empty()) buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

} // namespace

CSSLContext* SslContextAt(lua_State* L, int idx)
{
    return slb::Get<CSSLContext>(L, idx);
}

void DefineSslContextClass(lua_State* L)
{
    slb::Class<CSSLContext> c(L, "SLB.ssl.Context", DefineSslContextClass);
    // Objects are made through NewContextLua and not a plain constructor, because the method
    // handle has to be checked first. The SSL_VERIFY values are bit flags for SetVerify: PEER (1)
    // plus FAIL_IF_NO_PEER_CERT (2) gives mode 3. NO_SSLv2 is 0, so adding it to an option mask
    // changes nothing.
    c.CallOperator(&NewContextLua)
        .Method("AddCA", [](CSSLContext& self, CSSLCert& cert) { return self.AddCA(cert); })
        .Method("LoadVerifyLocations", [](CSSLContext& self, const wxString& path) { return self.LoadVerifyLocations(path); })
        .Method("ResetVerifyLocations", &CSSLContext::ResetVerifyLocations)
        .Method("SetCipherList", [](CSSLContext& self, const char* list) { return self.SetCipherList(list); })
        // The low 32 bits of the number are added; the options in force come back as a signed
        // 32-bit integer.
        .Method("SetOptions",
                [](CSSLContext& self, uint32_t options) {
                    // Going through uint32_t first drops the bits above 31, so the result is the
                    // same whether long has 32 or 64 bits. With bit 31 set the script sees a
                    // negative number: 0x80000000 comes back as -2147483648.
                    return static_cast<int32_t>(static_cast<uint32_t>(self.SetOptions(long(options))));
                })
        .Method("ToSSL_CTX", [](const CSSLContext& self) { return self.ToSSL_CTX(); })
        .ConstantTable("SSL_OP", {
            {"ALL", lua_Integer(uint64_t(SSL_OP_ALL))},
            {"CIPHER_SERVER_PREFERENCE", lua_Integer(uint64_t(SSL_OP_CIPHER_SERVER_PREFERENCE))},
            {"NO_SSLv2", 0},
            {"NO_SSL_Compression", lua_Integer(uint64_t(SSL_OP_NO_COMPRESSION))},
            {"NO_SSLv3", lua_Integer(uint64_t(SSL_OP_NO_SSLv3))},
            {"NO_TSLv1", lua_Integer(uint64_t(SSL_OP_NO_TLSv1))},
            {"NO_TSLv1_1", lua_Integer(uint64_t(SSL_OP_NO_TLSv1_1))},
        })
        .Method("SetVerify", [](CSSLContext& self, int mode) { self.SetVerify(mode); })
        .ConstantTable("SSL_VERIFY", {
            {"NONE", SSL_VERIFY_NONE},
            {"PEER", SSL_VERIFY_PEER},
            {"FAIL_IF_NO_PEER_CERT", SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
            {"CLIENT_ONCE", SSL_VERIFY_CLIENT_ONCE},
        })
        .Method("SetVerifyDepth", &CSSLContext::SetVerifyDepth)
        .Method("UseCertificate", [](CSSLContext& self, CSSLCert& cert) { return self.UseCertificate(cert); })
        .Method("UseCertificateChainFile",
                [](CSSLContext& self, const wxString& path) { return self.UseCertificateChainFile(path); })
        .Method("UseCredentials",
                [](CSSLContext& self, const wxString& agentFile, const wxString& managerFile) {
                    return self.UseCredentials(agentFile, managerFile);
                })
        .Method("UsePrivateKey", [](CSSLContext& self, CEvpPkey& key) { return self.UsePrivateKey(key); })
        .Method("AddClientCustomExt",
                [](CSSLContext& self, uint32_t type, const std::string& data) {
                    // The buffer is a temporary that lives until the call returns, so
                    // AddClientCustomExt may not keep a bare pointer into it.
                    return self.AddClientCustomExt(type, BufferOf(data));
                })
        .ConstantTable("TLSEXT_TYPE", {{"trusted_ca_keys", lua_Integer(kTrustedCAKeysExtType)}});
}

} // namespace VykCore
