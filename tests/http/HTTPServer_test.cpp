// The HTTP server: request lines, responses and handshakes over socket pairs and real
// connections, and curl as the client (plain, TLS, client certificates, compression,
// "Connection: close", keep-alive).
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "http/HttpPeers.h"
#include "http/HttpTestServer.h"
#include "http/openssl/EvpWrappers.h"
#include "http/HTTPServer.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <wx/mstream.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using namespace VykCore;
using namespace VykTest;

namespace {

// A server object on one end of a socket pair; the test plays the client.
struct PairedServer {
    CHTTPServer server;
    // A value of -1 means the client end is not open. A test that closes the descriptor itself has
    // to put -1 back, or the destructor would close the same number a second time.
    int peer = -1;
    explicit PairedServer(CSSLContext* ctx = nullptr) : server(ctx)
    {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return;
        // On success the server takes over fd[0]; on failure it stays ours and is closed here. The
        // other end is kept in both cases, so a failed Accept shows up in the test's own checks
        // and not here.
        if (!server.Accept(uint64_t(fd[0]))) close(fd[0]);
        peer = fd[1];
    }
    ~PairedServer()
    {
        if (peer >= 0) close(peer);
    }
    // The ASSERT only leaves this helper, not the test that calls it. One write is enough because
    // the texts sent this way are short and fit in the socket buffer, which is also why no reader
    // has to be running yet.
    void Send(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), write(peer, s.data(), s.size())); }
    std::string Received() { return VykTest::ReadAvailable(peer); }
};

// A file that cannot be opened or parsed leaves k null, and BIO_free accepts a null BIO. The
// callers test the returned pointer before they use the key.
std::unique_ptr<CEvpPkey> LoadKey(const std::string& path)
{
    BIO* b = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return std::unique_ptr<CEvpPkey>(CEvpPkey::FromEVP_PKEY(k, false));
}

// Returns null if any step fails, so callers assert on the result before they start a server. The
// servers get only a raw pointer to the context, so the caller has to keep it alive longer than
// the server objects that use it.
std::unique_ptr<CSSLContext> ServerContext(TestPki& pki)
{
    std::unique_ptr<CSSLContext> ctx(new CSSLContext(TLS_server_method()));
    std::unique_ptr<CSSLCert> cert(CSSLCert::DecodeFile(wxString(pki.File("server.pem"))));
    std::unique_ptr<CEvpPkey> key = LoadKey(pki.File("server.key"));
    // The certificate goes in before the key, so that OpenSSL can compare the key with the
    // certificate when the key is set.
    if (!cert || !key || !ctx->UseCertificate(*cert) || !ctx->UsePrivateKey(*key)) return nullptr;
    return ctx;
}

std::string Curl(const std::string& args, int* rc = nullptr)
{
    // Errors of curl are merged into the returned text, so a failed transfer shows its reason in
    // the comparison that breaks. The time limit keeps a server that never answers from hanging
    // the test run.
    return Run("curl -sS --max-time 20 " + args + " 2>&1", rc);
}

} // namespace

