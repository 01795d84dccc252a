// The TLS context against the openssl command on the other side (s_server when we are the
// client, s_client when we are the server), and in-process pairs of our own contexts.
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "OpensslPeer.h"
#include "TestSupport.h"
#include "http/TestPki.h"
#include "http/TlsConn.h"
#include "common/crypto/CryptTestSupport.h"
#include "http/BioStream.h"
#include "http/openssl/EvpWrappers.h"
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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace VykCore;
using VykTest::OpensslPeer;

namespace {

// Empty until SetUpTestSuite has made the directory. Sh, Path and the peers' working directory all
// build on it, so the helpers below work in tests of the fixture and not before it is set up.
std::string g_dir;

// Commands run inside g_dir, which is why the openssl calls can use bare names such as "self.key".
// What the command prints comes back as the result, binary output included.
std::string Sh(const std::string& cmd) { return VykTest::ShellIn(g_dir, cmd); }

std::string Path(const std::string& name) { return g_dir + "/" + name; }
wxString WPath(const std::string& name) { return wxString::FromUTF8(Path(name)); }

std::unique_ptr<CSSLCert> LoadCert(const std::string& name)
{
    // The caller owns the result. It is null for a file that cannot be decoded; the tests that
    // dereference it at once rely on SetUpTestSuite having loaded each generated certificate
    // successfully.
    return std::unique_ptr<CSSLCert>(CSSLCert::DecodeFile(WPath(name)));
}

std::unique_ptr<CEvpPkey> LoadKey(const std::string& name)
{
    BIO* in = BIO_new_file(Path(name).c_str(), "r");
    // A file that cannot be opened leaves both pointers null, and BIO_free accepts null, so there
    // is one path through the function for success and failure.
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    return std::unique_ptr<CEvpPkey>(CEvpPkey::FromEVP_PKEY(key, false));
}

// utf8_str() gives a temporary buffer that is gone at the end of the statement, so the bytes are
// copied into a std::string here. Text after an embedded zero byte would be cut off.
std::string Utf8(const wxString& s) { return std::string(s.utf8_str().data()); }

std::string HexOf(const unsigned char* p, size_t n)
{
    // Lower case matters: the results are compared with literals such as "006202005f" and searched
    // for next to text printed with %04zx. The byte 0x2f becomes '2' (0x2f >> 4) and 'f' (0x2f &
    // 15).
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

using VykTest::ClientHelloHex;

class SSLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This must be a writable array and not a pointer to a literal, because mkdtemp writes the
        // chosen name over the X characters.
        char tmpl[] = "/tmp/vyk-tls-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        const std::string ec = VykTest::EcKeyOption();
        VykTest::WriteFile(Path("ca.ext"), VykTest::CaExtensions());
        // One extension file serves the leaves of both authorities and the expired one, so they
        // differ in issuer, key or dates but not in names. Both key usages are listed because the
        // same kind of leaf is used as a server's and as a client's certificate. Host checks go by
        // these alternative names: two DNS patterns and one address.
        VykTest::WriteFile(Path("srv.ext"), "basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                                            "subjectAltName=DNS:good.example,DNS:*.wild.example,IP:127.0.0.1\n"
                                            "extendedKeyUsage=serverAuth,clientAuth\n");
        // Two certificate authorities: the trusted one and another.
        for (const char* ca : {"ca", "other"}) VykTest::MakeCaCert(g_dir, ca, "/O=Vyk Test/CN=" + std::string(ca) + " CA");
        // Leaves: the server's (names in the alternative names), a client's, one by the other CA.
        const struct {
            const char* name;
            const char* ca;
            const char* cn;
        } leaves[] = {{"srv", "ca", "good.example"}, {"cli", "ca", "client.example"}, {"foreign", "other", "good.example"}};
        // "foreign" repeats the subject and names of "srv" and differs by its issuer, so when it
        // is refused by a context that trusts "ca", the issuer is the reason.
        for (const auto& l : leaves)
            VykTest::MakeIssuedCert(g_dir, l.name, std::string("/O=Vyk Test/CN=") + l.cn, l.ca, "srv.ext");
        // Self-signed server certificates: one, and another of the same name with another key.
        for (const char* n : {"self", "self2"}) {
            Sh("openssl req -x509" + ec + " -keyout " + std::string(n) + ".key -out " + n +
               ".pem -days 30 -subj '/CN=good.example' -addext subjectAltName=DNS:good.example");
        }
        // The same name and key as "self", but another certificate.
        Sh("openssl req -x509 -key self.key -out selfsame.pem -days 30 -subj '/CN=good.example' "
           "-addext subjectAltName=DNS:good.example");
        // Expired: a leaf of the trusted CA and a self-signed one.
        VykTest::WriteOpensslCaConfig(g_dir, true);
        // An expired certificate takes two steps: a request here, then "openssl ca", which accepts
        // explicit start and end dates. The config file written just before must exist by then.
        Sh("openssl req -new" + ec + " -keyout expired.key -out expired.csr -subj '/CN=good.example' "
           "-addext subjectAltName=DNS:good.example");
        // The validity month lies in the past, while the issuer and the names from srv.ext are
        // good. Expiry is thus the one thing a verifier can object to.
        Sh("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z -extfile srv.ext");
        Sh("openssl req -new" + ec + " -keyout selfexp.key -out selfexp.csr -subj '/CN=selfexp.example'");
        // With -selfsign the request's own key signs the certificate, so no -cert is given and
        // issuer and subject are the same.
        Sh("openssl ca -batch -config ca.cnf -selfsign -keyfile selfexp.key -in selfexp.csr -out selfexp.pem -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z");
        // The results of the Sh calls above are not looked at, so a failed openssl command would
        // first show here, by the name of the certificate it should have made, and not as a
        // puzzling failure in some later test.
        for (const char* n : {"ca", "other", "srv", "cli", "foreign", "self", "self2", "selfsame", "expired", "selfexp"})
            ASSERT_TRUE(LoadCert(std::string(n) + ".pem")) << n;
    }
    // The shell starts inside the directory it is about to remove, so it steps out to / first.
    static void TearDownTestSuite() { Sh("cd / && rm -rf '" + g_dir + "'"); }
};

// A client context that trusts the named certificate files and verifies the peer.
std::unique_ptr<CSSLContext> VerifyingClient(std::initializer_list<const char*> trusted, int mode = SSL_VERIFY_PEER)
{
    // A new context does not verify, so the mode has to be set explicitly. With an empty list the
    // context trusts nothing, which tests use to provoke an unknown issuer. Failures are reported
    // with EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_client_method()));
    for (const char* t : trusted) EXPECT_EQ(1, ctx->LoadVerifyLocations(WPath(t)));
    ctx->SetVerify(mode);
    return ctx;
}

// A server context with the named certificate and key.
std::unique_ptr<CSSLContext> Server(const std::string& name)
{
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_server_method()));
    // The temporary certificate is destroyed at the end of this statement, and the key likewise on
    // the next line; the context goes on with references of its own. The certificate goes in first
    // so that the key can be compared with it when it is added.
    EXPECT_TRUE(ctx->UseCertificate(*LoadCert(name + ".pem")));
    EXPECT_TRUE(ctx->UsePrivateKey(*LoadKey(name + ".key")));
    return ctx;
}

