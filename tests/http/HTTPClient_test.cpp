// The HTTP client against real peers: Python's http.server with handlers of the test,
// openssl s_server, tinyproxy, and small peers of the test's own where a case needs to see
// the bytes on the wire.
#include <gtest/gtest.h>
#include "FakeClocks.h"
#include "LogCapture.h"
#include "OpensslPeer.h"
#include "http/HttpPeers.h"
#include "common/domain/Domain.h"
#include "http/HTTPClient.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <wx/mstream.h>
#include <wx/sstream.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using namespace VykCore;
using namespace VykTest;

namespace {

// Copies the stream's buffer and leaves the stream as it was. An empty stream skips the copy and
// gives an empty string.
std::string Bytes(wxMemoryOutputStream& out)
{
    std::string s(out.GetSize(), '\0');
    if (!s.empty()) out.CopyTo(&s[0], s.size());
    return s;
}

// A stream that cannot tell its size.
class UnsizedStream : public wxInputStream {
public:
    // Overrides nothing but the read, so the stream keeps wxInputStream's default answer for its
    // length, which is that the length is unknown.
    explicit UnsizedStream(std::string data) : m_data(std::move(data)) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        // m_pos never passes the end of m_data, so the subtraction cannot wrap, and at the end n
        // becomes 0.
        const size_t n = std::min(size, m_data.size() - m_pos);
        memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        // The end is reported by the read that finds nothing, not by the one that takes the last
        // bytes: with "data", a read of 10 gives 4 bytes and no error, and the next gives 0 and
        // the end of the stream.
        if (n == 0) m_lasterror = wxSTREAM_EOF;
        return n;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
};

// One-connection peer of the test: accepts, records what arrives until the request head
// is complete (and body bytes it announces), then answers with the given bytes.
class RecordingPeer {
public:
    // Listens on the caller's thread, so Port() is valid as soon as the constructor returns and a
    // client may connect before the thread has reached its accept. The connections are served one
    // after another, each with the same answer.
    explicit RecordingPeer(std::string answer, int connections = 1, bool v6 = false) : m_answer(std::move(answer))
    {
        m_listener = Listen(v6, m_port);
        if (m_listener < 0) return;
        m_thread = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                // The wait is bounded, so a test that makes fewer connections than announced does
                // not leave the thread waiting for good.
                const int fd = AcceptWithin(m_listener, 20);
                if (fd < 0) return;
                std::string got;
                char buf[4096];
                // The search runs over all that has been gathered, so a blank line split between
                // two reads is still found. Bytes that come in the same read as the blank line are
                // recorded with the head; later ones are not.
                while (got.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, size_t(n));
                }
                {
                    // The head is stored before the answer is sent, so a client that has its
                    // answer finds its request in Received() even without Join().
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_received += got;
                }
                if (write(fd, m_answer.data(), m_answer.size()) < 0) {
                }
                // The half-close tells the client that no more bytes follow. The peer then reads
                // until the client closes too, because closing a socket with unread data can reset
                // the connection and cost the client the answer. The next accept, and the end of
                // the thread, therefore wait for the client to close.
                shutdown(fd, SHUT_WR);
                while (read(fd, buf, sizeof buf) > 0) {
                }
                close(fd);
            }
        });
    }
    ~RecordingPeer()
    {
        // Without a listener no thread was started, so there is nothing to stop.
        if (m_listener < 0) return;
        // Shuts the listener down before the join, to end a wait for a connection that never came.
        // It does not end the drain of an accepted connection: the client has to close that one,
        // or the join waits for it.
        shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        close(m_listener);
    }
    // 0 stands for a listener that could not be made, which a test can take as its cue to skip.
    int Port() const { return m_listener < 0 ? 0 : m_port; }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    // Returns when every announced connection has been served and closed, or when the accept gave
    // up. A client that keeps its connection open makes this wait.
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::string m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    // Guards m_received, which the peer's thread appends to while the test may read it.
    std::mutex m_lock;
    std::string m_received;
};

