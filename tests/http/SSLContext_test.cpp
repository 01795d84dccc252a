// The TLS context against the openssl command on the other side (s_server when we are the
// client, s_client when we are the server), and in-process pairs of our own contexts.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "OpensslPeer.h"
#include "TestSupport.h"
#include "common/CryptTestSupport.h"
#include "http/BioStream.h"
#include "http/EvpWrappers.h"
#include "http/KeyFile.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace VykCore;
using VykTest::OpensslPeer;

namespace {

std::string g_dir;

std::string Sh(const std::string& cmd)
{
    std::string full = "cd '" + g_dir + "' && " + cmd + " 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string Path(const std::string& name) { return g_dir + "/" + name; }
wxString WPath(const std::string& name) { return wxString::FromUTF8(Path(name)); }

std::unique_ptr<CSSLCert> LoadCert(const std::string& name)
{
    return std::unique_ptr<CSSLCert>(CSSLCert::DecodeFile(WPath(name)));
}

std::unique_ptr<CEvpPkey> LoadKey(const std::string& name)
{
    BIO* in = BIO_new_file(Path(name).c_str(), "r");
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    return std::unique_ptr<CEvpPkey>(CEvpPkey::FromEVP_PKEY(key, false));
}

std::string Utf8(const wxString& s) { return std::string(s.utf8_str().data()); }

std::string HexOf(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
std::string HexOf(const wxMemoryBuffer& b)
{
    return HexOf(static_cast<const unsigned char*>(b.GetData()), b.GetDataLen());
}

// The hex bytes that s_server -msg printed for the first ClientHello, as one text.
std::string ClientHelloHex(const std::string& output)
{
    const size_t at = output.find(", ClientHello");
    if (at == std::string::npos) return std::string();
    size_t pos = output.find('\n', at);
    std::string hex;
    while (pos != std::string::npos && pos + 1 < output.size()) {
        const size_t end = output.find('\n', pos + 1);
        const std::string line = output.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(static_cast<unsigned char>(c)));
        pos = end;
    }
    return hex;
}

class SSLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vyk-tls-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        VykTest::WriteFile(Path("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                                           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        VykTest::WriteFile(Path("srv.ext"), "basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                                            "subjectAltName=DNS:good.example,DNS:*.wild.example,IP:127.0.0.1\n"
                                            "extendedKeyUsage=serverAuth,clientAuth\n");
        // Two certificate authorities: the trusted one and another.
        for (const char* ca : {"ca", "other"}) {
            const std::string n = ca;
            Sh("openssl req -x509" + ec + " -keyout " + n + ".key -out " + n + ".pem -days 30 -subj '/O=Vyk Test/CN=" + n +
               " CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        }
        // Leaves: the server's (names in the alternative names), a client's, one by the other CA.
        const struct {
            const char* name;
            const char* ca;
            const char* cn;
        } leaves[] = {{"srv", "ca", "good.example"}, {"cli", "ca", "client.example"}, {"foreign", "other", "good.example"}};
        for (const auto& l : leaves) {
            const std::string n = l.name, ca = l.ca;
            Sh("openssl req -new" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '/O=Vyk Test/CN=" + l.cn + "'");
            Sh("openssl x509 -req -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " + n +
               ".pem -days 30 -extfile srv.ext");
        }
        // Self-signed server certificates: one, and another of the same name with another key.
        for (const char* n : {"self", "self2"}) {
            Sh("openssl req -x509" + ec + " -keyout " + std::string(n) + ".key -out " + n +
               ".pem -days 30 -subj '/CN=good.example' -addext subjectAltName=DNS:good.example");
        }
        // Expired: a leaf of the trusted CA and a self-signed one.
        VykTest::WriteFile(Path("ca.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                                           "serial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n"
                                           "[p]\ncommonName=supplied\n");
        VykTest::WriteFile(Path("index.txt"), "");
        VykTest::WriteFile(Path("serial"), "01\n");
        Sh("openssl req -new" + ec + " -keyout expired.key -out expired.csr -subj '/CN=good.example' "
           "-addext subjectAltName=DNS:good.example");
        Sh("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z -extfile srv.ext");
        Sh("openssl req -new" + ec + " -keyout selfexp.key -out selfexp.csr -subj '/CN=selfexp.example'");
        Sh("openssl ca -batch -config ca.cnf -selfsign -keyfile selfexp.key -in selfexp.csr -out selfexp.pem -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z");
        for (const char* n : {"ca", "other", "srv", "cli", "foreign", "self", "self2", "expired", "selfexp"})
            ASSERT_TRUE(LoadCert(std::string(n) + ".pem")) << n;
    }
    static void TearDownTestSuite() { Sh("cd / && rm -rf '" + g_dir + "'"); }
};

// A client context that trusts the named certificate files and verifies the peer.
std::unique_ptr<CSSLContext> VerifyingClient(std::initializer_list<const char*> trusted, int mode = SSL_VERIFY_PEER)
{
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_client_method()));
    for (const char* t : trusted) EXPECT_EQ(1, ctx->LoadVerifyLocations(WPath(t)));
    ctx->SetVerify(mode);
    return ctx;
}

// A server context with the named certificate and key.
std::unique_ptr<CSSLContext> Server(const std::string& name)
{
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_server_method()));
    EXPECT_TRUE(ctx->UseCertificate(*LoadCert(name + ".pem")));
    EXPECT_TRUE(ctx->UsePrivateKey(*LoadKey(name + ".key")));
    return ctx;
}

// One TLS connection of ours on a non-blocking socket.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    wxString error;
    ~Conn()
    {
        SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    bool Handshake(long timeoutSec = 15) { return SSLHandshakeWithTimeout(ssl, timeoutSec, &error); }
    long VerifyResult() const { return SSL_get_verify_result(ssl); }
    // Reads until the text arrived (true), or the connection failed, ended or the time ran out.
    bool ReadUntil(const std::string& text, std::string& got, long timeoutSec = 15)
    {
        char buf[4096];
        for (;;) {
            if (got.find(text) != std::string::npos) return true;
            ERR_clear_error();
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                got.append(buf, size_t(r));
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            if (!BioWaitWithTimeout(SSL_get_rbio(ssl), e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE, timeoutSec))
                return false;
        }
    }
    bool Write(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            const int r = SSL_write(ssl, text.data() + done, int(text.size() - done));
            if (r > 0) {
                done += size_t(r);
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            if (!BioWaitWithTimeout(SSL_get_rbio(ssl), e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE, 15)) return false;
        }
        return true;
    }
};

// Connects a client connection of the context to 127.0.0.1:port for the host.
bool ConnectClient(const CSSLContext& ctx, int port, const wxString& host, Conn& c)
{
    c.fd = VykTest::ConnectLoopback(port);
    if (c.fd < 0) return false;
    VykTest::SetNonBlocking(c.fd);
    c.ssl = ctx.NewConnection(host, &c.error);
    if (!c.ssl) return false;
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_connect_state(c.ssl);
    return true;
}

// s_server with the named certificate on a port of its choosing; extra options after.
bool StartServer(OpensslPeer& peer, const std::string& cert, std::vector<std::string> extra, int& port)
{
    std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:0", "-cert", cert + ".pem", "-key", cert + ".key"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!peer.Start(g_dir, args) || !peer.WaitFor("ACCEPT 127.0.0.1:")) return false;
    // The port follows on the same line.
    if (!peer.WaitFor("\n")) return false;
    port = VykTest::AcceptedPort(peer.Output());
    return port > 0;
}

// Accepts the s_client connection on the listener into c, as a server connection of ctx.
bool AcceptServer(const CSSLContext& ctx, int listener, Conn& c)
{
    c.fd = VykTest::AcceptWithin(listener, 20);
    if (c.fd < 0) return false;
    VykTest::SetNonBlocking(c.fd);
    c.ssl = ctx.NewConnection(wxString(), &c.error);
    if (!c.ssl) return false;
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_accept_state(c.ssl);
    return true;
}

// s_client towards our listener on port, with extra options.
bool StartClient(OpensslPeer& peer, int port, std::vector<std::string> extra)
{
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return peer.Start(g_dir, args);
}

TEST_F(SSLContextTest, VerificationIsOffUntilTheOwnerSetsAMode)
{
    CSSLContext ctx(TLS_client_method());
    ASSERT_NE(nullptr, ctx.ToSSL_CTX());
    EXPECT_EQ(SSL_VERIFY_NONE, ctx.GetVerifyMode());
    EXPECT_FALSE(ctx.IsVerifyingPeer());
    EXPECT_EQ(&CSSLContext::SSLVerifyCallback, SSL_CTX_get_verify_callback(ctx.ToSSL_CTX()));
    ctx.SetVerify(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_TRUE(ctx.IsVerifyingPeer());
    EXPECT_EQ(&CSSLContext::SSLVerifyCallback, SSL_CTX_get_verify_callback(ctx.ToSSL_CTX()));
    // A copy shares the one OpenSSL context.
    CSSLContext copy(ctx);
    EXPECT_EQ(ctx.ToSSL_CTX(), copy.ToSSL_CTX());
    EXPECT_TRUE(copy.IsVerifyingPeer());
}

TEST_F(SSLContextTest, ClientVerifiesTheServerCertificateAndHost)
{
    struct Case {
        const char* serverCert;
        std::vector<const char*> trusted;
        const char* host;
        bool ok;
        long verify; // our side's verification result
    } cases[] = {
        {"srv", {"ca.pem"}, "good.example", true, X509_V_OK},
        {"srv", {"ca.pem"}, "127.0.0.1", true, X509_V_OK},
        {"srv", {"ca.pem"}, "[127.0.0.1]", true, X509_V_OK},
        {"srv", {"ca.pem"}, "a.wild.example", true, X509_V_OK},
        {"srv", {"ca.pem"}, "bad.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"srv", {"ca.pem"}, "a.b.wild.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"srv", {"ca.pem"}, "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"srv", {}, "good.example", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"srv", {"other.pem"}, "good.example", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"foreign", {"ca.pem"}, "good.example", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", {"ca.pem"}, "good.example", false, X509_V_ERR_CERT_HAS_EXPIRED},
        // A self-signed certificate only when that very certificate is trusted.
        {"self", {}, "good.example", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self", {"ca.pem"}, "good.example", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self", {"self2.pem"}, "good.example", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self", {"self.pem"}, "good.example", true, X509_V_OK},
        {"self", {"self.pem"}, "bad.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serverCert) + " for " + c.host);
        OpensslPeer peer;
        int port = 0;
        ASSERT_TRUE(StartServer(peer, c.serverCert, {"-naccept", "1"}, port)) << peer.Output();
        std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_client_method()));
        for (const char* t : c.trusted) ASSERT_EQ(1, ctx->LoadVerifyLocations(WPath(t)));
        ctx->SetVerify(SSL_VERIFY_PEER);
        Conn conn;
        ASSERT_TRUE(ConnectClient(*ctx, port, wxString::FromUTF8(c.host), conn)) << Utf8(conn.error);
        CLogCapture log;
        EXPECT_EQ(c.ok, conn.Handshake()) << Utf8(conn.error);
        EXPECT_EQ(c.verify, conn.VerifyResult());
        if (!c.ok) {
            EXPECT_NE(std::string::npos, Utf8(conn.error).find(X509_verify_cert_error_string(c.verify))) << Utf8(conn.error);
            // The verify callback logs the failure as a warning, whatever the trace masks.
            EXPECT_LE(1u, log.Count(wxString::Format("SSLVerifyCallback() - verify error %ld:", c.verify)));
        }
    }
}

TEST_F(SSLContextTest, WithoutAVerifyModeTheHandshakeGoesOnAndLogsTheFailure)
{
    OpensslPeer peer;
    int port = 0;
    ASSERT_TRUE(StartServer(peer, "self", {"-naccept", "1"}, port)) << peer.Output();
    CSSLContext ctx(TLS_client_method());
    Conn conn;
    ASSERT_TRUE(ConnectClient(ctx, port, "bad.example", conn));
    CLogCapture log;
    EXPECT_TRUE(conn.Handshake()) << Utf8(conn.error);
    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, conn.VerifyResult());
    EXPECT_EQ(1u, log.Count("SSLVerifyCallback() - verify error 18:"));
}

TEST_F(SSLContextTest, ServerIsVerifiedByOpensslClient)
{
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {{"good.example", true}, {"bad.example", false}};
    std::unique_ptr<CSSLContext> ctx = Server("srv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int port = 0;
        const int listener = VykTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        OpensslPeer peer;
        ASSERT_TRUE(StartClient(peer, port, {"-CAfile", "ca.pem", "-verify_return_error", "-verify_hostname", c.host}));
        Conn conn;
        const bool accepted = AcceptServer(*ctx, listener, conn);
        close(listener);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(c.ok, conn.Handshake()) << Utf8(conn.error);
        if (c.ok) {
            EXPECT_TRUE(peer.WaitFor("Verify return code: 0 (ok)")) << peer.Output();
            ASSERT_TRUE(conn.Write("hello from the server\n"));
            EXPECT_TRUE(peer.WaitFor("hello from the server")) << peer.Output();
        } else {
            EXPECT_TRUE(peer.WaitFor("hostname mismatch")) << peer.Output();
        }
    }
}

TEST_F(SSLContextTest, ServerVerifiesTheClientCertificate)
{
    struct Case {
        const char* cert; // null: none
        bool ok;
        long verify;
    } cases[] = {
        {"cli", true, X509_V_OK},
        {nullptr, false, X509_V_OK},
        {"foreign", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"self", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"expired", false, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    std::unique_ptr<CSSLContext> ctx = Server("srv");
    ASSERT_EQ(1, ctx->LoadVerifyLocations(WPath("ca.pem")));
    ctx->SetVerify(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert ? c.cert : "no certificate");
        int port = 0;
        const int listener = VykTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        std::vector<std::string> extra{"-CAfile", "ca.pem", "-tls1_2"};
        if (c.cert) {
            extra.insert(extra.end(), {"-cert", std::string(c.cert) + ".pem", "-key", std::string(c.cert) + ".key"});
        }
        OpensslPeer peer;
        ASSERT_TRUE(StartClient(peer, port, extra));
        Conn conn;
        const bool accepted = AcceptServer(*ctx, listener, conn);
        close(listener);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(c.ok, conn.Handshake()) << Utf8(conn.error);
        EXPECT_EQ(c.verify, conn.VerifyResult());
        if (c.ok) {
            X509* seen = SSL_get1_peer_certificate(conn.ssl);
            ASSERT_NE(nullptr, seen);
            std::unique_ptr<CSSLCert> peerCert(CSSLCert::FromX509(seen, false));
            EXPECT_EQ(LoadCert("cli.pem")->GetFingerprint(), peerCert->GetFingerprint());
        }
    }
}

TEST_F(SSLContextTest, ClientHelloCarriesTheTrustedCAKeysExtension)
{
    std::unique_ptr<CSSLCert> ca = LoadCert("ca.pem"), other = LoadCert("other.pem");
    const wxMemoryBuffer caName = ca->GetEncodedSubjectName(), otherName = other->GetEncodedSubjectName();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CSSLContext> ctx = VerifyingClient({"ca.pem"});
        ASSERT_TRUE(ctx->AddClientCustomExt(kTrustedCAKeysExtType, otherName));
        // A second registration is refused by OpenSSL, but its body replaces the first.
        EXPECT_FALSE(ctx->AddClientCustomExt(kTrustedCAKeysExtType, caName));
        const std::string body = HexOf(ctx->GetTrustedCAExt());
        ASSERT_EQ(caName.GetDataLen() + 5, ctx->GetTrustedCAExt().GetDataLen());
        OpensslPeer peer;
        int port = 0;
        ASSERT_TRUE(StartServer(peer, "srv", {"-naccept", "1", "-msg", version}, port)) << peer.Output();
        Conn conn;
        ASSERT_TRUE(ConnectClient(*ctx, port, "good.example", conn));
        ASSERT_TRUE(conn.Handshake()) << Utf8(conn.error);
        ASSERT_TRUE(peer.WaitFor(", ServerHello")) << peer.Output(); // printed after the ClientHello
        const std::string hello = ClientHelloHex(peer.Output());
        ASSERT_FALSE(hello.empty()) << peer.Output();
        // Type 3, the body's length, the body: the trusted CA's name.
        char head[32];
        std::snprintf(head, sizeof head, "0003%04zx", body.size() / 2);
        EXPECT_NE(std::string::npos, hello.find(head + body)) << hello;
        EXPECT_EQ(std::string::npos, hello.find(HexOf(otherName)));
        const bool tls13 = std::string(version) == "-tls1_3";
        EXPECT_EQ(tls13 ? TLS1_3_VERSION : TLS1_2_VERSION, SSL_version(conn.ssl));
    }
}

TEST_F(SSLContextTest, TrustedCABodyLayoutAndSharing)
{
    // A 95-byte name gives a 100-byte body: list length, x509_name, name length, name.
    wxMemoryBuffer name;
    for (int i = 0; i < 95; ++i) name.AppendByte(char(i));
    CSSLContext ctx(TLS_client_method());
    EXPECT_TRUE(ctx.GetTrustedCAExt().IsEmpty());
    ASSERT_TRUE(ctx.CopyTrustedCA(name));
    const wxMemoryBuffer body = ctx.GetTrustedCAExt();
    ASSERT_EQ(100u, body.GetDataLen());
    EXPECT_EQ("006202005f", HexOf(body).substr(0, 10));
    EXPECT_EQ(HexOf(name), HexOf(body).substr(10));
    // Every copy sees the one body; a new body replaces it for all of them.
    std::unique_ptr<CSSLContext> copy(new CSSLContext(ctx));
    EXPECT_EQ(HexOf(body), HexOf(copy->GetTrustedCAExt()));
    wxMemoryBuffer shorter;
    shorter.AppendData("\x30\x00", 2);
    ASSERT_TRUE(copy->CopyTrustedCA(shorter));
    EXPECT_EQ("000502000230" "00", HexOf(ctx.GetTrustedCAExt()));
    copy.reset();
    EXPECT_EQ(7u, ctx.GetTrustedCAExt().GetDataLen());
    // Names too long for the 16-bit lengths, and empty data, are refused.
    wxMemoryBuffer huge;
    huge.SetBufSize(65533);
    huge.SetDataLen(65533);
    EXPECT_FALSE(ctx.CopyTrustedCA(huge));
    EXPECT_FALSE(ctx.CopyTrustedCA(wxMemoryBuffer()));
    EXPECT_FALSE(ctx.AddClientCustomExt(kTrustedCAKeysExtType, wxMemoryBuffer()));
    EXPECT_EQ(7u, ctx.GetTrustedCAExt().GetDataLen());
}

} // namespace