using Conn = VykTest::TlsConn;

// Connects a client connection of the context to 127.0.0.1:port for the host.
bool ConnectClient(const CSSLContext& ctx, int port, const wxString& host, Conn& c)
{
    c.fd = VykTest::ConnectLoopback(port);
    if (c.fd < 0) return false;
    // On a blocking socket a read inside OpenSSL would itself wait for the peer, without limit,
    // and the time-out given to Handshake could not take effect.
    VykTest::SetNonBlocking(c.fd);
    // A verifying context needs the host here, before the handshake, since the certificate's names
    // are checked as part of verification. A refused host gives null, with the reason in c.error.
    c.ssl = ctx.NewConnection(host, &c.error);
    if (!c.ssl) return false;
    // OpenSSL attaches the socket without taking ownership of it, so freeing the connection does
    // not close the descriptor.
    SSL_set_fd(c.ssl, c.fd);
    // SSL_do_handshake fails on a connection whose role has not been set, so this has to come
    // before the first Handshake call.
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
    // The output arrives in pieces, so the number is parsed after the end of its line has been
    // seen; otherwise 43121 might be read as 431. A result of zero or less counts as a failed
    // start.
    port = VykTest::AcceptedPort(peer.Output());
    return port > 0;
}

// A key file as EncryptPrivateKey writes it, from the named certificate and key.
std::string KeyFile(const std::string& cert, const std::string& key, const std::string& name)
{
    // Certificate and key are named separately so that a test can also write a pair that does not
    // belong together. Callers provision the test secrets first, and clear them when done. The
    // name is returned even after a failure, which EXPECT has then recorded, so the call can be
    // nested in WPath.
    EXPECT_TRUE(EncryptPrivateKey(WPath(name), *LoadKey(key + ".key"), *LoadCert(cert + ".pem")));
    return name;
}

// Accepts the s_client connection on the listener into c, as a server connection of ctx.
bool AcceptServer(const CSSLContext& ctx, int listener, Conn& c)
{
    // The wait is bounded, so a client that fails to start makes the test fail instead of hang.
    c.fd = VykTest::AcceptWithin(listener, 20);
    if (c.fd < 0) return false;
    VykTest::SetNonBlocking(c.fd);
    // A server has no host to check, so the name is empty. That is accepted even when the context
    // verifies client certificates.
    c.ssl = ctx.NewConnection(wxString(), &c.error);
    if (!c.ssl) return false;
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_accept_state(c.ssl);
    return true;
}

// s_client towards our listener on port, with extra options.
bool StartClient(OpensslPeer& peer, int port, std::vector<std::string> extra)
{
    // This returns once the process is started, without waiting for the connection. The listener
    // must exist by then, because s_client connects right away; AcceptServer does the waiting.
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
    // The callback is installed even while the mode is SSL_VERIFY_NONE. That is how a failed
    // verification still gets logged when the handshake is allowed to go on.
    EXPECT_EQ(&CSSLContext::SSLVerifyCallback, SSL_CTX_get_verify_callback(ctx.ToSSL_CTX()));
    ctx.SetVerify(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // The mode holds two flags here, so IsVerifyingPeer has to look for SSL_VERIFY_PEER among them
    // and not compare the whole mode with it.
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
        // The rows cover how the name is matched: the brackets of an address literal come off
        // before the check, an address is compared with the IP entry and not with DNS names, and
        // *.wild.example stands for exactly one label, so a.wild.example passes and
        // a.b.wild.example does not.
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
        {"self", {"selfsame.pem"}, "good.example", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self", {"self.pem"}, "good.example", true, X509_V_OK},
        {"self", {"self.pem"}, "bad.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serverCert) + " for " + c.host);
        OpensslPeer peer;
        int port = 0;
        // With -naccept 1 the server ends after one connection. Each row gets its own server and
        // its own context, so nothing learnt in one row can help the next.
        ASSERT_TRUE(StartServer(peer, c.serverCert, {"-naccept", "1"}, port)) << peer.Output();
        // Built by hand because VerifyingClient takes an initializer list, which the row's vector
        // cannot be turned into.
        std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_client_method()));
        for (const char* t : c.trusted) ASSERT_EQ(1, ctx->LoadVerifyLocations(WPath(t)));
        ctx->SetVerify(SSL_VERIFY_PEER);
        Conn conn;
        ASSERT_TRUE(ConnectClient(*ctx, port, wxString::FromUTF8(c.host), conn)) << Utf8(conn.error);
        CLogCapture log;
        EXPECT_EQ(c.ok, conn.Handshake()) << Utf8(conn.error);
        EXPECT_EQ(c.verify, conn.VerifyResult());
        if (!c.ok) {
            // The error must carry OpenSSL's own text for the expected code, so a handshake that
            // failed for another reason, such as a lost connection, does not pass as a match.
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
    // Both the issuer and the host are wrong here. Since the context has no verify mode, neither
    // stops the handshake; the self-signed error stays readable as the verification result for
    // whoever wants to check it afterwards.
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
    // The server's credentials from a key file, the CA as the manager's certificate.
    ASSERT_TRUE(VykTest::ProvisionTestSecrets());
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_server_method()));
    // Zero means that the certificate, the key and the validation against ca.pem all succeeded.
    // Without a manager certificate this leaf would be refused, as its issuer would be unknown.
    ASSERT_EQ(0, ctx->UseCredentials(WPath(KeyFile("srv", "srv", "srv.kf")), WPath("ca.pem")));
    // The secrets are needed to open the key file. The context holds the opened key from here on,
    // so the handshakes below work without them.
    ProvisionedSecrets::Clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int port = 0;
        // The listener has to be open before s_client starts. A connection that arrives before
        // AcceptServer is called waits in the listener's queue.
        const int listener = VykTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        OpensslPeer peer;
        // Without -verify_return_error s_client would report the wrong name and carry on; with it
        // the client breaks off, and our side's Handshake fails as the table expects.
        ASSERT_TRUE(StartClient(peer, port, {"-CAfile", "ca.pem", "-verify_return_error", "-verify_hostname", c.host}));
        Conn conn;
        const bool accepted = AcceptServer(*ctx, listener, conn);
        // Closed before the assertion, because a failing ASSERT leaves the test at once and would
        // leave the descriptor open.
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
        // This stays X509_V_OK when the client sends no certificate, since there was nothing to
        // verify. In that row the failed handshake is what shows the refusal, so code must not
        // take an OK result alone as proof of a verified peer.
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
    // SSL_VERIFY_PEER alone makes a server ask for a certificate but accept a client that sends
    // none. The second flag turns that case into a failure.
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
            // The comparison shows that the certificate the server saw is the very one s_client
            // was given, not just some certificate the CA has issued.
            EXPECT_EQ(LoadCert("cli.pem")->GetFingerprint(), peerCert->GetFingerprint());
        }
    }
}

