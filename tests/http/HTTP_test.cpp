/*
 * Exercises CHTTP on its own, without a server or client class around it: URL splitting, the
 * tables of header fields, line and body reading, compression and time-outs. Most tests call
 * Attach on a TestHTTP to get a connected socket pair, send raw bytes from the peer end, then call
 * the read methods and compare results and log records. Headers have to be read before a body or a
 * compression choice, because both depend on the received fields. Tests that provoke OpenSSL
 * errors empty the error queue when they end, since it is shared by the tests of a thread.
 */
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "http/NetTestSupport.h"
#include "common/domain/Domain.h"
#include "http/HTTP.h"
#include "http/openssl/OpenSSLSupport.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/zstream.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

using namespace VykCore;
using namespace VykTest;

namespace {

// The message layer over one end of a socket pair; the test plays the peer on the other.
class TestHTTP : public CHTTP {
public:
    TestHTTP() : CHTTP(nullptr) {}
    ~TestHTTP() override
    {
        if (peer >= 0) close(peer);
    }
    bool Attach()
    {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return false;
        // Only the end CHTTP reads from is non-blocking, so a read with no data returns at once
        // and the time-out is left to CHTTP. The peer end still blocks, which PeerSend relies on
        // for large texts.
        fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        // Builds the chain by hand, a buffer on top of the socket. BIO_CLOSE makes the socket BIO
        // the owner of fd[0], so the test never closes that end itself while it is attached.
        m_bio = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(fd[0], BIO_CLOSE));
        peer = fd[1];
        return true;
    }
    void PeerSend(const std::string& s)
    {
        size_t off = 0;
        // A write may take only part of the data, so the loop goes on from the offset reached. It
        // gives up silently on an error, and the test then sees the shortfall on the reading side.
        while (off < s.size()) {
            const ssize_t n = write(peer, s.data() + off, s.size() - off);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    void PeerClose()
    {
        close(peer);
        // Keeps the destructor from closing the descriptor again.
        peer = -1;
    }
    // Everything the peer has received so far (the peer end is read without waiting).
    std::string PeerReceived() { return VykTest::ReadAvailable(peer); }
    using CHTTP::DisableBuffering;
    using CHTTP::ReadOneLine;
    using CHTTP::WriteContent;
    using CHTTP::WriteHeaders;
    int peer = -1;
};

// Despite the name, the format argument decides between a gzip and a zlib wrapper; the Bodies test
// uses both.
std::string Gzip(const std::string& data, wxZLibFlags format)
{
    wxMemoryOutputStream mem;
    {
        // The inner block matters: the stream writes its last data and its trailer when it is
        // destroyed. Copying from mem before that would give a truncated result.
        wxZlibOutputStream z(mem, 9, format);
        z.Write(data.data(), data.size());
    }
    std::string out(mem.GetSize(), '\0');
    mem.CopyTo(&out[0], out.size());
    return out;
}

struct Body {
    bool ok;
    int status;
    wxString text;
    std::string data;
};

// The caller passes the header fields without the blank line that ends them; it is added here.
// Everything is sent before the first read, which works because these bodies are small enough for
// the socket buffer.
Body ReadBody(TestHTTP& h, const std::string& head, const std::string& body, bool closeAfter = false)
{
    h.PeerSend(head + "\r\n" + body);
    if (closeAfter) h.PeerClose();
    // A status of 0 in the result means that the headers were already refused and ReadContent was
    // never called.
    Body b{false, 0, wxString(), std::string()};
    if (!h.ReadHeaders()) return b;
    wxMemoryOutputStream out;
    b.ok = h.ReadContent(out, b.status, b.text);
    b.data.resize(out.GetSize());
    if (!b.data.empty()) out.CopyTo(&b.data[0], b.data.size());
    return b;
}

} // namespace

TEST(HTTPMessage, SplitURL)
{
    const struct {
        const char* url;
        bool ok;
        const char* scheme;
        int kind;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"https://[::1]:8443/a?b", true, "https", 2, "::1", 8443, "/a?b"},
        {"https://[::1]/x", true, "https", 2, "::1", 443, "/x"},
        {"https://[::1]:/x", true, "https", 2, "::1", 443, "/x"},
        {"vyr://10.0.0.5/", true, "vyr", 1, "10.0.0.5", 4120, "/"},
        {"HTTP://host:abc/p#f", true, "http", 0, "host", 80, "/p#f"},
        {"ftp://files/x", true, "ftp", 0, "files", 21, "/x"},
        {"other://h/x", true, "other", 0, "h", 0, "/x"},
        {"http://a%20b:81/", true, "http", 0, "a b", 81, "/"},
        {"http://host", false, "http", 3, "", 0, ""},
        {"http:///path", false, "http", 3, "", 0, ""},
        {"no-scheme/x", false, "", 3, "", 0, ""},
    };
    for (const auto& c : cases) {
        CLogCapture log;
        // The outputs start with values that no row expects for them, so a refusal must be seen to
        // overwrite them too.
        wxString scheme = wxS("x"), host = wxS("x"), path = wxS("x");
        CHTTP::_ipMethod_e kind = CHTTP::normal;
        int port = -1;
        EXPECT_EQ(c.ok, CHTTP::SplitURL(wxString::FromUTF8(c.url), scheme, kind, host, port, path)) << c.url;
        EXPECT_EQ(wxString(c.scheme), scheme) << c.url;
        EXPECT_EQ(c.kind, int(kind)) << c.url;
        EXPECT_EQ(wxString(c.host), host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(wxString(c.path), path) << c.url;
        EXPECT_EQ(c.ok ? 0u : 1u, log.Count(wxString::Format("SplitURL() - badly-formed URL supplied: <%s>", c.url)));
    }
}

TEST(HTTPMessage, HeaderTablesRefuseInjection)
{
    CLogCapture log;
    TestHTTP h;
    h.AddHTTPHeader(wxS("X-A"), wxS("1"));
    h.AddHTTPHeader(wxS(""), wxS("1"));
    h.AddHTTPHeader(wxS("X-Empty"), wxS(""));
    // Each pair would end the line early or shift the border between name and value: a line break
    // in the value, one in the name, a colon in the name, and a lone carriage return.
    const char* bad[][2] = {{"X-B", "1\r\nInjected: yes"}, {"X-C\n", "1"}, {"X-D: e", "1"}, {"X-E", "a\rb"}};
    for (const auto& b : bad) h.AddHTTPHeader(wxString(b[0]), wxString(b[1]));
    // The explicit length of 3 keeps the NUL inside the string; without it the value would end
    // after "a" and be accepted.
    h.AddHTTPHeader(wxS("X-Nul"), wxString(L"a\0b", 3));
    wxString v;
    EXPECT_TRUE(h.GetOutgoingHeader(wxS("X-A"), v));
    EXPECT_EQ(wxS("1"), v);
    // Outgoing names are looked up by exact case, unlike received ones. RemoveHTTPHeader below
    // follows the same rule.
    EXPECT_FALSE(h.GetOutgoingHeader(wxS("x-a"), v));
    for (const char* n : {"X-Empty", "X-B", "X-C\n", "X-D: e", "X-E", "X-Nul", ""})
        EXPECT_FALSE(h.GetOutgoingHeader(wxString(n), v)) << n;
    // Five are the four pairs of the table and the value with the NUL. The empty name and the
    // empty value are ignored without this record.
    EXPECT_EQ(5u, log.Count(wxS("CHTTP::AddHTTPHeader() - refused header field")));
    EXPECT_FALSE(h.RemoveHTTPHeader(wxS("x-a")));
    EXPECT_TRUE(h.RemoveHTTPHeader(wxS("X-A")));
    EXPECT_FALSE(h.RemoveHTTPHeader(wxS("X-A")));
    EXPECT_FALSE(h.RemoveHTTPHeader(wxS("")));
}

TEST(HTTPMessage, TimeoutsAndUnconnectedObject)
{
    TestHTTP h;
    // The limited setter raises anything below 10 seconds to 10, so 3 becomes 10 while 300 stays.
    // The other one only turns negative values into 0.
    const struct {
        bool limited;
        int in, out;
    } cases[] = {{true, 3, 10}, {true, 10, 10}, {true, 300, 300}, {false, -1, 0}, {false, 0, 0}, {false, 3, 3}};
    for (const auto& c : cases) {
        if (c.limited) h.SetSocketTimeout(c.in);
        else h.SetSocketTimeoutWithoutLimit(c.in);
        EXPECT_EQ(c.out, h.GetSocketTimeout()) << c.in;
    }
    CLogCapture log;
    EXPECT_FALSE(h.IsConnected());
    // All bits set stands for "no socket"; Detach returns it when there is nothing to hand over,
    // whereas Disconnect counts the same state as success.
    EXPECT_EQ(~uint64_t(0), h.Detach());
    EXPECT_TRUE(h.Disconnect());
    EXPECT_EQ(nullptr, h.GetCipher());
    EXPECT_EQ(nullptr, h.GetPeerCertificate());
    EXPECT_FALSE(h.ReadHeaders());
    wxString line;
    EXPECT_FALSE(h.ReadOneLine(line));
    wxMemoryOutputStream out;
    // An arbitrary start value: finding 7 again shows that ReadContent left the status alone when
    // there was no connection.
    int status = 7;
    wxString text;
    EXPECT_FALSE(h.ReadContent(out, status, text));
    EXPECT_EQ(7, status);
    EXPECT_TRUE(log.Has(wxS("CHTTP::ReadHeaders() - not connected.")));
    EXPECT_TRUE(log.Has(wxS("CHTTP::ReadOneLine() - not connected.")));
    EXPECT_TRUE(log.Has(wxS("CHTTP::Read() - not connected.")));
}

TEST(HTTPMessage, LineLimit)
{
    // The limit includes the line ending. With 32766 letters plus CR and LF the line has 32768
    // bytes and passes; one letter more and it is refused.
    for (size_t size : {size_t(32768), size_t(32769), size_t(100000)}) {
        CLogCapture log;
        TestHTTP h;
        ASSERT_TRUE(h.Attach());
        // Sent from a thread because a blocking write of the largest line could wait for a reader
        // if the socket buffer were too small for it.
        std::thread peer([&] { h.PeerSend(std::string(size - 2, 'a') + "\r\n"); });
        wxString line;
        const bool ok = h.ReadOneLine(line);
        peer.join();
        EXPECT_EQ(size == 32768, ok) << size;
        if (ok) {
            EXPECT_EQ(32768u, line.size());
        }
        EXPECT_EQ(size == 32768 ? 0u : 1u,
                  log.Count(wxS("without encountering a newline. Our limit is 32768 bytes"))) << size;
    }
}

TEST(HTTPMessage, LinesWithoutBuffering)
{
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.DisableBuffering();
    // Both lines are in the socket before the first read. Without a buffer to keep the surplus, a
    // read that went past the first newline would lose the start of the second line.
    h.PeerSend("first\r\nsecond\n");
    wxString line;
    ASSERT_TRUE(h.ReadOneLine(line));
    EXPECT_EQ(wxS("first\r\n"), line);
    ASSERT_TRUE(h.ReadOneLine(line));
    EXPECT_EQ(wxS("second\n"), line);
    h.PeerClose();
    // End of stream is not an error here: the call succeeds with an empty line. A real line keeps
    // its ending and so is never empty, which is how callers tell the two apart.
    ASSERT_TRUE(h.ReadOneLine(line));
    EXPECT_TRUE(line.empty());
}

TEST(HTTPMessage, HeaderBlocks)
{
    std::string many24, many25, repeated;
    // The limit of 24 counts different names, not lines. So 24 names pass, a 25th is refused, and
    // 30 lines with the same name pass as a single entry.
    for (int i = 0; i < 24; ++i) many24 += "H" + std::to_string(i) + ": v\r\n";
    many25 = many24 + "H24: v\r\n";
    for (int i = 0; i < 30; ++i) repeated += "Same: " + std::to_string(i) + "\r\n";
    // The row with the NUL gives its length of 10, since the text would otherwise end at that
    // byte. Bytes that are not valid UTF-8 are reported as if the connection had closed, not as an
    // invalid header.
    const struct {
        std::string block;
        bool ok;
        const char* error;
    } cases[] = {
        {many24 + "\r\n", true, nullptr},
        {many25 + "\r\n", false, "CHTTP::ReadHeaders() - too many header lines received."},
        {repeated + "\r\n", true, nullptr},
        {"Content-Type : text/plain\r\n\r\n", true, nullptr},
        {"A: 1\r\nno colon\r\n\r\n", false, "CHTTP::ReadHeaders() - invalid header received: 'no colon'"},
        {": empty name\r\n\r\n", false, "CHTTP::ReadHeaders() - invalid header received: ': empty name'"},
        {"A: b\rc\r\n\r\n", false, "CHTTP::ReadHeaders() - invalid header received"},
        {std::string("A: b\0c\r\n\r\n", 10), false, "CHTTP::ReadHeaders() - invalid header received"},
        {"A: \xff\xfe\r\n\r\n", false, "CHTTP::ReadHeaders() - connection closed before end of header fields."},
        {"A: 1\r\n", false, "CHTTP::ReadHeaders() - connection closed before end of header fields."},
    };
    for (const auto& c : cases) {
        CLogCapture log;
        TestHTTP h;
        ASSERT_TRUE(h.Attach());
        h.PeerSend(c.block);
        // Data already sent can still be read after the close. Blocks that never finish therefore
        // meet the end of the stream at once and do not have to run into the time-out.
        h.PeerClose();
        EXPECT_EQ(c.ok, h.ReadHeaders()) << c.block;
        if (c.error) {
            EXPECT_EQ(1u, log.Count(wxString(c.error))) << c.block;
        }
        if (!c.ok) continue;
        wxString v;
        if (c.block == repeated + "\r\n") {
            // Received names match in any case, and of repeated fields the last value wins, here
            // 29 out of 0 to 29.
            EXPECT_TRUE(h.GetReceivedHeader(wxS("SAME"), v));
            EXPECT_EQ(wxS("29"), v);
        }
        if (c.block[0] == 'C') {
            // The space before the colon stays part of the stored name, so the usual spelling does
            // not find the field and only "content-type " does.
            EXPECT_FALSE(h.GetReceivedHeader(wxS("Content-Type"), v));
            EXPECT_EQ(wxS("text/plain"), h.GetReceivedHeader(wxS("content-type ")));
        }
    }
}

TEST(HTTPMessage, Bodies)
{
    const std::string text = "hello, body of some length";
    // The ok column tells whether the body could be read, and status what to answer: an unknown
    // encoding succeeds with 415 and no data. Without a Content-Length there is no body, even if
    // bytes follow. The length of twenty nines does not fit in 64 bits and is refused like the
    // malformed ones.
    const struct {
        std::string head;
        std::string body;
        bool closeAfter;
        bool ok;
        int status;
        std::string data;
        const char* error;
    } cases[] = {
        {"Content-Length: 26\r\n", text, false, true, 200, text, nullptr},
        {"X: y\r\n", text, false, true, 200, "", nullptr},
        {"Content-Length: 26\r\nContent-Encoding: br\r\n", text, false, true, 415, "", nullptr},
        {"Content-Length: " + std::to_string(Gzip(text, wxZLIB_GZIP).size()) + "\r\nContent-Encoding: GZIP\r\n",
         Gzip(text, wxZLIB_GZIP), false, true, 200, text, nullptr},
        {"Content-Length: " + std::to_string(Gzip(text, wxZLIB_ZLIB).size()) + "\r\nContent-Encoding: deflate\r\n",
         Gzip(text, wxZLIB_ZLIB), false, true, 200, text, nullptr},
        {"Content-Length: 5\r\nContent-Encoding: identity\r\n", "12345", false, true, 200, "12345", nullptr},
        {"Content-Length: 0\r\n", "", false, true, 200, "", nullptr},
        // Refused framing: nothing is read as a body.
        {"Content-Length: 12abc\r\n", text, false, false, 200, "", "invalid Content-Length received: '12abc'"},
        {"Content-Length: -1\r\n", text, false, false, 200, "", "invalid Content-Length received: '-1'"},
        {"Content-Length: 99999999999999999999\r\n", text, false, false, 200, "", "invalid Content-Length"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false, false, 200, "",
         "unsupported Transfer-Encoding received: 'chunked'"},
        // A body cut short is delivered as far as it came, and the read fails.
        {"Content-Length: 100\r\n", text, true, false, 200, text, "connection closed after 26 of 100 octets"},
        {"Content-Length: 30\r\nContent-Encoding: gzip\r\n", std::string(30, 'x'), false, false, 200, "",
         "reading 30 octets of gzip content failed"},
    };
    for (const auto& c : cases) {
        CLogCapture log;
        TestHTTP h;
        ASSERT_TRUE(h.Attach());
        const Body b = ReadBody(h, c.head, c.body, c.closeAfter);
        EXPECT_EQ(c.ok, b.ok) << c.head;
        EXPECT_EQ(c.status, b.status) << c.head;
        EXPECT_EQ(c.data, b.data) << c.head;
        if (c.status == 415) {
            EXPECT_EQ(wxS("Unsupported Media Type"), b.text);
        }
        if (c.error) {
            EXPECT_EQ(1u, log.Count(wxString(c.error))) << c.head;
        }
    }
}

TEST(HTTPMessage, ResponseCompressionChoice)
{
    // Only the first entry that is not empty counts, without regard to case. "br, gzip" therefore
    // gives no compression although gzip is listed, and ",,deflate" skips the two empty entries.
    const struct {
        const char* accept;
        const char* chosen;
    } cases[] = {{"deflate, gzip", "deflate"}, {"gzip", "gzip"}, {"GZIP,deflate", "gzip"}, {"br, gzip", nullptr},
                 {",,deflate", "deflate"}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        TestHTTP h;
        ASSERT_TRUE(h.Attach());
        const std::string head = c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "X: 1\r\n";
        h.PeerSend(head + "\r\n");
        ASSERT_TRUE(h.ReadHeaders());
        wxMemoryOutputStream mem;
        // A null result means the body goes into mem directly. Otherwise the caller owns the
        // filter, and the matching Content-Encoding is already among the outgoing fields.
        wxOutputStream* z = h.AttachResponseContentFilters(mem);
        wxString enc;
        EXPECT_EQ(c.chosen != nullptr, z != nullptr) << (c.accept ? c.accept : "none");
        EXPECT_EQ(c.chosen != nullptr, h.GetOutgoingHeader(wxS("Content-Encoding"), enc));
        if (!z) continue;
        EXPECT_EQ(wxString(c.chosen), enc);
        z->Write("abc", 3);
        // Deleting the filter pushes the remaining compressed bytes into mem, so it has to come
        // before the size is taken.
        delete z;
        std::string bytes(mem.GetSize(), '\0');
        mem.CopyTo(&bytes[0], bytes.size());
        ASSERT_GE(bytes.size(), 2u);
        if (std::string(c.chosen) == "gzip") {
            EXPECT_EQ('\x1f', bytes[0]);
            EXPECT_EQ('\x8b', bytes[1]);
        } else {
            EXPECT_EQ(0x78, (unsigned char)bytes[0]);   // zlib header
        }
    }
    // While this trace mask is on, no compression is chosen even though the peer accepts gzip.
    CTraceMasks masks({"HTTPCleartext"});
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.PeerSend("Accept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(h.ReadHeaders());
    wxMemoryOutputStream mem;
    EXPECT_EQ(nullptr, h.AttachResponseContentFilters(mem));
}

TEST(HTTPMessage, WritesHeaderBlockAndMasksSecretsInTraces)
{
    CTraceMasks masks({"HTTP"});
    CLogCapture log;
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.SetUserAgent(wxS("agent/1"));
    h.AddHTTPHeader(wxS("Authorization"), wxS("Basic c2VjcmV0"));
    ASSERT_TRUE(h.WriteHeaders(wxS("example.org"), 0, true));
    const std::string sent = h.PeerReceived();
    // A position of 0 fixes the order: the length, host and agent fields come first, and those
    // added through AddHTTPHeader follow.
    EXPECT_EQ(0u, sent.find("Content-Length: 0\r\nHost: example.org\r\nUser-Agent: agent/1\r\n"));
    // The peer must get the real value; masking applies to the traces only.
    EXPECT_NE(std::string::npos, sent.find("\r\nAuthorization: Basic c2VjcmV0\r\n\r\n"));
    // The first blank line is also the last four bytes, so the block ends exactly once and nothing
    // follows it.
    EXPECT_EQ(sent.size() - 4, sent.find("\r\n\r\n"));
    h.PeerSend("Authorization: Basic c2VjcmV0\r\nX: account=alice&b\r\n\r\n");
    ASSERT_TRUE(h.ReadHeaders());
    bool sawSecret = false;
    for (const auto& r : log.records) sawSecret = sawSecret || r.msg.Contains(wxS("c2VjcmV0")) || r.msg.Contains(wxS("alice"));
    EXPECT_FALSE(sawSecret);
    // The field is both written and read in this test, so at least two masked records are
    // expected.
    EXPECT_GE(log.Count(wxS("Authorization: *")), 2u);
    EXPECT_EQ(1u, log.Count(wxS("ReadOneLine() - got: X: account=*")));
    // A host that would break the block is not sent.
    EXPECT_FALSE(h.WriteHeaders(wxS("a\r\nInjected: 1"), 0, true));
    // The earlier block was already taken from the socket above, so an empty result proves that
    // the refusal came before any byte was sent.
    EXPECT_EQ("", h.PeerReceived());
}

// A peer that sends the same bytes every 200 ms, each in time, until it goes out of scope.
class DrippingPeer {
public:
    // The bytes are copied into the thread but h is used by reference, so the TestHTTP must
    // outlive this object. The tests ensure that with an inner block.
    DrippingPeer(TestHTTP& h, std::string bytes)
        : m_thread([this, &h, bytes] {
              while (!m_stop) {
                  h.PeerSend(bytes);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          })
    {
    }
    ~DrippingPeer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before the thread because members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(HTTPMessage, SlowPeerFailsWithinTheTimeout)
{
    CLogCapture log;
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.SetSocketTimeoutWithoutLimit(1);
    wxString line;
    {
        DrippingPeer peer(h, "x");
        // A byte arrives every 200 ms, so no single wait lasts the full second. The read can only
        // fail if its limit covers the whole line and does not start again with each byte.
        EXPECT_FALSE(h.ReadOneLine(line));
    }
    EXPECT_EQ(1u, log.Count(wxS("CHTTP::ReadOneLine() - no complete line from peer within the time-out of 1 seconds.")));
    // The reason is also left in OpenSSL's queue. It is only peeked at here and removed by the
    // next call.
    EXPECT_EQ(138, ERR_GET_REASON(ERR_peek_last_error()));
    ERR_clear_error();
}

TEST(HTTPMessage, StopRequestEndsTheRead)
{
    CDom* dom0 = CDom::New(nullptr);
    ASSERT_NE(nullptr, dom0);
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    // The start value -1 is neither outcome, so the final check also fails if the thread never ran
    // its function.
    std::atomic<int> result{-1};
    FuncThread t([&](FuncThread& self) {
        // The thread asks itself to stop before it reads. The peer never sends anything, so
        // ReadOneLine can only return early by noticing that request.
        self.requestExit();
        wxString line;
        result = h.ReadOneLine(line) ? 1 : 0;
    });
    t.startWithDefaults();
    t.join();
    EXPECT_EQ(0, result.load());
}

TEST(HTTPMessage, HeaderBlockMustArriveWithinTheTimeout)
{
    CLogCapture log;
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.SetSocketTimeoutWithoutLimit(1);
    {
        // Whole lines, each in time, one name again and again: the block never ends.
        DrippingPeer peer(h, "X-Again: 1\r\n");
        // Each line is complete in time and the repeated name never reaches the limit on fields,
        // so only a deadline shared by all lines of the block can end this read.
        EXPECT_FALSE(h.ReadHeaders());
    }
    EXPECT_EQ(1u, log.Count(wxS("no complete line from peer within the time-out of 1 seconds.")));
    ERR_clear_error();
}

TEST(HTTPMessage, WritingToAGonePeerFails)
{
    CLogCapture log;
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.PeerClose();
    // The broken pipe is an error of the write, not the end of the process.
    const std::string big(1 << 20, 'x');
    wxMemoryInputStream in(big.data(), big.size());
    EXPECT_FALSE(h.WriteContent(in));
    ERR_clear_error();
}

TEST(HTTPMessage, OpenSSLErrorTextCarriesTheData)
{
    ERR_clear_error();
    ERR_raise_data(128, 407, "Proxy returned: %s", "Proxy Authentication Required");
    const wxString text = OpenSSLError();
    EXPECT_TRUE(text.EndsWith(wxS(":Proxy returned: Proxy Authentication Required"))) << text;
    // OpenSSLError takes the entries out of the queue as it builds the text, so a second call
    // would not report the same error again.
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(HTTPMessage, ReceivedFieldsByPositionAndDetach)
{
    TestHTTP h;
    ASSERT_TRUE(h.Attach());
    h.PeerSend("A: 1\r\nB: 2\r\n\r\n");
    ASSERT_TRUE(h.ReadHeaders());
    MapStringToString all;
    h.GetReceivedHeaders(all);
    EXPECT_EQ(2u, all.size());
    wxString name, value;
    std::set<std::string> seen;
    // Positions run from 0 until the call returns false. The names come back in lower case, and a
    // set is used so that the test does not depend on their order.
    for (size_t i = 0; h.GetReceivedHeader(i, name, value); ++i) seen.insert(std::string((name + "=" + value).utf8_str()));
    EXPECT_EQ((std::set<std::string>{"a=1", "b=2"}), seen);
    EXPECT_FALSE(h.GetReceivedHeader(2, name, value));
    // The socket handed over stays open: what the peer sends can still be read from it.
    const uint64_t s = h.Detach();
    ASSERT_NE(~uint64_t(0), s);
    EXPECT_FALSE(h.IsConnected());
    h.PeerSend("x");
    char c = 0;
    // The socket is still non-blocking, so a read before the byte has arrived fails at once. The
    // loop allows up to 100 times 10 ms, or one second.
    for (int i = 0; i < 100 && read(int(s), &c, 1) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ('x', c);
    // After Detach the socket belongs to the caller, so the test has to close it.
    close(int(s));
}