// Empties the error queue into one text, an error to a line. The loop ends because OpenSSLError()
// takes an entry off, while ERR_peek_error() only looks. OpenSSL keeps one queue per thread, so
// this must run on the thread that made the request.
std::string AllOpenSSLErrors()
{
    std::string all;
    while (ERR_peek_error() != 0) all += std::string(OpenSSLError().utf8_str()) + "\n";
    return all;
}

} // namespace

TEST(HTTPClient, PythonPeerResponses)
{
    PythonPeer py;
    if (!py.Port()) GTEST_SKIP() << "python3 http.server could not be started";
    // ok is the result of the whole exchange, while status, text and body are what the client
    // holds afterwards. They can be filled although the request failed: "/short" has its 200 and
    // ten bytes of body, yet counts as failed.
    const struct {
        const char* path;
        bool ok;
        int status;
        const char* text;
        const char* body;
    } cases[] = {
        {"/fixed", true, 200, "OK", "fixed body"},
        {"/gzip", true, 200, "OK", "gzip body"},
        {"/deflate", true, 200, "OK", "deflate body"},
        {"/split", true, 200, "Split OK", "split"},
        {"/404", true, 404, "Not Found", "not here"},
        {"/lowerversion", true, 200, "OK", "ok"},
        {"/noreason", false, 200, "", ""},
        {"/chunked", false, 200, "OK", ""},
        {"/badgzip", false, 200, "OK", ""},
        {"/short", false, 200, "OK", "0123456789"},
        {"/long", false, 200, "OK", "abcde"},
    };
    // One client goes through all the cases, so each request also shows that the one before it,
    // failed or not, left the client usable.
    CHTTPClient client;
    for (const auto& c : cases) {
        CLogCapture log;
        wxMemoryOutputStream out;
        EXPECT_EQ(c.ok, client.Get(wxString(py.Url(c.path)), out, false)) << c.path;
        EXPECT_EQ(c.status, client.GetReceivedStatus()) << c.path;
        EXPECT_EQ(wxString(c.text), client.GetReceivedStatusString()) << c.path;
        EXPECT_EQ(std::string(c.body), Bytes(out)) << c.path;
        // A failed exchange leaves no connection whose remains the next request would read.
        if (!c.ok) {
            EXPECT_FALSE(client.IsConnected()) << c.path;
        }
    }
    // The failed cases may leave entries in the thread's error queue, which a later test would
    // otherwise read as its own.
    ERR_clear_error();
}

TEST(HTTPClient, RequestLineAndFields)
{
    PythonPeer py;
    if (!py.Port()) GTEST_SKIP() << "python3 http.server could not be started";
    CHTTPClient client;
    client.SetUserAgent(wxS("vyk-test/1"));
    wxMemoryOutputStream out;
    ASSERT_TRUE(client.Get(wxString(py.Url("/headers")), out, true));
    const std::string seen = Bytes(out);
    // The page gives back the request as the server saw it, with plain line feeds. A find result
    // of 0 means that the text starts with the request line.
    EXPECT_EQ(0u, seen.find("GET /headers HTTP/1.1\n")) << seen;
    for (const char* field : {"Content-Length: 0\n", "Host: 127.0.0.1\n", "User-Agent: vyk-test/1\n",
                              "Accept-Encoding: deflate, gzip\n"})
        EXPECT_NE(std::string::npos, seen.find(field)) << field << " in " << seen;
    // The last argument of Get() was true, which closes the connection after the answer; the
    // requests below have to open a new one.
    EXPECT_FALSE(client.IsConnected());

    for (const char* method : {"POST", "PUT"}) {
        // Each method gets a fresh body stream, since sending one reads it to its end.
        wxMemoryInputStream body("payload", 7);
        wxMemoryOutputStream echo;
        const bool ok = std::string(method) == "POST" ? client.Post(wxString(py.Url("/echo")), body, echo, false)
                                                       : client.Put(wxString(py.Url("/echo")), body, echo, false);
        EXPECT_TRUE(ok) << method;
        EXPECT_EQ(std::string(method) + ":payload", Bytes(echo));
    }
}