// Reads from the connection (data is dropped) until done() holds, the connection ends or
// about the time ran out; each wait for data is at most one second, so done() is seen soon.
template <class Done>
bool PumpUntil(Conn& conn, Done done, int maxSec = 20)
{
    // OpenSSL handles a peer's request for a new handshake while the application reads. Without
    // these reads our side would not answer it and the awaited output would not appear.
    std::string sink;
    for (int i = 0; i < maxSec; ++i) {
        if (done()) return true;
        // The search text is one the peer does not send, so ReadUntil returns false both when its
        // second is over and when the connection has ended. The retry flag of the read BIO tells
        // them apart: it is set when the last read merely found no data yet, and clear after an
        // end or an error.
        if (!conn.ReadUntil("\x01never\x01", sink, 1) && !BIO_should_retry(SSL_get_rbio(conn.ssl))) {
            // Ended or failed: a last look.
            ERR_clear_error();
            return done();
        }
    }
    return done();
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    // The search moves on by one character, not by the length of the match, so overlapping matches
    // count too: "aa" occurs twice in "aaa". The message names searched for here do not overlap
    // themselves.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SSLContextTest, ClientRefusesRenegotiationAfterTheHandshake)
{
    // The run with a plain OpenSSL context is the control: it shows that this server really does
    // renegotiate when the client lets it, so the refusal in the other run comes from our context.
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our context" : "raw OpenSSL context (renegotiates)");
        OpensslPeer peer;
        int port = 0;
        // TLS 1.3 has no renegotiation, so the version is held at 1.2. With -msg the server prints
        // each protocol message, which is what the test counts.
        ASSERT_TRUE(StartServer(peer, "srv", {"-naccept", "1", "-tls1_2", "-msg"}, port)) << peer.Output();
        CSSLContext ctx(TLS_client_method());
        SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
        Conn conn;
        if (ours) {
            ASSERT_TRUE(ConnectClient(ctx, port, "good.example", conn));
        } else {
            conn.fd = VykTest::ConnectLoopback(port);
            VykTest::SetNonBlocking(conn.fd);
            conn.ssl = SSL_new(raw);
            SSL_set_fd(conn.ssl, conn.fd);
            SSL_set_connect_state(conn.ssl);
        }
        SSL_CTX_free(raw); // the connection keeps its own reference
        // The info callback writes its trace under this mask, so the mask has to be active before
        // the handshake for the log counts below to hold.
        CTraceMasks masks({"SSL"});
        CLogCapture log;
        ASSERT_TRUE(conn.Handshake()) << Utf8(conn.error);
        // The option is looked up on the connection, after its handshake. The log line confirms
        // that it was our callback that set it, and that it did so once.
        EXPECT_EQ(ours, (SSL_get_options(conn.ssl) & SSL_OP_NO_RENEGOTIATION) != 0);
        EXPECT_EQ(ours ? 1u : 0u, log.Count("SSL3 disable renegotiation"));
        // The server prints this once its handshake is complete. Waiting for it makes sure the
        // command that follows is sent to a server that can act on it.
        ASSERT_TRUE(peer.WaitFor("Secure Renegotiation IS supported"));
        ASSERT_TRUE(peer.Send("r\n")); // the server asks for a new handshake
        ASSERT_TRUE(peer.WaitFor(", HelloRequest")) << peer.Output();
        if (ours) {
            // The peer's output is read by a thread of its own: after our side ended, its last
            // lines may still be on their way.
            EXPECT_TRUE(PumpUntil(conn, [&] { return peer.Output().find("warning no_renegotiation") != std::string::npos; }) ||
                        peer.WaitFor("warning no_renegotiation"))
                << peer.Output();
            // One ClientHello is that of the first handshake; a second would mean that the client
            // had begun to renegotiate.
            EXPECT_EQ(1u, Occurrences(peer.Output(), ", ClientHello"));
            EXPECT_EQ(1u, log.Count("SSL3 alert write:warning:no renegotiation"));
        } else {
            // Each full handshake has two Finished messages, one from either side, so four of them
            // mean that the second handshake was completed and not just begun.
            EXPECT_TRUE(PumpUntil(conn, [&] { return Occurrences(peer.Output(), ", Finished") >= 4; }) ||
                        peer.WaitForCount(", Finished", 4))
                << peer.Output();
            EXPECT_EQ(2u, Occurrences(peer.Output(), ", ClientHello"));
            EXPECT_EQ(std::string::npos, peer.Output().find("no_renegotiation"));
        }
    }
}

TEST_F(SSLContextTest, ServerRefusesRenegotiationAfterTheHandshake)
{
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our context" : "raw OpenSSL context (renegotiates)");
        // Both allow client-initiated renegotiation; ours refuses it once a handshake is done.
        std::unique_ptr<CSSLContext> ctx = Server("srv");
        // An OpenSSL server turns down client-initiated renegotiation unless this option is set.
        // Without it the control run would not renegotiate, and our run would pass without our own
        // refusal being put to the test.
        ctx->SetOptions(long(SSL_OP_ALLOW_CLIENT_RENEGOTIATION));
        SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(raw, Path("srv.pem").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(raw, Path("srv.key").c_str(), SSL_FILETYPE_PEM));
        SSL_CTX_set_options(raw, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
        int port = 0;
        const int listener = VykTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        OpensslPeer peer;
        ASSERT_TRUE(StartClient(peer, port, {"-tls1_2", "-msg"}));
        Conn conn;
        bool accepted = false;
        if (ours) {
            accepted = AcceptServer(*ctx, listener, conn);
        } else {
            conn.fd = VykTest::AcceptWithin(listener, 20);
            accepted = conn.fd >= 0;
            if (accepted) {
                VykTest::SetNonBlocking(conn.fd);
                conn.ssl = SSL_new(raw);
                SSL_set_fd(conn.ssl, conn.fd);
                SSL_set_accept_state(conn.ssl);
            }
        }
        close(listener);
        SSL_CTX_free(raw);
        ASSERT_TRUE(accepted);
        CTraceMasks masks({"SSL"});
        CLogCapture log;
        ASSERT_TRUE(conn.Handshake()) << Utf8(conn.error);
        ASSERT_TRUE(peer.WaitFor("Secure Renegotiation IS supported")) << peer.Output();
        ASSERT_TRUE(peer.Send("R\n")); // the client starts a new handshake
        ASSERT_TRUE(peer.WaitFor("RENEGOTIATING")) << peer.Output();
        // This line can reach the server only if the client comes through its renegotiation, so
        // whether it arrives tells how the attempt ended.
        ASSERT_TRUE(peer.Send("after\n"));
        std::string got;
        // Reading is also what makes the server process the new ClientHello. In our run the client
        // gives up on the refusal and the text does not come; in the control run the handshake is
        // completed inside this read.
        const bool gotAfter = conn.ReadUntil("after\n", got, 20);
        if (ours) {
            EXPECT_FALSE(gotAfter);
            // The client's error text spells it with a space, while the message trace writes
            // no_renegotiation with an underscore. Both forms are used in this test, so a search
            // has to pick the right one.
            EXPECT_TRUE(peer.WaitFor("no renegotiation")) << peer.Output();
            EXPECT_EQ(1u, log.Count("SSL3 alert write:warning:no renegotiation"));
        } else {
            EXPECT_TRUE(gotAfter) << peer.Output();
            EXPECT_EQ(2u, Occurrences(peer.Output(), ", ClientHello")); // a second, completed handshake
            EXPECT_EQ(std::string::npos, peer.Output().find("no_renegotiation"));
        }
    }
}

