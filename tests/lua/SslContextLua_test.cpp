// Scripts' TLS contexts in use: a context configured through SLB.ssl and taken by native code
// (as the HTTP and MQTT bindings take it) handshakes with the openssl command, outliving the
// script's object; the tables of SLB.ssl carry OpenSSL's values.
#include <gtest/gtest.h>
#include "LuaTestSupport.h"
#include "TestSupport.h"
#include "http/OpensslPeer.h"
#include "http/TestPki.h"
#include "http/TlsConn.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"
#include "lua/SslCertLua.h"
#include "lua/SslContextLua.h"
#include "lua/VykApis.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

using namespace VykCore;
using VykTest::OpensslPeer;

namespace {

// Holds the certificates and keys of the whole suite. It is set in SetUpTestSuite, and the openssl
// peers are started in it, which is why their arguments can name files such as srv.pem without a
// path.
std::string g_dir;

std::string Sh(const std::string& cmd) { return VykTest::ShellIn(g_dir, cmd); }

// The certificate files are made once for the suite, while each test gets a fresh Lua state with
// the globals dir and ssl, so nothing a script leaves behind reaches the next test.
class SslContextLuaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vyk-ssllua-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        // The one leaf certificate plays the server in every handshake, whether openssl or the
        // script's context presents it. The name good.example is the one that the clients ask for.
        VykTest::WriteFile(g_dir + "/srv.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:good.example\n"
                                               "extendedKeyUsage=serverAuth,clientAuth\n");
        // Two unrelated roots: "ca" issues the server certificate, "other" issues nothing here and
        // serves as the root that cannot vouch for it.
        for (const char* ca : {"ca", "other"}) VykTest::MakeCaCert(g_dir, ca, "/CN=" + std::string(ca) + " CA");
        VykTest::MakeIssuedCert(g_dir, "srv", "/CN=good.example", "ca", "srv.ext");
        // Stops the set-up at once when no certificate came out, instead of letting each handshake
        // fail later for a less obvious reason.
        ASSERT_FALSE(VykTest::ReadFile(g_dir + "/srv.pem").empty());
    }
    // Leaves the directory before removing it, since the shell is started inside it.
    static void TearDownTestSuite() { Sh("cd / && rm -rf '" + g_dir + "'"); }

    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        // Must come before the script below, whose require looks the module up by name.
        VykTest::PreloadVykCore(L);
        lua_pushstring(L, g_dir.c_str());
        lua_setglobal(L, "dir");
        ASSERT_EQ("", Run("require 'vyk_core'; ssl = SLB.ssl"));
    }
    void TearDown() override { lua_close(L); }

    // The tests compare the result with "", which means that the script ran without an error;
    // anything else is shown by gtest as the difference.
    std::string Run(const std::string& code) { return VykTest::LuaRunScript(L, code); }
    // The script's global ctx as native code takes it: a copy that shares the OpenSSL context.
    bool TakeContext(CSSLContext*& out)
    {
        lua_getglobal(L, "ctx");
        CSSLContext* p = SslContextAt(L, -1);
        // Popped before the null check so that the stack is balanced on both paths. The global ctx
        // still refers to the object while it is copied.
        lua_pop(L, 1);
        if (!p) return false;
        // The caller owns the copy; the tests put it into a unique_ptr straight away.
        out = new CSSLContext(*p);
        return true;
    }
    lua_State* L = nullptr;
};

using Conn = VykTest::TlsConn;