TEST(HTTPClient, StatusOutsideTheRangeFailsTheRequest)
{
    // The rows cover both sides of the range and the ways a number can go wrong: 4294967496 is
    // 2^32 + 200 and would pass as 200 if cut to 32 bits, and "099" has three digits but the value
    // 99. A refused line leaves the status at 0.
    const struct {
        const char* statusLine;
        bool ok;
        int status;
    } cases[] = {
        {"HTTP/1.1 99999999999999999999 Huge", false, 0},
        {"HTTP/1.1 4294967496 Wraps", false, 0},
        {"HTTP/1.1 1000 Four digits", false, 0},
        {"HTTP/1.1 99 Low", false, 0},
        {"HTTP/1.1 099 Padded", false, 0},
        {"HTTP/1.1 -200 Negative", false, 0},
        {"HTTP/1.1 OK No number", false, 0},
        {"HTTP/1.1 100 Lowest", true, 100},
        {"HTTP/1.1 999 Highest", true, 999},
        {"HTTP/1.1 204 No Content", true, 204},
    };
    for (const auto& c : cases) {
        // Headers and body are the same for every row, so the status line alone decides the
        // result.
        RecordingPeer peer(std::string(c.statusLine) + "\r\nContent-Length: 2\r\n\r\nok");
        CLogCapture log;
        CHTTPClient client;
        wxMemoryOutputStream out;
        EXPECT_EQ(c.ok, client.Get(wxString::Format("http://127.0.0.1:%d/s", peer.Port()), out, true)) << c.statusLine;
        EXPECT_EQ(c.status, client.GetReceivedStatus()) << c.statusLine;
        EXPECT_EQ(c.ok ? 0u : 1u, log.Count(wxS("CHTTPClient::ReadStatus() - HTTP status outside 100 to 999 received: ")))
            << c.statusLine;
        EXPECT_FALSE(client.IsConnected()) << c.statusLine;
    }
}

TEST(HTTPClient, HostFieldOfAnIPv6AddressAsCurlSendsIt)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    const char* const answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Two peers with the same answer, one for each client, so that the two recorded requests do
    // not mix.
    RecordingPeer ours(answer, 1, true), theirs(answer, 1, true);
    if (!ours.Port() || !theirs.Port()) GTEST_SKIP() << "no IPv6 loopback here";
    CHTTPClient client;
    wxMemoryOutputStream out;
    ASSERT_TRUE(client.Get(wxString::Format("http://[::1]:%d/x", ours.Port()), out, true));
    int rc = -1;
    // With -g curl takes the brackets of the address literally instead of as a range to expand.
    VykTest::Run("curl -sS -g --max-time 20 -o /dev/null 'http://[::1]:" + std::to_string(theirs.Port()) + "/x'", &rc);
    EXPECT_EQ(0, rc);
    ours.Join();
    theirs.Join();
    // Cuts the Host line out of a request head, without the line ends around it, or gives an empty
    // string when there is none. The port is replaced only at the very end of the field: with port
    // 40001, "Host: [::1]:40001" becomes "Host: [::1]:PORT".
    const auto hostField = [](const std::string& head, int port) {
        const size_t at = head.find("\r\nHost: ");
        if (at == std::string::npos) return std::string();
        std::string field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        // The same field for either peer: the port is the one thing that differs.
        const std::string p = std::to_string(port);
        const size_t pos = field.rfind(p);
        if (pos != std::string::npos && pos + p.size() == field.size()) field.replace(pos, p.size(), "PORT");
        return field;
    };
    // The exact text is checked first, because the comparison with curl alone would also hold if
    // both fields were missing.
    EXPECT_EQ("Host: [::1]:PORT", hostField(ours.Received(), ours.Port())) << ours.Received();
    EXPECT_EQ(hostField(theirs.Received(), theirs.Port()), hostField(ours.Received(), ours.Port()))
        << theirs.Received();
}