TEST_F(SSLContextTest, StalledPeerEndsThroughTheBoundedWait)
{
    // What the peer sends before it stops answering (it keeps the connection open).
    struct Case {
        bool weAreClient;
        // The length is passed along with the literals because they contain zero bytes, where a
        // plain conversion would stop. The first record header announces 0x0040 = 64 bytes and 2
        // follow; the second announces 0x0100 = 256 and 3 follow. Either way our side must keep
        // waiting for the rest.
        std::string sent;
    } cases[] = {
        {true, ""},
        {true, std::string("\x16\x03\x03\x00\x40\x02\x00", 7)}, // a ServerHello cut short
        {false, ""},
        {false, std::string("\x16\x03\x01\x01\x00\x01\x00\x00", 8)}, // a ClientHello cut short
    };
    std::unique_ptr<CSSLContext> client = VerifyingClient({"ca.pem"});
    std::unique_ptr<CSSLContext> server = Server("srv");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weAreClient ? "client" : "server") + " after " + std::to_string(c.sent.size()) +
                     " bytes");
        int port = 0;
        const int listener = VykTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        Conn conn;
        int peerFd = -1;
        if (c.weAreClient) {
            // One thread can play both ends: the system completes the connection in the listener's
            // queue, so connecting does not need the accept to be under way.
            ASSERT_TRUE(ConnectClient(*client, port, "good.example", conn));
            peerFd = VykTest::AcceptWithin(listener, 20);
        } else {
            peerFd = VykTest::ConnectLoopback(port);
            ASSERT_TRUE(AcceptServer(*server, listener, conn));
        }
        ASSERT_GE(peerFd, 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(ssize_t(c.sent.size()), write(peerFd, c.sent.data(), c.sent.size()));
        }
        // The limit is one second. The peer's socket must stay open until this returns, because a
        // closed one would end the handshake with an end of file and not with the time-out under
        // test.
        EXPECT_FALSE(conn.Handshake(1));
        EXPECT_NE(std::string::npos, Utf8(conn.error).find("timed out")) << Utf8(conn.error);
        close(peerFd);
        close(listener);
    }
}