TEST_F(SslContextLuaTest, ScriptClientContextHandshakesWithOpensslServer)
{
    // ok and verify are separate expectations because they can disagree: without SSL_VERIFY_PEER a
    // client completes the handshake although the chain check failed. version is compared only
    // when ok is true, so the failing cases carry 0.
    struct Case {
        const char* name;
        const char* script; // configures the global ctx
        bool ok;
        long verify;
        int version; // of the completed handshake
    } cases[] = {
        {"trusted CA, TLS 1.3 only",
         "ctx:SetVerify(ctx.SSL_VERIFY.PEER); assert(ctx:LoadVerifyLocations(dir .. '/ca.pem') == 1);"
         "assert(ssl.SSL_CTX_set_min_proto_version(ctx:ToSSL_CTX(), 0x0304) == 1)",
         true, X509_V_OK, TLS1_3_VERSION},
        {"CA added as a certificate, TLS 1.2 at most",
         "ctx:SetVerify(ctx.SSL_VERIFY.PEER); assert(ctx:AddCA(ssl.Cert.DecodeFile(dir .. '/ca.pem')) == 1);"
         "assert(ssl.SSL_CTX_set_max_proto_version(ctx:ToSSL_CTX(), 0x0303) == 1);"
         "assert(ctx:SetCipherList('ECDHE-ECDSA-AES128-GCM-SHA256') == 1)",
         true, X509_V_OK, TLS1_2_VERSION},
        {"another CA", "ctx:SetVerify(ctx.SSL_VERIFY.PEER); ctx:LoadVerifyLocations(dir .. '/other.pem')", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
        {"store reset", "ctx:SetVerify(1); ctx:LoadVerifyLocations(dir .. '/ca.pem'); ctx:ResetVerifyLocations()", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
        // The chain is checked and found wanting, but the handshake goes on.
        {"no verification", "", true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, TLS1_3_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round overwrites the global ctx, so no trust setting of an earlier case carries
        // over to the next one.
        ASSERT_EQ("", Run(std::string("ctx = ssl.Context(ssl.TLS_client_method()); ") + c.script));
        CSSLContext* taken = nullptr;
        ASSERT_TRUE(TakeContext(taken));
        std::unique_ptr<CSSLContext> ctx(taken);
        // The script lets go of its object: the copy keeps the OpenSSL context alive.
        ASSERT_EQ("", Run("ctx = nil; collectgarbage(); collectgarbage()"));

        OpensslPeer peer;
        // Port 0 lets the system pick a free port, which avoids clashes with other programs, and
        // -naccept 1 makes the server end after a single connection.
        ASSERT_TRUE(peer.Start(g_dir, {"s_server", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key", "srv.key",
                                       "-naccept", "1"}));
        // The chosen port is known only from the server's own ACCEPT line, so the test has to wait
        // for that output before it can parse the number and connect.
        ASSERT_TRUE(peer.WaitFor("ACCEPT 127.0.0.1:") && peer.WaitFor("\n")) << peer.Output();
        const int port = VykTest::AcceptedPort(peer.Output());
        ASSERT_GT(port, 0);
        // Declared after ctx and peer, so it is destroyed before them when the round ends or an
        // ASSERT returns early.
        Conn conn;
        conn.fd = VykTest::ConnectLoopback(port);
        ASSERT_GE(conn.fd, 0);
        // A blocking socket could hang inside a single OpenSSL call, where a time limit around the
        // handshake could not take effect.
        VykTest::SetNonBlocking(conn.fd);
        // This runs after the script's object was collected, so it works only if the copy holds
        // its own share of the OpenSSL context.
        conn.ssl = ctx->NewConnection("good.example", &conn.error);
        ASSERT_NE(nullptr, conn.ssl);
        SSL_set_fd(conn.ssl, conn.fd);
        // Selects the client role; SSLHandshakeWithTimeout is then used the same way for both
        // roles, as the server test below shows.
        SSL_set_connect_state(conn.ssl);
        EXPECT_EQ(c.ok, SSLHandshakeWithTimeout(conn.ssl, 15, &conn.error)) << conn.error.utf8_str().data();
        // Checked for failed handshakes too: OpenSSL keeps the chain result in the connection, so
        // a refusal for the wrong reason, such as a broken socket, does not pass for the expected
        // one.
        EXPECT_EQ(c.verify, SSL_get_verify_result(conn.ssl));
        if (c.ok) {
            EXPECT_EQ(c.version, SSL_version(conn.ssl));
        }
    }
}

using VykTest::ClientHelloHex;

// Two lower-case digits per byte, high half first: 0xa9 gives digits[10] and digits[9], so "a9".
// Reading the bytes as unsigned char matters, because a negative value would index outside the
// table.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(SslContextLuaTest, ScriptNamesItsTrustedCAInTheClientHello)
{
    // The second round is the control: the same client without the extension must not produce the
    // searched bytes, which shows that a match in the first round comes from AddClientCustomExt.
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "not named");
        // The encoded subject name stays in the global "name" so that the native side can rebuild
        // the expected extension from the very bytes the script passed.
        ASSERT_EQ("", Run(std::string("ctx = ssl.Context(ssl.TLS_client_method()); name = ssl.Cert.DecodeFile(dir .. "
                                      "'/ca.pem'):GetEncodedSubjectName();") +
                          (named ? "assert(ctx:AddClientCustomExt(ctx.TLSEXT_TYPE.trusted_ca_keys, name))" : "")));
        lua_getglobal(L, "name");
        size_t length = 0;
        // The length is needed because an encoded name is binary and may contain zero bytes. A
        // value that is not a string gives null here, which becomes an empty name and fails the
        // assertion below.
        const char* bytes = lua_tolstring(L, -1, &length);
        // Copied before the pop, since Lua guarantees the pointer only while the value is on the
        // stack.
        const std::string name(bytes ? bytes : "", length);
        lua_pop(L, 1);
        ASSERT_FALSE(name.empty());
        CSSLContext* taken = nullptr;
        ASSERT_TRUE(TakeContext(taken));
        std::unique_ptr<CSSLContext> ctx(taken);
        ASSERT_EQ("", Run("ctx = nil; collectgarbage()"));

        OpensslPeer peer;
        // With -msg the server prints each handshake message as a hex dump, from which
        // ClientHelloHex takes the client's bytes.
        ASSERT_TRUE(peer.Start(g_dir, {"s_server", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key", "srv.key",
                                       "-naccept", "1", "-msg"}));
        ASSERT_TRUE(peer.WaitFor("ACCEPT 127.0.0.1:") && peer.WaitFor("\n")) << peer.Output();
        Conn conn;
        conn.fd = VykTest::ConnectLoopback(VykTest::AcceptedPort(peer.Output()));
        ASSERT_GE(conn.fd, 0);
        VykTest::SetNonBlocking(conn.fd);
        conn.ssl = ctx->NewConnection("good.example", &conn.error);
        ASSERT_NE(nullptr, conn.ssl);
        SSL_set_fd(conn.ssl, conn.fd);
        SSL_set_connect_state(conn.ssl);
        ASSERT_TRUE(SSLHandshakeWithTimeout(conn.ssl, 15, &conn.error)) << conn.error.utf8_str().data();
        // The server answers only after it has read the ClientHello, so once this text is there
        // the dump of the ClientHello is complete.
        ASSERT_TRUE(peer.WaitFor(", ServerHello")) << peer.Output();
        const std::string hello = ClientHelloHex(peer.Output());
        ASSERT_FALSE(hello.empty()) << peer.Output();
        // Extension type 3 and its length, the list's length, x509_name (2), the name's length, the name.
        char head[32];
        // The inner length adds 3 for the type byte and the two-byte name length, the outer one 2
        // more for the list length. A name of 20 bytes gives 0003 0019 0017 02 0014, that is 25,
        // 23 and 20. The head is 18 digits, well within the buffer.
        std::snprintf(head, sizeof head, "0003%04zx%04zx02%04zx", name.size() + 5, name.size() + 3, name.size());
        EXPECT_EQ(named, hello.find(head + Hex(name)) != std::string::npos) << hello;
    }
}

TEST_F(SslContextLuaTest, ScriptServerContextServesOpensslClient)
{
    // The script drops its key object and collects it before the context is used, so the handshake
    // proves that the context does not depend on the script's key staying alive.
    ASSERT_EQ("", Run("ctx = ssl.Context(ssl.TLS_server_method());"
                      "assert(ctx:UseCertificate(ssl.Cert.DecodeFile(dir .. '/srv.pem')));"
                      "local f = assert(io.open(dir .. '/srv.key')); local key = SLB.cred.GetPrivateKey(f:read('*a')); f:close();"
                      "assert(ctx:UsePrivateKey(key)); key = nil; collectgarbage()"));
    CSSLContext* taken = nullptr;
    ASSERT_TRUE(TakeContext(taken));
    std::unique_ptr<CSSLContext> ctx(taken);
    ASSERT_EQ("", Run("ctx = nil; collectgarbage()"));

    int port = 0;
    // The roles are swapped here: the test listens and openssl connects. The listener must exist
    // before the peer starts, both because its port goes into the command line and because an
    // early connect would be refused.
    const int listener = VykTest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    OpensslPeer peer;
    // By default s_client carries on after a verification error; -verify_return_error makes it
    // give up, and -verify_hostname also checks the name in the certificate.
    ASSERT_TRUE(peer.Start(g_dir, {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", "ca.pem",
                                   "-verify_return_error", "-verify_hostname", "good.example"}));
    Conn conn;
    conn.fd = VykTest::AcceptWithin(listener, 20);
    // One connection is enough. Closing before the assertion also frees the listener when nobody
    // connected in time.
    close(listener);
    ASSERT_GE(conn.fd, 0);
    VykTest::SetNonBlocking(conn.fd);
    // The host name is empty because a server has no peer name to ask for.
    conn.ssl = ctx->NewConnection(wxString(), &conn.error);
    ASSERT_NE(nullptr, conn.ssl);
    SSL_set_fd(conn.ssl, conn.fd);
    SSL_set_accept_state(conn.ssl);
    EXPECT_TRUE(SSLHandshakeWithTimeout(conn.ssl, 15, &conn.error)) << conn.error.utf8_str().data();
    // The verdict comes from the client's side: it accepted the chain up to ca.pem and the host
    // name, which the server's own handshake result cannot tell.
    EXPECT_TRUE(peer.WaitFor("Verify return code: 0 (ok)")) << peer.Output();
}

TEST_F(SslContextLuaTest, AccessorsTakeOnlyLiveObjectsOfTheirClass)
{
    // "dead" has its finalizer called by hand, so it still is a userdata of the right class but
    // its native object is gone. Lua calls the finalizer again when it collects the value, so __gc
    // has to tolerate a second call.
    ASSERT_EQ("", Run("ctx = ssl.Context(ssl.TLS_client_method()); cert = ssl.Cert();"
                      "dead = ssl.Context(ssl.TLS_client_method()); getmetatable(dead).__gc(dead)"));
    // Besides the two live objects and the dead one, "dir" is a string and "nothing" is an unset
    // global, hence nil. The accessors must answer null for those instead of raising an error, as
    // they are called here outside any lua_pcall.
    struct Case {
        const char* global;
        bool context;
        bool cert;
    } cases[] = {{"ctx", true, false}, {"cert", false, true}, {"dead", false, false}, {"dir", false, false},
                 {"nothing", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.global);
        lua_getglobal(L, c.global);
        EXPECT_EQ(c.context, SslContextAt(L, -1) != nullptr);
        EXPECT_EQ(c.cert, SslCertAt(L, -1) != nullptr);
        lua_pop(L, 1);
    }
    // A certificate made natively reaches the script owned by it.
    CSSLCert* cert = CSSLCert::DecodeFile(wxString::FromUTF8(g_dir + "/srv.pem"));
    ASSERT_NE(nullptr, cert);
    // Ownership passes to Lua, which is why the test never deletes cert; the script's last lines
    // drop and collect it.
    ASSERT_TRUE(PushSslCertOwned(L, cert));
    lua_setglobal(L, "peer");
    // 20 is OpenSSL's X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: the script gave the new
    // context no CA that could vouch for the certificate.
    EXPECT_EQ("", Run("assert(peer:GetSubjectCommonName() == 'good.example'); assert(ssl.Cert.IsValid(dir .. '/srv.pem',"
                      " ssl.Context(ssl.TLS_client_method())) == 20); peer = nil; collectgarbage()"));
    // A null certificate is no failure: the call still returns true and pushes exactly one value,
    // nil, so callers can treat the stack alike in both cases.
    ASSERT_TRUE(PushSslCertOwned(L, nullptr));
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

TEST_F(SslContextLuaTest, TablesCarryOpenSSLValues)
{
    // Expected values come from the OpenSSL headers and not from copied numbers, so the tables are
    // held to the library the test is built with. The casts let unsigned values, such as the
    // run-time result of OpenSSL_version_num(), stand inside braces, where narrowing is an error.
    struct Case {
        const char* expression;
        long long value;
    } cases[] = {
        {"ssl.Cert.VALIDATION.OK", X509_V_OK},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_GET_ISSUER_CERT", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_GET_CRL", X509_V_ERR_UNABLE_TO_GET_CRL},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE", X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE", X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY", X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY},
        {"ssl.Cert.VALIDATION.ERR_CERT_SIGNATURE_FAILURE", X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"ssl.Cert.VALIDATION.ERR_CRL_SIGNATURE_FAILURE", X509_V_ERR_CRL_SIGNATURE_FAILURE},
        {"ssl.Cert.VALIDATION.ERR_CERT_NOT_YET_VALID", X509_V_ERR_CERT_NOT_YET_VALID},
        {"ssl.Cert.VALIDATION.ERR_CERT_HAS_EXPIRED", X509_V_ERR_CERT_HAS_EXPIRED},
        {"ssl.Cert.VALIDATION.ERR_CRL_NOT_YET_VALID", X509_V_ERR_CRL_NOT_YET_VALID},
        {"ssl.Cert.VALIDATION.ERR_CRL_HAS_EXPIRED", X509_V_ERR_CRL_HAS_EXPIRED},
        {"ssl.Cert.VALIDATION.ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD", X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD},
        {"ssl.Cert.VALIDATION.ERR_ERROR_IN_CERT_NOT_AFTER_FIELD", X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD},
        {"ssl.Cert.VALIDATION.ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD", X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD},
        {"ssl.Cert.VALIDATION.ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD", X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD},
        {"ssl.Cert.VALIDATION.ERR_OUT_OF_MEM", X509_V_ERR_OUT_OF_MEM},
        {"ssl.Cert.VALIDATION.ERR_DEPTH_ZERO_SELF_SIGNED_CERT", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"ssl.Cert.VALIDATION.ERR_SELF_SIGNED_CERT_IN_CHAIN", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE},
        {"ssl.Cert.VALIDATION.ERR_CERT_CHAIN_TOO_LONG", X509_V_ERR_CERT_CHAIN_TOO_LONG},
        {"ssl.Cert.VALIDATION.ERR_CERT_REVOKED", X509_V_ERR_CERT_REVOKED},
        {"ssl.Cert.VALIDATION.ERR_INVALID_CA", X509_V_ERR_INVALID_CA},
        {"ssl.Cert.VALIDATION.ERR_PATH_LENGTH_EXCEEDED", X509_V_ERR_PATH_LENGTH_EXCEEDED},
        {"ssl.Cert.VALIDATION.ERR_INVALID_PURPOSE", X509_V_ERR_INVALID_PURPOSE},
        {"ssl.Cert.VALIDATION.ERR_CERT_UNTRUSTED", X509_V_ERR_CERT_UNTRUSTED},
        {"ssl.Cert.VALIDATION.ERR_CERT_REJECTED", X509_V_ERR_CERT_REJECTED},
        {"ssl.Cert.VALIDATION.ERR_SUBJECT_ISSUER_MISMATCH", X509_V_ERR_SUBJECT_ISSUER_MISMATCH},
        {"ssl.Cert.VALIDATION.ERR_AKID_SKID_MISMATCH", X509_V_ERR_AKID_SKID_MISMATCH},
        {"ssl.Cert.VALIDATION.ERR_AKID_ISSUER_SERIAL_MISMATCH", X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH},
        {"ssl.Cert.VALIDATION.ERR_KEYUSAGE_NO_CERTSIGN", X509_V_ERR_KEYUSAGE_NO_CERTSIGN},
        {"ssl.Cert.VALIDATION.ERR_UNABLE_TO_GET_CRL_ISSUER", X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER},
        {"ssl.Cert.VALIDATION.ERR_UNHANDLED_CRITICAL_EXTENSION", X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION},
        {"ssl.Cert.VALIDATION.ERR_KEYUSAGE_NO_CRL_SIGN", X509_V_ERR_KEYUSAGE_NO_CRL_SIGN},
        {"ssl.Cert.VALIDATION.ERR_UNHANDLED_CRITICAL_CRL_EXTENSION", X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION},
        {"ssl.Cert.VALIDATION.ERR_INVALID_NON_CA", X509_V_ERR_INVALID_NON_CA},
        {"ssl.Cert.VALIDATION.ERR_PROXY_PATH_LENGTH_EXCEEDED", X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED},
        {"ssl.Cert.VALIDATION.ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE", X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE},
        {"ssl.Cert.VALIDATION.ERR_PROXY_CERTIFICATES_NOT_ALLOWED", X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED},
        {"ssl.Cert.VALIDATION.ERR_INVALID_EXTENSION", X509_V_ERR_INVALID_EXTENSION},
        {"ssl.Cert.VALIDATION.ERR_INVALID_POLICY_EXTENSION", X509_V_ERR_INVALID_POLICY_EXTENSION},
        {"ssl.Cert.VALIDATION.ERR_NO_EXPLICIT_POLICY", X509_V_ERR_NO_EXPLICIT_POLICY},
        {"ssl.Cert.VALIDATION.ERR_UNNESTED_RESOURCE", X509_V_ERR_UNNESTED_RESOURCE},
        {"ssl.Cert.VALIDATION.ERR_APPLICATION_VERIFICATION", X509_V_ERR_APPLICATION_VERIFICATION},
        {"ssl.Context.SSL_OP.ALL", (long long)SSL_OP_ALL},
        {"ssl.Context.SSL_OP.CIPHER_SERVER_PREFERENCE", (long long)SSL_OP_CIPHER_SERVER_PREFERENCE},
        {"ssl.Context.SSL_OP.NO_SSL_Compression", (long long)SSL_OP_NO_COMPRESSION},
        {"ssl.Context.SSL_OP.NO_SSLv3", (long long)SSL_OP_NO_SSLv3},
        {"ssl.Context.SSL_OP.NO_TSLv1", (long long)SSL_OP_NO_TLSv1},
        {"ssl.Context.SSL_OP.NO_TSLv1_1", (long long)SSL_OP_NO_TLSv1_1},
        {"ssl.Context.SSL_VERIFY.PEER", SSL_VERIFY_PEER},
        {"ssl.Context.SSL_VERIFY.FAIL_IF_NO_PEER_CERT", SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"ssl.Context.SSL_VERIFY.CLIENT_ONCE", SSL_VERIFY_CLIENT_ONCE},
        {"ssl.OPENSSL_DIR", OPENSSL_DIR},
        {"ssl.OPENSSL_PLATFORM", OPENSSL_PLATFORM},
        {"ssl.version", (long long)OpenSSL_version_num()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // The "return" turns the expression into a chunk whose single result lua_pcall leaves on
        // the stack.
        const std::string code = std::string("return ") + c.expression;
        ASSERT_EQ(LUA_OK, luaL_loadstring(L, code.c_str()));
        ASSERT_EQ(LUA_OK, lua_pcall(L, 0, 1, 0));
        EXPECT_EQ(lua_Number(c.value), lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    // The header's version text is joined into the script by literal concatenation.
    EXPECT_EQ("", Run("assert(ssl.version_string == '" OPENSSL_VERSION_STR "')"));
}

} // namespace