TEST(HTTPClient, RefusedRequestsSendNothing)
{
    // The peer accepts a single connection. A refused request that connected after all would use
    // it up, and the last request of the test would then fail.
    RecordingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
    CLogCapture log;
    CHTTPClient client;
    wxMemoryOutputStream out;
    EXPECT_FALSE(client.Get(wxString("ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/x"), out, false));
    EXPECT_EQ(1u, log.Count(wxS("CHTTPClient::Request() - invalid scheme in URL ftp://")));
    EXPECT_FALSE(client.Get(wxString(base), out, false));   // no path
    EXPECT_EQ(1u, log.Count(wxS("SplitURL() - badly-formed URL supplied")));
    UnsizedStream unsized("data");
    // The stream cannot tell its length, so there is no Content-Length to announce, and the
    // request is refused before any connection is made.
    EXPECT_FALSE(client.Post(wxString(base + "/x"), unsized, out, false));
    EXPECT_EQ(1u, log.Count(wxS("the size of the request body cannot be told")));
    // Line breaks that would start a header field of their own are refused both as raw characters
    // in the path and percent-encoded in the host.
    EXPECT_FALSE(client.Get(wxString(base + "/a\r\nInjected: 1"), out, false));
    EXPECT_FALSE(client.Get(wxString("http://a%0d%0aInjected:1/x"), out, false));
    EXPECT_FALSE(client.IsConnected());
    // Nothing reached the peer: its first connection is the one made now.
    EXPECT_TRUE(client.Get(wxString(base + "/ok"), out, true));
    peer.Join();
    EXPECT_EQ(0u, peer.Received().find("GET /ok HTTP/1.1\r\n"));
    EXPECT_EQ(std::string::npos, peer.Received().find("Injected"));
}

TEST(HTTPClient, ConnectionReusedOnlyForSameSchemeHostAndPort)
{
    PythonPeer py;
    if (!py.Port()) GTEST_SKIP() << "python3 http.server could not be started";
    CHTTPClient client;
    // Fetches a page and keeps the connection, so the next call may reuse it. The text of
    // "/whoami" serves as the identity of the connection.
    auto who = [&](const std::string& url) {
        wxMemoryOutputStream out;
        EXPECT_TRUE(client.Get(wxString(url), out, false)) << url;
        return Bytes(out);
    };
    const std::string first = who(py.Url("/whoami"));
    EXPECT_EQ(first, who(py.Url("/whoami")));
    // Both names lead to the same server, but the client compares the host as written, so
    // "localhost" gets a connection of its own, which is then reused in turn.
    const std::string byName = who("http://localhost:" + std::to_string(py.Port()) + "/whoami");
    EXPECT_NE(first, byName);
    EXPECT_EQ(byName, who("http://localhost:" + std::to_string(py.Port()) + "/whoami"));
}

TEST(HTTPClient, PreambleOnEveryNewConnection)
{
    RecordingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/p";
    CHTTPClient client;
    // The test hands over a new stream and never deletes it; the client has to send its bytes
    // again on each connection, not just on the first.
    client.SetCleartextPreamble(new wxMemoryInputStream("PREAMBLE|", 9));
    for (int i = 0; i < 2; ++i) {
        wxMemoryOutputStream out;
        // Closing after each answer forces the second request onto a new connection and lets the
        // peer go on to its second accept.
        EXPECT_TRUE(client.Get(wxString(url), out, true));
        EXPECT_EQ("ok", Bytes(out));
    }
    peer.Join();
    const std::string got = peer.Received();
    EXPECT_EQ(0u, got.find("PREAMBLE|GET /p HTTP/1.1\r\n")) << got;
    // The peer joins the heads of both connections into one text, so the second preamble must
    // follow directly on the blank line that ends the first head.
    EXPECT_NE(std::string::npos, got.find("\r\n\r\nPREAMBLE|GET /p HTTP/1.1\r\n")) << got;
}