TEST_F(SSLContextTest, TricklingPeerCannotStretchTheHandshakeWait)
{
    // The peer announces a long ServerHello record and sends it a byte at a time, each byte
    // well within the wait for the next one: the handshake still ends at its time-out.
    int port = 0;
    const int listener = VykTest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    std::unique_ptr<CSSLContext> client = VerifyingClient({"ca.pem"});
    Conn conn;
    ASSERT_TRUE(ConnectClient(*client, port, "good.example", conn));
    const int peerFd = VykTest::AcceptWithin(listener, 20);
    ASSERT_GE(peerFd, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // The header announces 0x4000 = 16384 bytes, the largest plain TLS record, and the sixth
        // byte is the ServerHello type. The bytes after that are zeros, so the record remains
        // incomplete and there is nothing for OpenSSL to reject early.
        const std::string head("\x16\x03\x03\x40\x00\x02", 6);
        // At 50 ms a byte the whole loop would take about 819 seconds, so the one-second limit is
        // what ends the handshake. Some 20 bytes arrive in that second; a limit that started anew
        // with each byte would not run out.
        for (size_t i = 0; !stop.load() && i < 16384; ++i) {
            const char byte = i < head.size() ? head[i] : '\0';
            if (write(peerFd, &byte, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // This has to be EXPECT: an ASSERT would leave the function before the join, and destroying a
    // thread that has not been joined ends the program.
    EXPECT_FALSE(conn.Handshake(1));
    stop = true;
    // The thread writes to peerFd and reads stop, so it must be finished before the descriptor is
    // closed and the locals go away.
    trickle.join();
    EXPECT_NE(std::string::npos, Utf8(conn.error).find("timed out")) << Utf8(conn.error);
    close(peerFd);
    close(listener);
}

TEST_F(SSLContextTest, UseCredentialsTable)
{
    ASSERT_TRUE(VykTest::ProvisionTestSecrets());
    KeyFile("self", "self", "self.kf");
    KeyFile("cli", "cli", "cli.kf");
    KeyFile("selfexp", "selfexp", "selfexp.kf");
    // The certificate of "self" with the key of "self2": both parts load, but they do not belong
    // together, which must be noticed when the context is given them.
    KeyFile("self", "self2", "mismatch.kf");
    VykTest::WriteFile(Path("garbage.txt"), "not a certificate\n");
    // A certificate and an unencrypted key in one file are accepted too, so the encrypted form is
    // not required.
    VykTest::WriteFile(Path("plain.pem"), VykTest::ReadFile(Path("self.pem")) + VykTest::ReadFile(Path("self.key")));
    // The pass phrase block damaged: the key cannot be opened.
    std::string tampered = VykTest::ReadFile(Path("self.kf"));
    const size_t block = tampered.find("-----BEGIN MV PARAMETERS-----");
    ASSERT_NE(std::string::npos, block);
    // In a PEM block with header lines, an empty line separates them from the base64 data. The
    // search finds that line and the 2 skips both line ends, so data is the first base64
    // character.
    const size_t data = tampered.find("\n\n", block) + 2;
    // One base64 letter is swapped for another, so the block still parses as PEM but decodes to a
    // different value. The failure then comes from opening the key and not from reading the file.
    tampered[data + 10] = tampered[data + 10] == 'A' ? 'B' : 'A';
    VykTest::WriteFile(Path("tampered.kf"), tampered);

    struct Case {
        const char* agent;
        // The rows draw a distinction: a manager file that does not exist is passed over, so a
        // self-signed agent still loads, while one that exists but holds no certificate gives -1.
        // An empty string stands for no manager certificate.
        const char* manager;
        int expected; // 0, a verification code, or 1 for "some non-zero code"
        // Null marks a row that must succeed and selects which group of checks is run below.
        const char* message;
    } cases[] = {
        {"self.kf", "", 0, nullptr},
        {"self.kf", "missing.pem", 0, nullptr},
        {"plain.pem", "", 0, nullptr},
        {"cli.kf", "ca.pem", 0, nullptr},
        {"süß/ünïcode.kf", "süß/çà.pem", 0, nullptr},
        {"cli.kf", "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "Unable to load agent certificate for verification.\n"},
        {"cli.kf", "other.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "Unable to load agent certificate for verification.\n"},
        {"self.kf", "selfexp.pem", X509_V_ERR_CERT_HAS_EXPIRED, "Unable to load manager certificate for verification: "},
        {"self.kf", "garbage.txt", -1, "Unable to load manager certificate for verification: "},
        {"selfexp.kf", "", X509_V_ERR_CERT_HAS_EXPIRED, "Unable to load agent certificate for verification.\n"},
        {"missing.kf", "", 1, "Unable to load agent certificate for verification.\n"},
        {"self.pem", "", 1, "Unable to load agent private key.\n"},
        {"tampered.kf", "", 1, "Unable to load agent private key.\n"},
        {"mismatch.kf", "", 1, "Unable to load agent credentials: "},
    };
    // Paths are UTF-8.
    ASSERT_EQ(0, mkdir(Path("süß").c_str(), 0700));
    VykTest::WriteFile(Path("süß/ünïcode.kf"), VykTest::ReadFile(Path("cli.kf")));
    VykTest::WriteFile(Path("süß/çà.pem"), VykTest::ReadFile(Path("ca.pem")));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " with manager " + c.manager);
        CSSLContext ctx(TLS_server_method());
        CLogCapture log;
        // An empty manager name must stay empty. Through WPath it would turn into the directory's
        // own path, which is a different case.
        const int code = ctx.UseCredentials(WPath(c.agent), c.manager[0] ? WPath(c.manager) : wxString());
        if (c.expected == 1) {
            EXPECT_NE(0, code);
        } else {
            EXPECT_EQ(c.expected, code);
        }
        if (!c.message) {
            EXPECT_EQ(1, ctx.CheckPrivateKey());
            // The agent's own certificate is trusted by the context as well.
            std::unique_ptr<CSSLCert> agent(CSSLCert::DecodeFile(WPath(c.agent)));
            ASSERT_TRUE(agent);
            EXPECT_EQ(X509_V_OK, agent->Validate(ctx));
            // CheckPrivateKey shows that the pair matches; this shows that the agent's certificate
            // was put into the context as its own, not merely used for validation.
            EXPECT_NE(nullptr, SSL_CTX_get0_certificate(ctx.ToSSL_CTX()));
            continue;
        }
        // Other parts of the library may log records of their own during a failure, so only those
        // with the expected beginning are counted and examined, and exactly one must be found.
        size_t found = 0;
        for (const CapturedRecord& r : log.records) {
            if (!r.msg.StartsWith(c.message)) continue;
            ++found;
            EXPECT_EQ(wxLOG_Error, r.level);
            EXPECT_EQ("VykCore::CSSLContext::UseCredentials", r.func);
            EXPECT_TRUE(r.msg.Contains("Path is: ") || r.msg.StartsWith("Unable to load agent private key.")) << r.msg;
        }
        EXPECT_EQ(1u, found) << (log.records.empty() ? wxString("no records") : log.records.back().msg);
        // After any of these failures the context must not be left with a usable pair of
        // certificate and key.
        EXPECT_EQ(0, ctx.CheckPrivateKey());
    }
    ProvisionedSecrets::Clear();
}

TEST_F(SSLContextTest, ClientHelloCarriesTheTrustedCAKeysExtension)
{
    std::unique_ptr<CSSLCert> ca = LoadCert("ca.pem"), other = LoadCert("other.pem");
    const wxMemoryBuffer caName = ca->GetEncodedSubjectName(), otherName = other->GetEncodedSubjectName();
    // TLS 1.3 also with a server that asks for another key share (a second ClientHello).
    for (const char* version : {"-tls1_2", "-tls1_3", "-tls1_3 -groups P-384"}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CSSLContext> ctx = VerifyingClient({"ca.pem"});
        ASSERT_TRUE(ctx->AddClientCustomExt(kTrustedCAKeysExtType, otherName));
        // A second registration is refused by OpenSSL, but its body replaces the first.
        EXPECT_FALSE(ctx->AddClientCustomExt(kTrustedCAKeysExtType, caName));
        const std::string body = HexOf(ctx->GetTrustedCAExt());
        // The five extra bytes are two for the list length, one for the entry type and two for the
        // name's length.
        ASSERT_EQ(caName.GetDataLen() + 5, ctx->GetTrustedCAExt().GetDataLen());
        OpensslPeer peer;
        int port = 0;
        std::vector<std::string> options{"-naccept", "1", "-msg"};
        // The version string may hold several options. Split at the spaces, "-tls1_3 -groups
        // P-384" becomes three arguments, as a program started without a shell expects them.
        std::istringstream words(version);
        for (std::string w; words >> w;) options.push_back(w);
        ASSERT_TRUE(StartServer(peer, "srv", options, port)) << peer.Output();
        Conn conn;
        ASSERT_TRUE(ConnectClient(*ctx, port, "good.example", conn));
        ASSERT_TRUE(conn.Handshake()) << Utf8(conn.error);
        ASSERT_TRUE(peer.WaitFor(", ServerHello")) << peer.Output(); // printed after the ClientHello
        const bool retry = std::string(version).find("groups") != std::string::npos;
        if (retry) {
            // The retry request is printed as a first ServerHello.
            ASSERT_TRUE(peer.WaitForCount(", ServerHello", 2)) << peer.Output();
        }
        // Every ClientHello the server saw carries it (after a retry request, the second one too).
        std::string out = peer.Output();
        ASSERT_EQ(retry ? 2u : 1u, Occurrences(out, ", ClientHello"));
        // After a retry the output holds two ClientHellos. The text before the last one is dropped
        // so that the second is the one decoded; the first would otherwise hide a missing
        // extension in it.
        if (retry) out = out.substr(out.rfind(", ClientHello") - 1);
        const std::string hello = ClientHelloHex(out);
        ASSERT_FALSE(hello.empty()) << peer.Output();
        // Type 3, the body's length, the body: the trusted CA's name.
        char head[32];
        // Two hex digits make one byte, hence the division. A 100-byte body would give "00030064",
        // and the body must follow directly after it.
        std::snprintf(head, sizeof head, "0003%04zx", body.size() / 2);
        EXPECT_NE(std::string::npos, hello.find(head + body)) << hello;
        // The name registered first must be gone: the refused second registration replaced the
        // body that is sent.
        EXPECT_EQ(std::string::npos, hello.find(HexOf(otherName)));
        const bool tls13 = std::string(version) != "-tls1_2";
        // Makes sure that the options really led to the protocol version the row is meant to
        // cover.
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
    // The list length is 0x0062 = 98, which is 1 for the type, 2 for the name length and 95 for
    // the name. Then come the type 02 and the name length 0x005f = 95. The ten digits are five
    // bytes, so the name starts at digit 10.
    EXPECT_EQ("006202005f", HexOf(body).substr(0, 10));
    EXPECT_EQ(HexOf(name), HexOf(body).substr(10));
    // Every copy sees the one body; a new body replaces it for all of them.
    std::unique_ptr<CSSLContext> copy(new CSSLContext(ctx));
    EXPECT_EQ(HexOf(body), HexOf(copy->GetTrustedCAExt()));
    wxMemoryBuffer shorter;
    // The explicit length keeps the zero byte. The two-byte name gives a list length of 1 + 2 + 2
    // = 5 and a body of 7 bytes in all, and the replacement through the copy must be visible in
    // ctx.
    shorter.AppendData("\x30\x00", 2);
    ASSERT_TRUE(copy->CopyTrustedCA(shorter));
    EXPECT_EQ("000502000230" "00", HexOf(ctx.GetTrustedCAExt()));
    // Destroying the copy that set the body must not take the body away from the contexts that
    // remain.
    copy.reset();
    EXPECT_EQ(7u, ctx.GetTrustedCAExt().GetDataLen());
    // Names too long for the 16-bit lengths, and empty data, are refused.
    wxMemoryBuffer huge;
    // The list length would be 65533 + 3 = 65536, one more than 16 bits can hold. The contents are
    // left unset because the length alone decides.
    huge.SetBufSize(65533);
    huge.SetDataLen(65533);
    EXPECT_FALSE(ctx.CopyTrustedCA(huge));
    EXPECT_FALSE(ctx.CopyTrustedCA(wxMemoryBuffer()));
    EXPECT_FALSE(ctx.AddClientCustomExt(kTrustedCAKeysExtType, wxMemoryBuffer()));
    // The refused calls must leave the stored body as it was, still the 7 bytes set through the
    // copy.
    EXPECT_EQ(7u, ctx.GetTrustedCAExt().GetDataLen());
}

// The protected callbacks, for calls with chosen arguments.
struct ExposedContext : CSSLContext {
    using CSSLContext::SSLContextMessageCallback;
};

// A handshake between a client and a server connection of ours over a socket pair, both
// non-blocking, driven in turn on this thread. True when both ended their handshake.
bool HandshakeInProcess(SSL* client, SSL* server)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    VykTest::SetNonBlocking(fds[0]);
    VykTest::SetNonBlocking(fds[1]);
    // The two descriptors are attached without passing ownership to OpenSSL. The callers keep the
    // connections in a Pair, whose destructor closes them.
    SSL_set_fd(client, fds[0]);
    SSL_set_fd(server, fds[1]);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool clientDone = false, serverDone = false;
    // The round limit keeps two sides that wait for each other from looping for ever. A handshake
    // normally needs just a few rounds.
    for (int i = 0; i < 100 && !(clientDone && serverDone); ++i) {
        if (!clientDone) {
            const int r = SSL_do_handshake(client);
            clientDone = r == 1;
            // Waiting for data is the expected pause, after which the other side gets its turn.
            // Any other result ends the loop, and the function reports false.
            if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
        }
        if (!serverDone) {
            const int r = SSL_do_handshake(server);
            serverDone = r == 1;
            if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
        }
    }
    // The client reads the server's last flight (TLS 1.3 tickets) without blocking.
    char b;
    SSL_read(client, &b, 1);
    // The read above normally finds no application data and fails, which is expected. Its error
    // must not stay in the queue for the next OpenSSL call on this thread.
    ERR_clear_error();
    return clientDone && serverDone;
}

struct Pair {
    SSL* client = nullptr;
    SSL* server = nullptr;
    ~Pair()
    {
        for (SSL* s : {client, server}) {
            if (!s) continue;
            // The descriptor is fetched before the connection is freed, since it can no longer be
            // asked for afterwards. A connection that was not given a socket reports -1, and null
            // members are skipped, so a Pair may be left half filled when an ASSERT ends a test.
            const int fd = SSL_get_fd(s);
            SSL_free(s);
            if (fd >= 0) close(fd);
        }
    }
};

size_t MsgRecords(const CLogCapture& log)
{
    size_t n = 0;
    for (const CapturedRecord& r : log.records)
        if (r.hasMask && r.mask == "SSLMsg") ++n;
    return n;
}

TEST_F(SSLContextTest, MessageTraceFollowsTheMaskAtCreation)
{
    CLogCapture log;
    std::unique_ptr<CSSLContext> quietClient, tracedClient;
    std::unique_ptr<CSSLContext> server = Server("srv");
    // Created while no mask is active, as is the server. Whether a context traces is settled at
    // its creation, so both stay silent in the block that turns the mask on later.
    quietClient.reset(new CSSLContext(TLS_client_method()));
    {
        CTraceMasks masks({"SSLMsg"});
        tracedClient.reset(new CSSLContext(TLS_client_method()));
    }
    {
        // Activated later: the quiet context stays quiet.
        CTraceMasks masks({"SSLMsg"});
        Pair p;
        p.client = quietClient->NewConnection();
        p.server = server->NewConnection();
        ASSERT_TRUE(HandshakeInProcess(p.client, p.server));
        EXPECT_EQ(0u, MsgRecords(log));
    }
    {
        CTraceMasks masks({"SSLMsg"});
        Pair p;
        p.client = tracedClient->NewConnection();
        p.server = server->NewConnection();
        // The connection outlives every copy of its context; the trace goes on.
        tracedClient.reset();
        ASSERT_TRUE(HandshakeInProcess(p.client, p.server));
        EXPECT_LE(4u, MsgRecords(log));
        bool hello = false;
        for (const CapturedRecord& r : log.records)
            if (r.msg.StartsWith(">>> TLS 1.3 Handshake [version 0x0304] [length ") && r.msg.Contains(", ClientHello [01 "))
                hello = true;
        EXPECT_TRUE(hello);
    }
    // With the mask off again, the sink logs nothing.
    Pair p;
    std::unique_ptr<CSSLContext> again;
    {
        CTraceMasks masks({"SSLMsg"});
        again.reset(new CSSLContext(TLS_client_method()));
    }
    // The log still holds the records of the traced handshake above, so the test compares with
    // this count and not with zero. This context was made to trace, which leaves the inactive mask
    // as the reason for the silence.
    const size_t before = MsgRecords(log);
    p.client = again->NewConnection();
    p.server = server->NewConnection();
    ASSERT_TRUE(HandshakeInProcess(p.client, p.server));
    EXPECT_EQ(before, MsgRecords(log));
}

TEST_F(SSLContextTest, InfoCallbackTracesStatesOnlyUnderItsMask)
{
    std::unique_ptr<CSSLContext> server = Server("srv");
    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "mask SSL active" : "no mask");
        std::unique_ptr<CTraceMasks> masks(traced ? new CTraceMasks({"SSL"}) : nullptr);
        CLogCapture log;
        {
            CSSLContext client(TLS_client_method());
            Pair p;
            p.client = client.NewConnection();
            p.server = server->NewConnection();
            ASSERT_TRUE(HandshakeInProcess(p.client, p.server));
        }
        // Both ends run on this thread and write to the same log, so the lines of the client and
        // of the server are counted from one capture. At least two exits are expected, one for
        // each side.
        size_t connect = 0, accept = 0, exits = 0;
        for (const CapturedRecord& r : log.records) {
            if (r.msg.StartsWith("SSL_connect:")) ++connect;
            if (r.msg.StartsWith("SSL_accept:")) ++accept;
            if (r.msg.EndsWith(": exit")) ++exits;
        }
        EXPECT_EQ(traced, connect > 0);
        EXPECT_EQ(traced, accept > 0);
        EXPECT_EQ(traced, exits >= 2);
        // A refused certificate: the client's failed handshake is logged as an error under the mask.
        log.records.clear();
        {
            // With no trusted certificate the client rejects the server's issuer, which is verify
            // error 20, and sends the "unknown CA" alert.
            std::unique_ptr<CSSLContext> client = VerifyingClient({});
            Pair p;
            p.client = client->NewConnection("good.example");
            p.server = server->NewConnection();
            EXPECT_FALSE(HandshakeInProcess(p.client, p.server));
        }
        size_t errors = 0;
        for (const CapturedRecord& r : log.records)
            if (r.level == wxLOG_Error && r.msg.StartsWith("SSL_connect:error in ")) ++errors;
        // The client also returned from SSL_do_handshake while it was waiting for data. A count of
        // exactly one shows that such a pause is not logged as an error. The verify error below
        // must appear with or without the mask.
        EXPECT_EQ(traced ? 1u : 0u, errors);
        EXPECT_EQ(traced ? 1u : 0u, log.Count("SSL3 alert write:fatal:unknown CA"));
        EXPECT_EQ(1u, log.Count("SSLVerifyCallback() - verify error 20:"));
    }
}

TEST_F(SSLContextTest, MessageTraceOfConnectionsOnSeveralThreadsKeepsWholeLines)
{
    std::unique_ptr<CSSLContext> server = Server("srv");
    CLogCapture log;
    CTraceMasks masks({"SSLMsg"});
    CSSLContext client(TLS_client_method());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads share the two contexts and the atomic counter; each Pair belongs to one
        // thread. Successes are counted here and asserted on the main thread after the join.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Pair p;
                p.client = client.NewConnection();
                p.server = server->NewConnection();
                if (HandshakeInProcess(p.client, p.server)) ++done;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // wxWidgets holds back what other threads log until the main thread flushes it. Without this
    // call the records would be missing from the capture.
    wxLog::FlushActive();
    EXPECT_EQ(20, done.load());
    size_t lines = 0;
    for (const CapturedRecord& r : log.records) {
        if (!r.hasMask || r.mask != "SSLMsg") continue;
        ++lines;
        EXPECT_TRUE(r.msg.StartsWith(">>> ") || r.msg.StartsWith("<<< ")) << r.msg;
        EXPECT_TRUE(r.msg.EndsWith("]") || r.msg.EndsWith("[")) << r.msg;
        // A complete line has as many opening as closing brackets. A message without data ends
        // with its opening bracket, which leaves one too many. Mixed or torn lines would upset the
        // balance.
        EXPECT_EQ(r.msg.EndsWith("[") ? 1 : 0, r.msg.Freq('[') - r.msg.Freq(']')) << r.msg;
        const std::string text = Utf8(r.msg);
        EXPECT_EQ(1u, Occurrences(text, ">>> ") + Occurrences(text, "<<< ")) << text; // one line per record
    }
    // Four threads with five handshakes each make 20, and a handshake traces at least four
    // messages on the client's side, so 80 lines is the lower bound.
    EXPECT_LE(20u * 4u, lines);
}

TEST_F(SSLContextTest, MessageLines)
{
    auto bytes = [](std::initializer_list<int> v) {
        std::string s;
        for (int b : v) s += char(b);
        return s;
    };
    // The bytes are 01 and then 01 to 13 in hex, 20 in all, shown as length 0014. The trace prints
    // the first 16, which end with 0F, and then an ellipsis in place of the remaining four.
    std::string twenty(1, '\x01');
    for (int i = 1; i < 20; ++i) twenty += char(i);
    struct Case {
        // A value of 1 means a message we sent and gives ">>>"; 0 means one received and gives
        // "<<<".
        int write;
        int version;
        int type;
        std::string data;
        const char* line;
    } cases[] = {
        {1, 0x0303, 22, twenty,
         ">>> TLS 1.2 Handshake [version 0x0303] [length 0014], ClientHello [01 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...]"},
        {0, 0x0303, 21, bytes({2, 40}), "<<< TLS 1.2 Alert [version 0x0303] [length 0002], fatal handshake_failure [02 28]"},
        {0, 0x0304, 21, bytes({1, 100}), "<<< TLS 1.3 Alert [version 0x0304] [length 0002], warning no_renegotiation [01 64]"},
        {0, 0x0303, 21, bytes({3, 99}), "<<< TLS 1.2 Alert [version 0x0303] [length 0002], ??? ??? [03 63]"},
        {0, 0x0303, 21, bytes({2}), "<<< TLS 1.2 Alert [version 0x0303] [length 0001], ??? [02]"},
        {1, 0x0303, 22, "", ">>> TLS 1.2 Handshake [version 0x0303] [length 0000]??? ["},
        {1, 0x0303, 22, bytes({99}), ">>> TLS 1.2 Handshake [version 0x0303] [length 0001]??? [63]"},
        {1, 0x0301, 20, bytes({1}), ">>> TLS 1.0 ChangeCipherSpec [version 0x0301] [length 0001] [01]"},
        {1, 0x0303, 23, bytes({7}), ">>> TLS 1.2  [version 0x0303] [length 0001] [07]"},
        {1, 2, 22, bytes({0, 0, 1}), ">>> SSL 2.0 [version 0x0002] [length 0003], ERROR: NO-CIPHER-ERROR [00 00 01]"},
        {1, 2, 22, bytes({0, 0}), ">>> SSL 2.0 [version 0x0002] [length 0002], ERROR: ??? [00 00]"},
        {1, 2, 22, bytes({4}), ">>> SSL 2.0 [version 0x0002] [length 0001], SERVER-HELLO [04]"},
        {1, 0x9999, 22, bytes({1}), ">>> ??? [version 0x9999] [length 0001] [01]"},
    };
    CTraceMasks masks({"SSLMsg"});
    BIO* chain = BIO_new_LogTrace(L"SSLMsg", true);
    ASSERT_NE(nullptr, chain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CLogCapture log;
        // The callback is called directly, with no connection, so versions and broken messages
        // that a real handshake would not produce can be tried. The last argument is the BIO chain
        // the line is written to.
        ExposedContext::SSLContextMessageCallback(c.write, c.version, c.type, c.data.data(), c.data.size(), nullptr,
                                                  chain);
        ASSERT_EQ(1u, log.records.size());
        EXPECT_EQ(wxString(c.line), log.records[0].msg);
    }
    // The whole chain has to be released; BIO_free would free its first element and leave the
    // rest.
    BIO_free_all(chain);
}

TEST_F(SSLContextTest, CertificateValidationAgainstAContext)
{
    CSSLContext ctx(TLS_client_method());
    ASSERT_EQ(1, ctx.AddCA(*LoadCert("ca.pem")));
    std::unique_ptr<CSSLCert> srv = LoadCert("srv.pem"), self = LoadCert("self.pem"), ca = LoadCert("ca.pem");
    EXPECT_EQ(X509_V_OK, srv->Validate(ctx));
    EXPECT_NE(X509_V_OK, self->Validate(ctx));
    // The same certificate just failed Validate because the store does not hold it.
    // ValidateSelfSigned does not need it there, but it refuses a certificate that another one
    // issued, as the next line shows.
    EXPECT_EQ(X509_V_OK, self->ValidateSelfSigned(ctx));
    EXPECT_NE(X509_V_OK, srv->ValidateSelfSigned(ctx));
    EXPECT_TRUE(ca->IsSelfSigned(ctx));
    EXPECT_FALSE(srv->IsSelfSigned(ctx));
    EXPECT_EQ(X509_V_OK, CSSLCert::IsValid(WPath("srv.pem"), ctx));
    EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CSSLCert::IsValid(WPath("foreign.pem"), ctx));
    // The value -1 means that no verification took place, here because there was no certificate to
    // load. OpenSSL's own codes for failed checks in this test are positive, so callers must treat
    // every non-zero value as a failure.
    EXPECT_EQ(-1, CSSLCert::IsValid(WPath("missing.pem"), ctx));
    // An expired self-signed certificate fails even when the store holds it.
    ASSERT_EQ(1, ctx.AddCA(*LoadCert("selfexp.pem")));
    EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, CSSLCert::IsValid(WPath("selfexp.pem"), ctx));
    // This empties the store, so "srv", which passed a few lines above, now lacks its issuer.
    ctx.ResetVerifyLocations();
    {
        // Each failed step is logged by the library's verify callback.
        CLogCapture log;
        EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, srv->Validate(ctx));
        EXPECT_EQ(1u, log.Count("SSLVerifyCallback() - verify error 20: "));
    }

    // A context without an OpenSSL context has no store.
    CLogCapture log;
    // A null method makes SSL_CTX_new fail. The constructor logs that and leaves an object whose
    // calls report failure, which is what the lines below go through.
    CSSLContext none(nullptr);
    EXPECT_EQ(nullptr, none.ToSSL_CTX());
    EXPECT_EQ(1u, log.Count("SSL_CTX_new() - "));
    EXPECT_EQ(-1, srv->Validate(none));
    EXPECT_EQ(-1, self->ValidateSelfSigned(none));
    EXPECT_EQ(-1, CSSLCert::IsValid(WPath("srv.pem"), none));
    // The two records come from srv->Validate and from IsValid, which reaches the same check after
    // loading the file.
    EXPECT_EQ(2u, log.Count("CSSLCert::Validate(): error getting cert store from context: "));
    EXPECT_EQ(1u, log.Count("CSSLCert::ValidateSelfSigned(): error getting cert store from context: "));
    EXPECT_EQ(-1, none.UseCredentials(WPath("srv.pem"), wxString()));
    EXPECT_EQ(nullptr, none.NewConnection());
}