TEST(HTTPServer, RequestLines)
{
    // The command ends at the first space and the version is matched at the end of the line, so
    // "/a  b" keeps its inner spaces as part of the URL while the spaces after the version are
    // dropped. The version is compared exactly: HTTP/1.0 and the lower-case form are refused. So
    // are lines where the command is empty or where only spaces stand between command and version.
    const struct {
        const char* line;
        bool ok;
        const char* command;
        const char* url;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", true, "GET", "/"},
        {"GET /a  b HTTP/1.1\r\n", true, "GET", "/a  b"},
        {"POST /x?y=1 HTTP/1.1  \r\n", true, "POST", "/x?y=1"},
        {"GET / HTTP/1.0\r\n", false, "", ""},
        {"GET / http/1.1\r\n", false, "", ""},
        {"A HTTP/1.1\r\n", false, "", ""},
        {"GET/HTTP/1.1\r\n", false, "", ""},
        {"             HTTP/1.1\r\n", false, "", ""},
        {" /index.html HTTP/1.1\r\n", false, "", ""},
        {"GET     HTTP/1.1\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        // Capture and server are made anew for each row, so the log counts below belong to one
        // request line only.
        CLogCapture log;
        PairedServer p;
        p.Send(c.line);
        EXPECT_EQ(c.ok, p.server.ReadCommand()) << c.line;
        // A refused line must leave command and URL empty, not half filled from what was parsed
        // before the refusal.
        EXPECT_EQ(wxString(c.command), p.server.GetReceivedCommand()) << c.line;
        EXPECT_EQ(wxString(c.url), p.server.GetReceivedCommandURL()) << c.line;
        EXPECT_EQ(c.ok ? 0u : 1u, log.Count(wxS("CHTTPServer::ReadCommand() - badly formed HTTP command received: ")))
            << c.line;
    }
    PairedServer p;
    close(p.peer);
    p.peer = -1;
    EXPECT_FALSE(p.server.ReadCommand());   // the peer ended: no error
}

TEST(HTTPServer, Responses)
{
    {
        PairedServer p;
        wxMemoryInputStream body("abc", 3);
        // The reason phrase is cut at its first line break, so the text after "OK" cannot become a
        // header field of its own. The length 3 is taken from the stream.
        ASSERT_TRUE(p.server.Respond(200, wxS("OK\r\nInjected: yes"), body));
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", p.Received());
    }
    {
        // An empty body is never labelled compressed, whatever was chosen before.
        PairedServer p;
        // The request line has to be consumed by ReadCommand before ReadHeaders can start on the
        // fields. Accepting gzip here makes the next call choose compression for the response.
        p.Send("GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
        ASSERT_TRUE(p.server.ReadCommand());
        ASSERT_TRUE(p.server.ReadHeaders());
        wxMemoryOutputStream sink;
        // The caller owns the returned filter. Deleting it does not undo the choice of encoding,
        // so Respond has to leave Content-Encoding out by itself when there is no body.
        delete p.server.AttachResponseContentFilters(sink);
        ASSERT_TRUE(p.server.Respond(204, wxS("No Content")));
        EXPECT_EQ("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", p.Received());
        EXPECT_FALSE(p.server.ShouldCloseConnection());
    }
    {
        CLogCapture log;
        PairedServer p;
        // The base class reports an unknown length unless it is overridden. Without a length no
        // Content-Length can be written, so the response is refused before a single byte goes out.
        struct Unsized : wxInputStream {
            size_t OnSysRead(void*, size_t) override { return 0; }
        } unsized;
        EXPECT_FALSE(p.server.Respond(200, wxS("OK"), unsized));
        EXPECT_EQ("", p.Received());
        EXPECT_EQ(1u, log.Count(wxS("the size of the response body cannot be told")));
    }
    // Both the field name and the value "close" are matched without regard to case. Without the
    // field the connection stays open, as HTTP/1.1 has it by default.
    const struct {
        const char* head;
        bool close;
    } cases[] = {{"Connection: Close\r\n", true}, {"connection: CLOSE\r\n", true}, {"Connection: keep-alive\r\n", false},
                 {"X: 1\r\n", false}};
    for (const auto& c : cases) {
        PairedServer p;
        p.Send(std::string(c.head) + "\r\n");
        ASSERT_TRUE(p.server.ReadHeaders());
        EXPECT_EQ(c.close, p.server.ShouldCloseConnection()) << c.head;
    }
}

TEST(HTTPServer, AcceptReplacesTheConnection)
{
    PairedServer p;
    int fd[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
    ASSERT_TRUE(p.server.Accept(uint64_t(fd[0])));
    char c;
    // A result of 0 is end of stream. This read blocks, so if Accept left the first socket open
    // the test would hang here instead of failing.
    EXPECT_EQ(0, read(p.peer, &c, 1));   // the first connection was closed
    close(fd[1]);
    CHTTPServer fresh;
    wxString text;
    // Starts as true so that the check below proves the call reset it, even on the early return
    // for an object without a connection.
    bool timedOut = true;
    EXPECT_FALSE(fresh.HandshakeSSL(false, wxString(), nullptr, nullptr, nullptr, &timedOut, &text));
    EXPECT_EQ(wxS("http object should be setup first"), text);
    EXPECT_FALSE(timedOut);
}

TEST(HTTPServer, HandshakeDeadlineHoldsAgainstSilentAndTricklingPeers)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    std::unique_ptr<CSSLContext> ctx = ServerContext(pki);
    ASSERT_TRUE(ctx);
    // The silent peer sends nothing at all. The trickling one sends a byte every 400 ms, so no
    // single wait reaches 2 seconds, but its 11 bytes take 4.4 seconds; only a deadline over the
    // whole handshake stops it in time.
    for (bool trickle : {false, true}) {
        CLogCapture log;
        PairedServer p(ctx.get());
        // SetSocketTimeout would raise 2 to its minimum of 10 seconds, so the variant without that
        // limit is used.
        p.server.SetSocketTimeoutWithoutLimit(2);
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            // A ClientHello header, one byte at a time, never complete.
            const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
            for (size_t i = 0; trickle && !stop && i < sizeof hello - 1; ++i) {
                if (write(p.peer, hello + i, 1) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        });
        bool timedOut = false;
        wxString text;
        EXPECT_FALSE(p.server.HandshakeSSL(false, wxString(), nullptr, nullptr, nullptr, &timedOut, &text));
        // The thread uses p and stop by reference, so it must be told to end and be joined before
        // this round's objects are destroyed.
        stop = true;
        peer.join();
        EXPECT_TRUE(timedOut) << trickle;
        EXPECT_EQ(wxS("timed out while awaiting data from peer."), text);
        EXPECT_FALSE(p.server.IsConnected());
    }
}

TEST(HTTPServer, HandshakeFailureTextsJoinTheQueuedErrors)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    std::unique_ptr<CSSLContext> ctx = ServerContext(pki);
    ASSERT_TRUE(ctx);
    CLogCapture log;
    PairedServer p(ctx.get());
    // The bytes wait in the socket buffer until the handshake reads them, so no client thread is
    // needed. The handshake then fails on what it reads and not on the clock, which is why
    // timedOut must come back false.
    p.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");   // plain HTTP where TLS is expected
    bool timedOut = true;
    wxString text;
    EXPECT_FALSE(p.server.HandshakeSSL(false, wxString(), nullptr, nullptr, nullptr, &timedOut, &text));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(text.StartsWith(wxS("BIO_do_handshake() failed, OpenSSL "))) << text;
    EXPECT_TRUE(text.EndsWith(wxS("<->"))) << text;
    EXPECT_GE(log.Count(wxS(") - BIO_do_handshake() failed, OpenSSL ")), 1u);
    EXPECT_FALSE(p.server.IsConnected());
}

TEST(HTTPServer, ClientRoleOnAnAcceptedConnection)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    std::unique_ptr<CSSLContext> serverCtx(new CSSLContext(TLS_server_method()));
    // Static because the callback below must be a plain function pointer and so cannot capture
    // anything. The server thread writes it, and the test reads it only after the join.
    static std::string seenName;
    SSL_CTX_set_tlsext_servername_callback(serverCtx->ToSSL_CTX(), +[](SSL* s, int*, void*) -> int {
        const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        // The callback also runs when the client sent no name, and "(none)" records that. It
        // differs from "(no callback)", the value set before each round, which would mean the
        // callback never ran.
        seenName = n ? n : "(none)";
        return SSL_TLSEXT_ERR_OK;
    });
    CSSLContext clientCtx(TLS_client_method());
    std::unique_ptr<CSSLCert> cert(CSSLCert::DecodeFile(wxString(pki.File("server.pem"))));
    std::unique_ptr<CEvpPkey> key = LoadKey(pki.File("server.key"));
    ASSERT_TRUE(cert && key);
    for (const char* name : {"10.1.2.3", "localhost"}) {
        CLogCapture log;
        seenName = "(no callback)";
        int fd[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        // Both objects take their end of the pair through Accept; the TLS role comes only from the
        // later call, AcceptSSL or ConnectSSL. Each side waits for messages of the other, so one
        // of them has to run in its own thread.
        CHTTPServer tlsServer(serverCtx.get()), tlsClient(&clientCtx);
        ASSERT_TRUE(tlsServer.Accept(uint64_t(fd[0])));
        ASSERT_TRUE(tlsClient.Accept(uint64_t(fd[1])));
        bool serverOk = false;
        std::thread t([&] {
            bool to = false;
            // The certificate and key of the call replace the context's (which has none).
            serverOk = tlsServer.AcceptSSL(wxString(), cert.get(), key.get(), nullptr, &to);
        });
        bool timedOut = false;
        EXPECT_TRUE(tlsClient.ConnectSSL(wxString(name), nullptr, nullptr, nullptr, &timedOut)) << name;
        t.join();
        EXPECT_TRUE(serverOk) << name;
        const bool ip = std::string(name) == "10.1.2.3";
        EXPECT_EQ(ip ? 1u : 0u, log.Count(wxS("for SNI could not be an IP address format, skip SNI extension"))) << name;
        EXPECT_EQ(ip ? std::string("(none)") : std::string("localhost"), seenName) << name;
        EXPECT_NE(nullptr, tlsClient.GetCipher());
    }
}

TEST(HTTPServer, CurlPlainKeepAliveCloseAndCompression)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    HttpTestServer::Options o;
    HttpTestServer srv(o);
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
    // Three requests on one connection.
    int rc = -1;
    // For each transfer num_connects tells how many new connections it opened, so 1, 0, 0 proves
    // that the second and third request reused the first connection.
    std::string out = Curl("-w '<%{num_connects}>\\n' " + base + "/a " + base + "/b " + base + "/c", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("GET /a|<1>\nGET /b|<0>\nGET /c|<0>\n", out);
    // A body, and "Connection: close" honoured.
    out = Curl("-H 'Connection: close' --data-binary 'posted bytes' " + base + "/p", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("POST /p|posted bytes", out);
    // Compression when asked for, the same text either way.
    const std::string plain = Curl(base + "/compress");
    // Writes the response headers to standard output and throws the body away, so the search below
    // sees header text only.
    const std::string headers = Curl("--compressed -D - -o /dev/null " + base + "/compress");
    const std::string unpacked = Curl("--compressed " + base + "/compress");
    EXPECT_EQ(plain, unpacked);
    EXPECT_NE(std::string::npos, headers.find("Content-Encoding: ")) << headers;
    EXPECT_EQ(std::string::npos, Curl("-D - -o /dev/null " + base + "/compress").find("Content-Encoding"));
    // The server may count the close after curl has already exited, so the test polls for up to
    // 100 times 20 ms, or 2 seconds. Only the request for /p asked for a close, hence exactly one.
    for (int i = 0; i < 100 && srv.Closes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, srv.Closes());
}

TEST(HTTPServer, CurlOverTlsWithAndWithoutClientCertificates)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok() || !HaveProgram("curl")) GTEST_SKIP() << "openssl or curl missing";
    std::unique_ptr<CSSLContext> ctx = ServerContext(pki);
    ASSERT_TRUE(ctx);
    {
        HttpTestServer::Options o;
        o.context = ctx.get();
        HttpTestServer srv(o);
        const std::string url = "https://localhost:" + std::to_string(srv.Port());
        int rc = -1;
        EXPECT_EQ("GET /tls|", Curl("--cacert '" + pki.File("ca.pem") + "' " + url + "/tls", &rc));
        EXPECT_EQ(0, rc);
        Curl(url + "/untrusted", &rc);   // without the CA curl refuses our certificate
        EXPECT_NE(0, rc);
    }
    std::unique_ptr<CSSLContext> mutual = ServerContext(pki);
    ASSERT_TRUE(mutual);
    // SSL_VERIFY_PEER alone asks for a certificate but still lets in a client that sends none. The
    // second flag turns a missing certificate into a failed handshake.
    mutual->SetVerify(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    ASSERT_EQ(1, mutual->LoadVerifyLocations(wxString(pki.File("ca.pem"))));
    std::unique_ptr<CSSLCert> ca(CSSLCert::DecodeFile(wxString(pki.File("ca.pem"))));
    HttpTestServer::Options o;
    o.context = mutual.get();
    o.clientCA = ca.get();
    HttpTestServer srv(o);
    const std::string url = "https://localhost:" + std::to_string(srv.Port()) + "/mutual";
    int rc = -1;
    EXPECT_EQ("GET /mutual|", Curl("--cacert '" + pki.File("ca.pem") + "' --cert '" + pki.File("client.pem") +
                                       "' --key '" + pki.File("client.key") + "' " + url,
                                   &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("vyk client", srv.PeerCommonName());
    Curl("--cacert '" + pki.File("ca.pem") + "' " + url, &rc);
    EXPECT_NE(0, rc);
    // The failure is recorded on the server's side and may come after curl has ended, so the count
    // is polled for up to 2 seconds.
    for (int i = 0; i < 100 && srv.HandshakeFailures() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, srv.HandshakeFailures());
    // OpenSSL keeps one error queue per thread, and what is left in it would show up in a later
    // test on this thread.
    ERR_clear_error();
}

TEST(HTTPServer, TrafficDumpsAreMasked)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    CTraceMasks masks({"SocketData", "HTTPData"});
    wxLog::AddTraceMask(wxS("SocketData"));
    wxLog::AddTraceMask(wxS("HTTPData"));
    CLogCapture log;
    {
        HttpTestServer::Options o;
        HttpTestServer srv(o);
        int rc = -1;
        Curl("-H 'Authorization: Basic c2VjcmV0' -H 'Connection: close' 'http://127.0.0.1:" +
                 std::to_string(srv.Port()) + "/q?account=alice'",
             &rc);
        EXPECT_EQ(0, rc);
    }
    // wxWidgets holds back the records of other threads until the main thread flushes them, so
    // without this call the loop below could miss the dumps it has to check.
    wxLog::FlushActive();   // the records of the serving threads
    wxLog::RemoveTraceMask(wxS("SocketData"));
    wxLog::RemoveTraceMask(wxS("HTTPData"));
    size_t socketData = 0, httpData = 0;
    for (const auto& r : log.records) {
        if (r.mask == wxS("SocketData")) ++socketData;
        if (r.mask == wxS("HTTPData")) ++httpData;
        EXPECT_FALSE(r.msg.Contains(wxS("c2VjcmV0"))) << r.msg;
        EXPECT_FALSE(r.msg.Contains(wxS("alice"))) << r.msg;
    }
    // Without these two checks the test would also pass if nothing had been traced at all.
    EXPECT_GT(socketData, 0u);
    EXPECT_GT(httpData, 0u);
    // The field must still appear, with its value replaced, and not be dropped from the dumps.
    EXPECT_GE(log.Count(wxS("Authorization: *")), 2u);
}