TEST(HTTPClient, StallingServerFailsWithinTheTimeout)
{
    PythonPeer py;
    if (!py.Port()) GTEST_SKIP() << "python3 http.server could not be started";
    CLogCapture log;
    CHTTPClient client;
    client.SetSocketTimeoutWithoutLimit(1);
    wxMemoryOutputStream out;
    EXPECT_FALSE(client.Get(wxString(py.Url("/stall")), out, false));
    // What arrived before the stall has already been passed to the output, although the request
    // fails.
    EXPECT_EQ("0123456789", Bytes(out));
    EXPECT_NE(std::string::npos, AllOpenSSLErrors().find("Suspicious timeout error"));
    EXPECT_FALSE(client.IsConnected());
}

// Connections that fill the queue of a loopback listener made with a backlog of 0.
static std::vector<int> FillQueue(int port)
{
    // The sockets do not block, so each connect returns at once whether or not the queue has room,
    // and its result does not matter. The caller must keep the descriptors open as long as the
    // queue has to stay full, and close them afterwards.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    return fillers;
}

TEST(HTTPClient, ConnectTimeoutAndStopRequest)
{
    // A listener whose queue is full never answers a new connection.
    int port = 0;
    const int listener = Listen(false, port, 0);
    ASSERT_GE(listener, 0);
    const std::vector<int> fillers = FillQueue(port);
    {
        CLogCapture log;
        CHTTPClient client;
        client.SetSocketTimeoutWithoutLimit(2);
        // Earlier entries would otherwise show up in the text that is searched below.
        ERR_clear_error();
        EXPECT_FALSE(client.Probe(wxS("127.0.0.1"), port));
        const std::string errors = AllOpenSSLErrors();
        EXPECT_NE(std::string::npos, errors.find("errCode=138 host='127.0.0.1'")) << errors;
        EXPECT_EQ(1u, log.Count(wxString::Format("couldn't connect to 127.0.0.1:%d (138: ", port)));
    }
    {
        // A worker asked to stop gives up the wait without trying further.
        CLogCapture log;
        // -1 means that the worker has not finished, 0 that the probe failed and 1 that it
        // connected. Atomic, as the worker writes it and the test reads it.
        std::atomic<int> result{-1};
        std::atomic<bool> started{false};
        FuncThread t([&](FuncThread&) {
            CHTTPClient client;   // the default time-out: only the stop request ends the wait
            started = true;
            result = client.Probe(wxS("127.0.0.1"), port) ? 1 : 0;
        });
        t.startWithDefaults();
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked only once the worker is running, so the request cannot come before the thread's
        // function has begun.
        t.requestExit();
        t.join();
        EXPECT_EQ(0, result.load());
        EXPECT_EQ(0u, log.Count(wxS("errCode=138")));
    }
    // Closed only here, since both blocks above need the full queue.
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST(HTTPClient, ConnectDeadlineRunsOnTheMonotonicClock)
{
    // The wall clock set back a minute at each reading does not lengthen the time-out.
    int port = 0;
    const int listener = Listen(false, port, 0);
    ASSERT_GE(listener, 0);
    const std::vector<int> fillers = FillQueue(port);
    {
        CLogCapture log;
        FakeClocks clocks(0, -60000);
        std::atomic<int> result{-1};
        FuncThread t([&](FuncThread&) {
            CHTTPClient client;
            client.SetSocketTimeoutWithoutLimit(1);
            result = client.Probe(wxS("127.0.0.1"), port) ? 1 : 0;
        });
        t.startWithDefaults();
        // Bounds the test's own wait, so a connect wait that follows the wall clock makes the test
        // fail after 30 s instead of hanging.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result < 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Read before the stop request, because a stopped probe also gives 0 and would look like
        // one that ended at its time-out.
        const bool timedOut = result == 0;
        t.requestExit();   // ends a wait that ran past the time-out
        // The worker uses result by reference, so it must be finished before the block ends.
        t.join();
        EXPECT_TRUE(timedOut) << "the connect wait did not end at its time-out";
    }
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST(HTTPClient, RefusedConnectionAndUnknownHost)
{
    CLogCapture log;
    CHTTPClient client;
    ERR_clear_error();
    const int port = FreePort();
    wxMemoryOutputStream out;
    EXPECT_FALSE(client.Get(wxString::Format("http://127.0.0.1:%d/x", port), out, false));
    EXPECT_NE(std::string::npos, AllOpenSSLErrors().find("errCode=10061 host='127.0.0.1'"));
    // Names under .invalid are reserved and never resolve, so this does not depend on the network.
    EXPECT_FALSE(client.IsHostInfoAvailable(wxS("no-such-host.invalid"), 80));
    EXPECT_TRUE(client.IsHostInfoAvailable(wxS("localhost"), 80));
    EXPECT_FALSE(client.Get(wxS("http://no-such-host.invalid/x"), out, false));
    // The name was looked up twice, by IsHostInfoAvailable() and by Get(), yet the failure is
    // logged once.
    EXPECT_EQ(1u, log.Count(wxS("getaddrinfo(no-such-host.invalid) failed: ")));
    ERR_clear_error();
    // The second argument false keeps a failed connect out of the log; the request itself fails
    // just as before.
    CHTTPClient quiet(nullptr, false);
    CLogCapture quietLog;
    EXPECT_FALSE(quiet.Get(wxString::Format("http://127.0.0.1:%d/x", port), out, false));
    EXPECT_EQ(0u, quietLog.Count(wxS("couldn't connect")));
    ERR_clear_error();
}

TEST(HTTPClient, TunnelRequestCarriesOnlyWhatTheProxyNeeds)
{
    RecordingPeer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied");
    CLogCapture log;
    CHTTPClient client;
    // The credentials are one string, and the password may hold colons: the second one has to
    // survive into the Proxy-Authorization field.
    client.SetProxy(wxS("127.0.0.1"), proxy.Port(), wxS("user:pa:ss"));
    client.AddHTTPHeader(wxS("Authorization"), wxS("Bearer caller-own"));
    client.AddHTTPHeader(wxS("X-Caller"), wxS("1"));
    bool proxyFailed = false;
    ERR_clear_error();
    // The bare address ::1 must get brackets in the CONNECT line and the Host field, or its colons
    // could not be told from the one before the port.
    EXPECT_FALSE(client.Connect(wxS("::1"), 8443, proxyFailed));
    EXPECT_TRUE(proxyFailed);
    const std::string errors = AllOpenSSLErrors();
    EXPECT_NE(std::string::npos, errors.find("Proxy returned: Proxy Authentication Required")) << errors;
    EXPECT_EQ(407, client.GetReceivedStatus());
    const std::string sent = proxy.Received();
    EXPECT_EQ(0u, sent.find("CONNECT [::1]:8443 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nHost: [::1]:8443\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("caller-own")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("X-Caller")) << sent;
    // The line break in front matters: without it the text would also match inside
    // "Proxy-Authorization:".
    EXPECT_EQ(std::string::npos, sent.find("\r\nAuthorization:")) << sent;
    // The caller's table is as it was.
    wxString v;
    EXPECT_TRUE(client.GetOutgoingHeader(wxS("Authorization"), v));
    EXPECT_EQ(wxS("Bearer caller-own"), v);
    EXPECT_TRUE(client.GetOutgoingHeader(wxS("X-Caller"), v));
    EXPECT_TRUE(client.GetOutgoingHeader(wxS("Accept-Encoding"), v));
    // The proxy's credentials went into the tunnel request alone, so they cannot reach the target
    // server with a later request.
    EXPECT_FALSE(client.GetOutgoingHeader(wxS("Proxy-Authorization"), v));
    // With the status ignored the tunnel counts as made.
    RecordingPeer proxy2("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    CHTTPClient client2;
    client2.SetProxy(wxS("127.0.0.1"), proxy2.Port(), wxString());
    // proxyFailed is still true from the first client, so the check below also shows that
    // Connect() resets it. Empty credentials send no Proxy-Authorization field.
    EXPECT_TRUE(client2.Connect(wxS("example.org"), 80, proxyFailed, true));
    EXPECT_FALSE(proxyFailed);
    EXPECT_EQ(std::string::npos, proxy2.Received().find("Proxy-Authorization"));
    ERR_clear_error();
}

TEST(HTTPClient, ThroughTinyproxy)
{
    PythonPeer py;
    TinyProxy proxy("vyk", "s3cret");
    if (!py.Port() || !proxy.Port()) GTEST_SKIP() << "python3 or tinyproxy could not be started";
    const struct {
        const char* credentials;
        bool ok;
        int status;
    } cases[] = {{"vyk:s3cret", true, 200}, {"vyk:wrong", false, 0}, {"", false, 0}};
    // Each row has its own client, so no tunnel opened with the right credentials can serve a row
    // with wrong ones.
    for (const auto& c : cases) {
        CLogCapture log;
        CHTTPClient client;
        client.SetProxy(wxS("127.0.0.1"), proxy.Port(), wxString(c.credentials));
        wxMemoryOutputStream out;
        ERR_clear_error();
        EXPECT_EQ(c.ok, client.Get(wxString(py.Url("/fixed")), out, false)) << c.credentials;
        if (c.ok) {
            EXPECT_EQ(200, client.GetReceivedStatus());
            EXPECT_EQ("fixed body", Bytes(out));
            // The kept tunnel serves the next request.
            wxMemoryOutputStream again;
            EXPECT_TRUE(client.Get(wxString(py.Url("/gzip")), again, true));
            EXPECT_EQ("gzip body", Bytes(again));
        } else {
            // The status column of the table is not compared for refused rows; any error status
            // from the proxy will do.
            EXPECT_GE(client.GetReceivedStatus(), 400) << c.credentials;   // tinyproxy's refusal
            EXPECT_NE(std::string::npos, AllOpenSSLErrors().find(
                                             "Proxy returned: " + std::string(client.GetReceivedStatusString().utf8_str())))
                << c.credentials;
        }
    }
    ERR_clear_error();
}

TEST(HTTPClient, TlsAgainstOpensslServer)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok() || !HaveProgram("openssl")) GTEST_SKIP() << "openssl could not make the test certificates";
    // The server runs in the directory of the test certificates and serves files from there. With
    // -WWW it writes the response header itself, while with -HTTP the file is the complete
    // response, which is why the second file starts with a status line.
    WriteFile(pki.File("page.txt"), "page over tls\n");
    WriteFile(pki.File("full.http"), "HTTP/1.0 200 Fine\r\nContent-Length: 4\r\n\r\nfull");
    CSSLContext ctx(TLS_client_method());
    ctx.SetVerify(SSL_VERIFY_PEER);
    ASSERT_EQ(1, ctx.LoadVerifyLocations(wxString(pki.File("ca.pem"))));
    const struct {
        const char* mode;
        const char* host;
        const char* path;
        bool ok;
        const char* body;
    } cases[] = {
        {"-WWW", "localhost", "/page.txt", true, "page over tls\n"},   // no Content-Length: ends at the close
        {"-HTTP", "localhost", "/full.http", true, "full"},
        {"-HTTP", "127.0.0.1", "/full.http", true, "full"},
    };
    for (const auto& c : cases) {
        // A fresh server for each row keeps its output, which is searched for the port and the
        // server name, apart from the other rows.
        OpensslPeer server;
        ASSERT_TRUE(server.Start(pki.Dir(), {"s_server", "-accept", "127.0.0.1:0", "-cert", "server.pem", "-key",
                                             "server.key", "-tlsextdebug", c.mode}));
        ASSERT_TRUE(server.WaitFor("ACCEPT 127.0.0.1:"));
        // The port stands after the text just waited for, so the end of the line is awaited as
        // well before the number is read.
        ASSERT_TRUE(server.WaitFor("\n"));
        const int port = AcceptedPort(server.Output());
        // The client gets the address of the context, which is declared earlier and so outlives
        // every client made here.
        CHTTPClient client(&ctx, true);
        wxMemoryOutputStream out;
        const std::string url = std::string("https://") + c.host + ":" + std::to_string(port) + c.path;
        EXPECT_EQ(c.ok, client.Get(wxString(url), out, false)) << url;
        EXPECT_EQ(200, client.GetReceivedStatus()) << url;
        EXPECT_EQ(std::string(c.body), Bytes(out)) << url;
        if (std::string(c.mode) == "-HTTP") {
            // The connection stays (its end was announced): its TLS facts can be read.
            EXPECT_NE(nullptr, client.GetCipher());
            // The certificate is handed over to the caller, so the unique_ptr deletes it.
            std::unique_ptr<CSSLCert> peer(client.GetPeerCertificate());
            ASSERT_NE(nullptr, peer);
            EXPECT_EQ(wxS("localhost"), peer->GetSubjectCommonName());
        } else {
            EXPECT_FALSE(client.IsConnected());   // the body ended with the connection
        }
        client.Disconnect();
        // A name goes out as server name indication; an address does not.
        // (The server's output is read by a thread of its own: wait for the line that must come.)
        const bool named = std::string(c.host) == "localhost";
        const char* const sni = "TLS client extension \"server name\"";
        // For a name the text must appear, so up to 10 is allowed for it. For an address it must
        // be absent, and waiting for it would only use up the whole limit, so the output is
        // searched once as it stands.
        EXPECT_EQ(named, named ? server.WaitFor(sni, 10) : server.Output().find(sni) != std::string::npos)
            << server.Output();
    }
    ERR_clear_error();
}

TEST(HTTPClient, TlsChecksTheHostAndNeedsAContext)
{
    TestPki& pki = TestPki::Get();
    if (!pki.Ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    OpensslPeer server;
    ASSERT_TRUE(server.Start(pki.Dir(), {"s_server", "-accept", "0.0.0.0:0", "-cert", "server.pem", "-key",
                                         "server.key", "-WWW"}));
    ASSERT_TRUE(server.WaitFor("ACCEPT 0.0.0.0:"));
    ASSERT_TRUE(server.WaitFor("\n"));
    const std::string output = server.Output();
    const int port = std::atoi(output.c_str() + output.find("ACCEPT 0.0.0.0:") + 15);
    CLogCapture log;
    CSSLContext ctx(TLS_client_method());
    ctx.SetVerify(SSL_VERIFY_PEER);
    ASSERT_EQ(1, ctx.LoadVerifyLocations(wxString(pki.File("ca.pem"))));
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    CHTTPClient client(&ctx, true);
    wxMemoryOutputStream out;
    // The issuer is trusted here, so it is the host check that makes the handshake fail.
    EXPECT_FALSE(client.Get(wxString::Format("https://127.0.0.2:%d/page.txt", port), out, false));
    EXPECT_EQ(1u, log.Count(wxS("TLS handshake with 127.0.0.2")));
    EXPECT_FALSE(client.IsConnected());
    // Without verification the same peer is accepted.
    CSSLContext lax(TLS_client_method());
    CHTTPClient laxClient(&lax, true);
    EXPECT_TRUE(laxClient.Get(wxString::Format("https://127.0.0.2:%d/page.txt", port), out, false));
    // Without a context no TLS session can be created, so the request fails even for a host that
    // the certificate names.
    CHTTPClient bare;
    EXPECT_FALSE(bare.Get(wxString::Format("https://localhost:%d/page.txt", port), out, false));
    EXPECT_EQ(1u, log.Count(wxS("CHTTPClient::DoPostConnectPrep() - SSL_new() failed")));
    ERR_clear_error();
}