TEST_F(SSLContextTest, ConfigurationCalls)
{
    CSSLContext ctx(TLS_server_method());
    // Certificates from DER bytes and from a chain file; the key must match.
    const std::string der = Sh("openssl x509 -in srv.pem -outform DER");
    ASSERT_FALSE(der.empty());
    // The size is passed because DER is binary and may contain zero bytes. The failed call on the
    // next line must not disturb the certificate loaded here: the key that follows still has to
    // match it.
    EXPECT_TRUE(ctx.UseCertificate(int(der.size()), reinterpret_cast<const unsigned char*>(der.data())));
    EXPECT_FALSE(ctx.UseCertificate(3, reinterpret_cast<const unsigned char*>("bad")));
    EXPECT_TRUE(ctx.UsePrivateKey(*LoadKey("srv.key")));
    EXPECT_EQ(1, ctx.CheckPrivateKey());
    // The order matters: OpenSSL takes the first certificate of the file as the context's own and
    // the following ones as its chain.
    VykTest::WriteFile(Path("chain.pem"), VykTest::ReadFile(Path("srv.pem")) + VykTest::ReadFile(Path("ca.pem")));
    EXPECT_TRUE(ctx.UseCertificateChainFile(WPath("chain.pem")));
    EXPECT_FALSE(ctx.UseCertificateChainFile(WPath("missing.pem")));
    ERR_clear_error();
    // Options add up; cipher lists are OpenSSL's.
    const long before = ctx.SetOptions(0);
    EXPECT_EQ(before | long(SSL_OP_NO_TICKET), ctx.SetOptions(long(SSL_OP_NO_TICKET)));
    EXPECT_EQ(1, ctx.SetCipherList("ECDHE-ECDSA-AES128-GCM-SHA256"));
    EXPECT_EQ(0, ctx.SetCipherList("no-such-cipher"));
    ERR_clear_error();
    ctx.SetVerifyDepth(3);
    EXPECT_EQ(3, SSL_CTX_get_verify_depth(ctx.ToSSL_CTX()));
    // The store: replaced by the caller's, or by a new empty one.
    X509_STORE* store = X509_STORE_new();
    // The context takes over the store, so the test does not free it and must not use the
    // pointer's contents once the store has been replaced.
    ctx.SetCertStore(store);
    EXPECT_EQ(store, ctx.GetCertStore());
    EXPECT_EQ(1, ctx.AddCA(*LoadCert("ca.pem")));
    EXPECT_EQ(X509_V_OK, LoadCert("srv.pem")->Validate(ctx));
    ctx.ResetVerifyLocations();
    EXPECT_NE(store, ctx.GetCertStore());
    const CSSLContext& constant = ctx;
    EXPECT_EQ(ctx.GetCertStore(), constant.GetCertStore());
    EXPECT_EQ(0, ctx.LoadVerifyLocations(WPath("missing.pem")));
    ERR_clear_error();
    // An extension of another type is registered, but never sent.
    CSSLContext client(TLS_client_method());
    wxMemoryBuffer data;
    data.AppendData("xy", 2);
    EXPECT_TRUE(client.AddClientCustomExt(4321, data));
    // Data is kept as the trusted CA body only for that one extension type. For other types the
    // registration succeeds but nothing is stored, and the handshake below must work all the same.
    EXPECT_TRUE(client.GetTrustedCAExt().IsEmpty());
    EXPECT_EQ(1, SSL_CTX_has_client_custom_ext(client.ToSSL_CTX(), 4321));
    Pair p;
    p.client = client.NewConnection();
    // The server context is a temporary that is destroyed at the end of this statement. The
    // connection keeps the OpenSSL context alive by its own reference.
    p.server = Server("srv")->NewConnection();
    EXPECT_TRUE(HandshakeInProcess(p.client, p.server));
    // Assignment shares the other's context.
    CSSLContext assigned(TLS_client_method());
    assigned = client;
    EXPECT_EQ(client.ToSSL_CTX(), assigned.ToSSL_CTX());
    // Assigning an object to itself must not release the context it is about to take over.
    assigned = assigned;
    EXPECT_EQ(client.ToSSL_CTX(), assigned.ToSSL_CTX());
}

TEST_F(SSLContextTest, PeerHostNeededWhenVerifying)
{
    std::unique_ptr<CSSLContext> verifying = VerifyingClient({"ca.pem"});
    CSSLContext plain(TLS_client_method());
    wxString error;
    // Once the brackets are removed the name is empty. A caller who did pass a host gets an error
    // here, and not a connection without a name check.
    EXPECT_EQ(nullptr, verifying->NewConnection("[]", &error));
    EXPECT_FALSE(error.empty());
    // Leaving out the host is allowed even for a verifying context, so that it can be set later
    // with SetPeerHost, before the handshake. There an empty name is refused.
    SSL* ssl = verifying->NewConnection();
    ASSERT_NE(nullptr, ssl);
    EXPECT_FALSE(CSSLContext::SetPeerHost(ssl, wxString(), &error));
    EXPECT_TRUE(CSSLContext::SetPeerHost(ssl, "good.example", &error));
    // Setting the host does two things: the name is used to check the certificate, and it is sent
    // to the server as the requested server name.
    EXPECT_STREQ("good.example", SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
    SSL_free(ssl);
    // Without verification no name is needed; an address is never sent as server name.
    ssl = plain.NewConnection("127.0.0.1");
    ASSERT_NE(nullptr, ssl);
    EXPECT_EQ(nullptr, SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
    // The same empty name that the verifying connection refused is accepted here, because this one
    // does not verify. The error argument may be left out.
    EXPECT_TRUE(CSSLContext::SetPeerHost(ssl, wxString()));
    SSL_free(ssl);
}

} // namespace
