/*
 * Carries one HTTP connection over an OpenSSL BIO chain: it writes header blocks and bodies, reads
 * header lines, header blocks and bodies, and closes or hands over the socket. The chain in m_bio
 * is the shared state; without a socket under it, reads and writes fail. Outgoing fields collect
 * in m_outgoing until WriteHeaders() sends them, while ReadHeaders() fills m_received, which
 * ReadBody() then consults for the body's length and coding. ReadHeaders() must therefore run
 * before a body is read, and the start line must be written or read before the header block.
 */
#include "http/HTTP.h"
#include "http/BioStream.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "common/domain/Domain.h"
#include "common/StreamUtil.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/zstream.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace VykCore {

const wxString CHTTP::m_HeaderUserAgent = wxS("User-Agent");
const wxString CHTTP::m_HeaderProxyAuthorization = wxS("Proxy-Authorization");
const wxString CHTTP::m_HeaderTransferEncoding = wxS("Transfer-Encoding");
const wxString CHTTP::m_HeaderContentType = wxS("Content-Type");
const wxString CHTTP::m_HeaderVykUserdataPrefix = wxS("X-VYK-Userdata-");
const wxString CHTTP::m_HeaderContentEncoding = wxS("Content-Encoding");
const wxString CHTTP::m_HeaderContentLength = wxS("Content-Length");
const wxString CHTTP::m_HeaderAuthorization = wxS("Authorization");
const wxString CHTTP::m_HeaderConnection = wxS("Connection");
const wxString CHTTP::m_HeaderAcceptEncoding = wxS("Accept-Encoding");
const wxString CHTTP::m_EncodingIdentity = wxS("identity");
const wxString CHTTP::m_EncodingDeflate = wxS("deflate");
const wxString CHTTP::m_EncodingGzip = wxS("gzip");
const wxString CHTTP::m_ConnectionClose = wxS("close");
const wxString CHTTP::s_Trace = wxS("HTTP");

namespace {

// Reason code that ReadOneLine() queues with ERR_LIB_SYS when a deadline passes, so that callers
// find a cause in the OpenSSL error queue.
constexpr int kTimeoutReason = 138;
const wchar_t* const kTraceMask = L"HTTP";

// The trace of this object, formatted only when it is written.
#define HTTP_TRACE(...)                                                                                    \
    do {                                                                                                   \
        if (Tracing()) ::VykCore::LogTrace(s_Trace, __FILE__, __LINE__, __PRETTY_FUNCTION__,               \
                                           wxString::Format(__VA_ARGS__));                                 \
    } while (0)

// A received or sent field line with its secret parts replaced by "*": everything after
// "account=", and the value of the authorization fields.
wxString MaskLine(const wxString& line)
{
    wxString out = line;
    // This mask applies to the whole line, whatever the field: "X: account=42&b=1" becomes "X:
    // account=*". The 8 is the length of "account=", which stays visible.
    const int account = out.Find(wxS("account="));
    if (account != wxNOT_FOUND) out = out.Left(size_t(account) + 8) + wxS("*");
    const int colon = out.Find(':');
    if (colon != wxNOT_FOUND) {
        // The name is lowercased and stripped, so the comparison holds for sent fields in mixed
        // case as well as for received ones. "Authorization: Basic abc" comes out as
        // "Authorization: *".
        const wxString name = LowerCase(out.Left(size_t(colon)).Strip(wxString::both));
        if (name == wxS("authorization") || name == wxS("proxy-authorization") ||
            name == wxS("x-aws-ec2-metadata-token"))
            out = out.Left(size_t(colon) + 1) + wxS(" *");
    }
    return out;
}

// Strict decimal digits into an unsigned 64-bit number.
bool ParseLength(const wxString& text, uint64_t& value)
{
    wxString t = text;
    t.Trim(true).Trim(false);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (wxString::const_iterator it = t.begin(); it != t.end(); ++it) {
        const wxUniChar c = *it;
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c.GetValue() - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, but for 6 the bound
        // drops to 1844674407370955160 and the text is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

SSL* SslOf(BIO* chain)
{
    BIO* b = chain ? BIO_find_type(chain, BIO_TYPE_SSL) : nullptr;
    SSL* ssl = nullptr;
    if (b) BIO_get_ssl(b, &ssl);
    return ssl;
}

// Seconds (rounded up, at least 0) left until the deadline; limit when there is none.
long SecondsLeft(uint64_t deadline, long limit)
{
    if (!deadline) return limit;
    const uint64_t now = VykPlatform::MonotonicMillis();
    // Rounding up keeps a wait from ending just before the deadline: 1500 ms left gives (1500 +
    // 999) / 1000 = 2 seconds, and 1 ms gives 1. The comparison with now comes first because the
    // unsigned subtraction would wrap once the deadline has passed.
    const long left = now >= deadline ? 0 : long((deadline - now + 999) / 1000);
    return limit > 0 && limit < left ? limit : left;
}

// Reads (and drops) what is left of a body stream.
void Drain(wxInputStream& in)
{
    char buf[2048];
    while (in.IsOk()) {
        in.Read(buf, sizeof buf);
        // An empty read ends the loop even if the stream still reports itself as good, so it
        // cannot spin.
        if (in.LastRead() == 0) break;
    }
}

} // namespace

CHTTP::CHTTP(CSSLContext* context)
    : m_cleartext(wxLog::IsAllowedTraceMask(wxS("HTTPCleartext"))),
      m_trace(LogTraceIsEnabled(kTraceMask)),
      m_context(context)
{
    // On POSIX systems, writing to a socket the peer has closed raises SIGPIPE, whose default
    // action ends the process instead of letting the write return an error.
    VykPlatform::SocketsIgnoreBrokenPipe();
}

CHTTP::~CHTTP()
{
    // Frees the chain directly. A caller that wants the TLS shutdown with its waits and retries
    // calls Disconnect() first. The context is only borrowed, so the pointer is dropped and
    // nothing is freed.
    FreeBIO();
    m_outgoing.clear();
    m_received.clear();
    m_context = nullptr;
}

wxString CHTTP::MaskSecrets(const wxString& line) { return MaskLine(line); }

// m_trace was sampled in the constructor, so switching the mask on later does not affect an
// existing object, while switching it off takes effect at once.
bool CHTTP::Tracing() const { return m_trace && LogTraceIsEnabled(kTraceMask); }

bool CHTTP::HasLineBreak(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        // NUL counts as a break because Write() measures its text with strlen(): a NUL inside a
        // field would cut off the rest of the header block.
        if (c == '\r' || c == '\n' || c == 0) return true;
    }
    return false;
}

// ---- header tables ----

void CHTTP::AddHTTPHeader(const wxString& name, const wxString& value)
{
    // An empty value is ignored; it does not remove a field set earlier. RemoveHTTPHeader() does
    // that.
    if (name.empty() || value.empty()) return;
    // WriteHeaders() joins the stored fields without looking at them again, so they must be well
    // formed here. The value "a\r\nB: c" would go out as two fields, and a colon in the name would
    // move the point where the receiver splits name from value.
    if (HasLineBreak(name) || HasLineBreak(value) || name.Find(':') != wxNOT_FOUND) {
        VYK_LOG(wxLOG_Error, "CHTTP::AddHTTPHeader() - refused header field '%.128s': CR, LF, NUL or a colon in the name",
                MaskLine(name + wxS(": ") + value));
        return;
    }
    m_outgoing[name] = value;
}

bool CHTTP::RemoveHTTPHeader(const wxString& name)
{
    if (name.empty() || m_outgoing.empty()) return false;
    return m_outgoing.erase(name) > 0;
}

bool CHTTP::GetOutgoingHeader(const wxString& name, wxString& value) const
{
    if (name.empty() || m_outgoing.empty()) return false;
    MapStringToString::const_iterator it = m_outgoing.find(name);
    if (it == m_outgoing.end()) return false;
    value = it->second;
    return true;
}

wxString CHTTP::GetReceivedHeader(const wxString& name) const
{
    wxString value;
    GetReceivedHeader(name, value);
    return value;
}

bool CHTTP::GetReceivedHeader(const wxString& name, wxString& value) const
{
    if (name.empty() || m_received.empty()) return false;
    // ReadHeaders() stores names in lower case, so the lookup has to lowercase as well. When the
    // field is absent, value keeps its old content; ReadBody() relies on that for its default
    // coding.
    MapStringToString::const_iterator it = m_received.find(LowerCase(name));
    if (it == m_received.end()) return false;
    value = it->second;
    return true;
}

bool CHTTP::GetReceivedHeader(size_t index, wxString& name, wxString& value) const
{
    if (m_received.empty() || index >= m_received.size()) return false;
    MapStringToString::const_iterator it = m_received.begin();
    // Walks from the start of the map on each call, in map order rather than the order of arrival.
    // Going through all fields by index is quadratic; GetReceivedHeaders() copies them in one go.
    for (size_t i = 0; i < index; ++i) ++it;
    name = it->first;
    value = it->second;
    return true;
}

void CHTTP::GetReceivedHeaders(MapStringToString& out) const { out = m_received; }

void CHTTP::FreeReceivedHeaders()
{
    m_received.clear();
    m_receivedContentLength = 0;
}

// ---- settings and state ----

void CHTTP::SetSocketTimeout(int seconds) { m_timeout = seconds < 10 ? 10 : seconds; }

// SetSocketTimeout() raises anything below 10 to 10, whereas this one takes small values as they
// are and turns negative ones into 0. With 0, ReadOneLine() and ReadHeaders() set no deadline.
void CHTTP::SetSocketTimeoutWithoutLimit(int seconds) { m_timeout = seconds < 0 ? 0 : seconds; }

int CHTTP::SocketFd() const
{
    if (!m_bio) return -1;
    int fd = -1;
    if (BIO_get_fd(m_bio, &fd) <= 0) return -1;
    return fd;
}

// Tells only that the chain has a socket. A peer that has gone away is noticed by the next read or
// write.
bool CHTTP::IsConnected() const { return SocketFd() >= 0; }

const ssl_cipher_st* CHTTP::GetCipher() const
{
    SSL* ssl = SslOf(m_bio);
    // The cipher description belongs to OpenSSL and must not be freed. Null without TLS.
    return ssl ? SSL_get_current_cipher(ssl) : nullptr;
}

CSSLCert* CHTTP::GetPeerCertificate() const
{
    SSL* ssl = SslOf(m_bio);
    if (!ssl) return nullptr;
    // The get1 call returns a reference of its own, or null when the peer presented no
    // certificate, so FromX509() can be handed null.
    return CSSLCert::FromX509(SSL_get1_peer_certificate(ssl), false);
}

bool CHTTP::WaitWithTimeout(bool forRead, bool forWrite)
{
    return BioWaitWithTimeout(m_bio, forRead, forWrite, m_timeout);
}

// ---- closing ----

bool CHTTP::FreeBIO()
{
    if (!m_bio) return true;
    // The callback arguments are the dump sinks for BioDumpCB(). They must be gathered while the
    // chain still exists, since the pointers are stored in its BIOs.
    std::vector<BIO*> args;
    for (BIO* b = m_bio; b; b = BIO_next(b)) {
        BIO* arg = reinterpret_cast<BIO*>(BIO_get_callback_arg(b));
        if (arg) {
            bool seen = false;
            // Several BIOs of the chain may share one sink. Listing it twice would free it twice.
            for (BIO* a : args) seen = seen || a == arg;
            if (!seen) args.push_back(arg);
        }
        if (BIO_method_type(b) == BIO_TYPE_BUFFER) {
            const long pending = long(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr));
            // Bytes still buffered here were received but not read by anyone, and are lost with
            // the chain.
            if (pending > 0)
                VYK_LOG(wxLOG_Warning, "CHTTP::FreeBIO() - %u chars are pending in the read buffer", unsigned(pending));
        }
    }
    BIO_free_all(m_bio);
    m_bio = nullptr;
    // The sinks go last, because freeing the chain can still run callbacks that write into them.
    for (BIO* a : args) BIO_free_all(a);
    return true;
}

bool CHTTP::Disconnect()
{
    if (!m_bio) return true;
    HTTP_TRACE("Disconnect() - disconnecting");
    SSL* ssl = SslOf(m_bio);
    if (ssl) {
        int rc = 0;
        bool freed = false;
        // Bounds the shutdown: at most five passes, each waiting no more than 5 seconds, so a
        // silent peer cannot hold the caller for long.
        for (int pass = 0; pass < 5 && !freed; ++pass) {
            // SSL_get_error() also looks at the thread's error queue, so an entry left by an
            // earlier operation could be taken for a failure of this shutdown.
            ERR_clear_error();
            rc = SSL_shutdown(ssl);
            // A result of 0 means our close notice has gone out but the peer's has not arrived.
            // The second call looks for that one, and 1 then means both directions are closed.
            if (rc == 0) rc = SSL_shutdown(ssl);
            if (rc != -1) {
                if (rc == 1) break;
                continue;
            }
            const int kind = SSL_get_error(ssl, rc);
            // The socket is non-blocking, so -1 may only mean that the operation has to wait. The
            // wait is for the direction OpenSSL asked for, and SSL_shutdown() is then repeated.
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                if (!BioWaitWithTimeout(m_bio, kind == SSL_ERROR_WANT_READ, kind == SSL_ERROR_WANT_WRITE, 5)) break;
                continue;
            }
            if (kind == SSL_ERROR_ZERO_RETURN) {
                freed = true;
                break;
            }
            if (kind == SSL_ERROR_SSL) {
                if (ERR_peek_error() == 0) {
                    VYK_LOG(wxLOG_Debug, "CHTTP::Disconnect() - the peer closed the socket prior to completing the SSL "
                                         "shutdown handshake.");
                    freed = true;
                    break;
                }
                continue;
            }
            break;
        }
        if (!freed && rc != 1)
            VYK_LOG(wxLOG_Debug, "CHTTP::Disconnect() - SSL_shutdown() returned %d. Connection shutdown may not be "
                                 "100%% complete",
                    rc);
        // Nothing the shutdown left in the queue should turn up in the error text of a later
        // connection on this thread.
        ERR_clear_error();
    }
    FreeBIO();
    return true;
}

// Gives the open socket to the caller, who must close it, and leaves this object unconnected. All
// bits set means there was no socket to give.
uint64_t CHTTP::Detach()
{
    const int fd = SocketFd();
    if (fd < 0) return ~uint64_t(0);
    HTTP_TRACE("Detach() - detaching socket %d", fd);
    // Must precede FreeBIO(): with the close flag still set, freeing the socket BIO would close
    // the descriptor that is about to be returned.
    for (BIO* b = m_bio; b; b = BIO_next(b))
        if (BIO_method_type(b) == BIO_TYPE_SOCKET) BIO_set_close(b, BIO_NOCLOSE);
    FreeBIO();
    return uint64_t(fd);
}

// ---- reading ----

bool CHTTP::ReadOneLine(wxString& line)
{
    line.clear();
    m_lineHadNul = false;
    if (!m_bio || SocketFd() < 0) {
        VYK_LOG(wxLOG_Error, "CHTTP::ReadOneLine() - not connected.");
        return false;
    }
    CDom* dom = CDom::This();
    BIO* reader = m_bio;
    // Without buffering, the socket BIO is read one byte at a time, so nothing after the newline
    // is taken off the socket and whoever reads it next starts at the right byte.
    if (!m_buffering) {
        BIO* s = BIO_find_type(m_bio, BIO_TYPE_SOCKET);
        if (s) reader = s;
    }
    // A peer that trickles a line must finish it within the socket time-out (and a header
    // block within one time-out as a whole).
    uint64_t deadline = m_timeout > 0 ? VykPlatform::MonotonicMillis() + uint64_t(m_timeout) * 1000 : 0;
    // The earlier deadline wins. With a time-out of 30 seconds, a line begun 20 seconds into a
    // header block could run until second 50 by itself, but the block's deadline stops it at
    // second 30.
    if (m_blockDeadline && (!deadline || m_blockDeadline < deadline)) deadline = m_blockDeadline;
    auto pastDeadline = [&]() {
        if (!deadline || VykPlatform::MonotonicMillis() < deadline) return false;
        VYK_LOG(wxLOG_Error, "CHTTP::ReadOneLine() - no complete line from peer within the time-out of %d seconds.",
                m_timeout);
        // Queued in addition to the log entry so that code reporting through the OpenSSL error
        // queue sees the time-out.
        ERR_raise_data(ERR_LIB_SYS, kTimeoutReason, "line not complete within %d seconds", m_timeout);
        return true;
    };

    // Collects the line over several reads, since a non-blocking read can return any part of it.
    std::string bytes;
    char buf[kMaxLine];
    // The first attempt reads at once (a read that finds nothing waits below); later ones
    // first wait for the socket when nothing is buffered and it was not just found readable.
    bool justReady = true;
    for (;;) {
        unsigned long werr = 0;
        // Bytes already buffered in the chain, or a socket that has just become readable,
        // are read without asking the socket again.
        const bool ready = justReady || (m_buffering && BIO_pending(m_bio) > 0) ||
                           BioWaitWithTimeout(m_bio, true, true, 5, &werr);
        justReady = false;
        if (dom && dom->ShouldExit(0)) {
            HTTP_TRACE("ReadOneLine() - Detect agent shutdown, return.");
            return false;
        }
        if (!ready) {
            // A zero code means that only this slice ran out, so the loop goes on unless the whole
            // deadline has passed. Other codes are real failures.
            if (werr == 0) {
                if (pastDeadline()) return false;
                continue;
            }
            HTTP_TRACE("ReadOneLine() - BioWaitWithTimeout() return err %lu, return.", werr);
            return false;
        }
        // An expired slice leaves a "timeout" entry in the queue; without clearing it, a later
        // failure of the read would be reported with that text.
        ERR_clear_error();
        const int r = m_buffering ? BIO_gets(reader, buf, int(sizeof buf)) : BIO_read(reader, buf, 1);
        if (r > 0) {
            bytes.append(buf, size_t(r));
            // Checked before the newline, so the longest accepted line is kMaxLine bytes including
            // its line end.
            if (bytes.size() > kMaxLine) {
                VYK_LOG(wxLOG_Error,
                        "CHTTP::ReadOneLine() - read %u bytes from peer without encountering a newline. Our limit is %u "
                        "bytes",
                        unsigned(bytes.size()), kMaxLine);
                return false;
            }
            if (buf[r - 1] == '\n') {
                const size_t nul = bytes.find('\0');
                // The text is cut at the first NUL, so the returned line alone cannot show that
                // there was one. ReadHeaders() needs this flag to refuse such lines.
                m_lineHadNul = nul != std::string::npos;
                line = wxString::FromUTF8(bytes.data(), m_lineHadNul ? nul : bytes.size());
                if (Tracing()) {
                    wxString shown = line;
                    for (int i = 0; i < 2 && !shown.empty() && wxIsspace(shown.Last()); ++i) shown.RemoveLast();
                    HTTP_TRACE("ReadOneLine() - got: %s", MaskLine(shown));
                }
                return true;
            }
            // Checked after successful reads as well, because a peer that sends a byte now and
            // then would otherwise keep the loop going without a wait ever timing out.
            if (pastDeadline()) return false;
            if (!m_buffering) continue;
            // BIO_gets() keeps one byte for the terminating NUL, so a full buffer yields size - 1.
            // A shorter piece without a newline means the source ran dry; it stays in bytes, and
            // the retry flags below decide whether to wait for more.
            if (r == int(sizeof buf) - 1) continue;   // the buffer was full; the line goes on
        } else if (r == 0) {
            return true;
        }
        bool rr = false, rw = false;
        if (!BioShouldRetry(reader, rr, rw)) {
            VYK_LOG(wxLOG_Error, "CHTTP::ReadOneLine() - BIO_gets() or BIO_read() returned count of %d. OpenSSL %.128s",
                    r, OpenSSLError());
            return false;
        }
        // Waits only for what is left of the deadline, so repeated partial reads do not start the
        // time-out afresh.
        if (!BioWaitWithTimeout(m_bio, rr, rw, SecondsLeft(deadline, m_timeout))) {
            pastDeadline();
            return false;
        }
        justReady = true;
    }
}

bool CHTTP::ReadHeaders()
{
    if (!IsConnected()) {
        VYK_LOG(wxLOG_Error, "CHTTP::ReadHeaders() - not connected.");
        return false;
    }
    // Fields of an earlier message must not mix with this one: an old Content-Length would give
    // the next body a wrong end.
    FreeReceivedHeaders();
    // Sets the deadline for the whole block and clears it on every way out, so that a
    // ReadOneLine() call outside a header block is not held to an old one.
    struct BlockDeadline {
        uint64_t& ref;
        BlockDeadline(uint64_t& r, int timeout) : ref(r)
        {
            ref = timeout > 0 ? VykPlatform::MonotonicMillis() + uint64_t(timeout) * 1000 : 0;
        }
        ~BlockDeadline() { ref = 0; }
    } block(m_blockDeadline, m_timeout);
    for (;;) {
        // Counts distinct names, since a repeated field replaces the earlier value under its name.
        // The test precedes the read, so the table may not reach the limit even if the blank line
        // would come next.
        if (m_received.size() >= m_headerLimit) {
            VYK_LOG(wxLOG_Error, "CHTTP::ReadHeaders() - too many header lines received.");
            return false;
        }
        wxString line;
        if (!ReadOneLine(line)) return false;
        if (line.empty()) {
            VYK_LOG(wxLOG_Error, "CHTTP::ReadHeaders() - connection closed before end of header fields.");
            return false;
        }
        line.Trim(true);
        // The blank line ends the block. A line that starts with NUL also looks empty after the
        // cut, and must not be taken for that end.
        if (line.empty() && !m_lineHadNul) return true;
        const int colon = line.Find(':');
        wxString name, value;
        if (colon != wxNOT_FOUND) {
            name = LowerCase(line.Left(size_t(colon)));
            value = line.Mid(size_t(colon) + 1);
            value.Trim(false);
        }
        // Trimming took the line end off, so a CR still found here stood inside the line. One
        // malformed line fails the whole block; the fields before it stay in m_received.
        if (colon == wxNOT_FOUND || colon == 0 || m_lineHadNul || HasLineBreak(name) || HasLineBreak(value)) {
            VYK_LOG(wxLOG_Error, "CHTTP::ReadHeaders() - invalid header received: '%.128s'", MaskLine(line));
            return false;
        }
        m_received[name] = value;
    }
}

bool CHTTP::DoRead(wxInputStream& in, wxOutputStream& out)
{
    // Reaching the end also makes a wxInputStream not OK, so Eof() is accepted as a normal finish
    // and other error states are not.
    return CopyStream(in, out, false) && (in.IsOk() || in.Eof());
}

bool CHTTP::ReadContent(wxOutputStream& out, int& status, wxString& statusText)
{
    return ReadBody(out, status, statusText, false);
}

bool CHTTP::ReadContentUntilClose(wxOutputStream& out, int& status, wxString& statusText)
{
    return ReadBody(out, status, statusText, true);
}

// Status and text start as 200 OK and change only when the content coding is not supported. A
// false result means that the body could not be read as announced, whatever the status says.
bool CHTTP::ReadBody(wxOutputStream& out, int& status, wxString& statusText, bool untilClose)
{
    m_receivedContentLength = 0;
    if (!IsConnected()) {
        VYK_LOG(wxLOG_Error, "CHTTP::Read() - not connected.");
        return false;
    }
    status = 200;
    statusText = wxS("OK");
    wxString transfer;
    // "identity" leaves the body as it is, so Content-Length still tells where it ends.
    if (GetReceivedHeader(m_HeaderTransferEncoding, transfer) && transfer.CmpNoCase(m_EncodingIdentity) != 0) {
        // The body's end could not be found: nothing is read as if it were one.
        VYK_LOG(wxLOG_Error, "CHTTP::ReadContent() - unsupported Transfer-Encoding received: '%.128s'", transfer);
        return false;
    }
    wxString lengthText;
    if (untilClose) {
        // Serves as "no limit" for the stream, and a received Content-Length is ignored. The
        // number of bytes read replaces it further down.
        m_receivedContentLength = UINT64_MAX;
    } else if (GetReceivedHeader(m_HeaderContentLength, lengthText)) {
        uint64_t length = 0;
        if (!ParseLength(lengthText, length)) {
            VYK_LOG(wxLOG_Error, "CHTTP::ReadContent() - invalid Content-Length received: '%.128s'", lengthText);
            return false;
        }
        m_receivedContentLength = length;
    }
    if (untilClose)
        HTTP_TRACE("Reading content until the peer closes the connection.");
    else
        HTTP_TRACE("Reading %llu octets of content.", (unsigned long long)m_receivedContentLength);
    // Without a Content-Length the length is 0 too, so such a message counts as having no body and
    // nothing is written to out.
    if (m_receivedContentLength == 0) return true;

    CBioInputStream body(m_bio, m_receivedContentLength, m_timeout);
    wxString coding = m_EncodingIdentity;
    GetReceivedHeader(m_HeaderContentEncoding, coding);
    bool ok;
    if (coding.CmpNoCase(m_EncodingGzip) == 0 || coding.CmpNoCase(m_EncodingDeflate) == 0) {
        const bool gzip = coding.CmpNoCase(m_EncodingGzip) == 0;
        {
            wxZlibInputStream z(body, gzip ? wxZLIB_GZIP : wxZLIB_ZLIB);
            ok = DoRead(z, out);
        }
        // What follows the compressed data within the announced length belongs to this body.
        if (ok) Drain(body);
    } else if (coding.CmpNoCase(m_EncodingIdentity) == 0) {
        ok = DoRead(body, out);
    } else {
        // Returns true because the connection has not failed: the refusal travels in status, and
        // nothing has been read through body.
        status = 415;
        statusText = wxS("Unsupported Media Type");
        return true;
    }
    // Counts the bytes taken from the connection, before decompression, so it can be compared with
    // Content-Length even for gzip content.
    const wxFileOffset got = body.TellI();
    if (untilClose) m_receivedContentLength = got > 0 ? uint64_t(got) : 0;
    if (!ok) {
        VYK_LOG(wxLOG_Error, "CHTTP::ReadContent() - reading %llu octets of %s content failed.",
                (unsigned long long)m_receivedContentLength, coding);
        return false;
    }
    if (untilClose) return true;
    // An early close looks to the copy like an ordinary end of stream, so ok alone does not prove
    // the body complete. With 100 bytes announced and 60 received, this test makes the call fail.
    if (got >= 0 && uint64_t(got) < m_receivedContentLength) {
        VYK_LOG(wxLOG_Error, "CHTTP::ReadContent() - connection closed after %llu of %llu octets of content.",
                (unsigned long long)got, (unsigned long long)m_receivedContentLength);
        return false;
    }
    return true;
}

// Call it before WriteHeaders(), because it puts the chosen Content-Encoding among the outgoing
// fields. The caller owns the returned stream and must close or delete it while out still exists,
// since the last compressed bytes are written then. Null means to write to out unfiltered.
wxOutputStream* CHTTP::AttachResponseContentFilters(wxOutputStream& out)
{
    wxString accepted;
    if (m_cleartext || !GetReceivedHeader(m_HeaderAcceptEncoding, accepted)) return nullptr;
    wxArrayString pieces;
    SplitString(accepted, wxS(","), pieces);
    for (const wxString& p : pieces) {
        const bool gzip = p.CmpNoCase(m_EncodingGzip) == 0;
        // The first supported name in the peer's order wins: "deflate,gzip" gives deflate. Only
        // the bare name matches, so an entry with a parameter such as "gzip;q=0.5" is passed over.
        if (!gzip && p.CmpNoCase(m_EncodingDeflate) != 0) continue;
        m_outgoing[m_HeaderContentEncoding] = gzip ? m_EncodingGzip : m_EncodingDeflate;
        return new wxZlibOutputStream(out, 9, gzip ? wxZLIB_GZIP : wxZLIB_ZLIB);
    }
    return nullptr;
}

// ---- writing ----

bool CHTTP::DoWrite(wxInputStream& in, CBioOutputStream& out, bool flush)
{
    if (!IsConnected()) {
        VYK_LOG(wxLOG_Error, "CHTTP::DoWrite() - not connected.");
        return false;
    }
    bool ok = CopyStream(in, out, false);
    if (ok && flush) out.Sync();
    // Tested after Sync(), so that a failure while flushing counts as well as one while copying.
    return ok && out.IsOk();
}

bool CHTTP::Write(wxInputStream& in, bool flush)
{
    if (!m_bio) {
        VYK_LOG(wxLOG_Error, "CHTTP::DoWrite() - not connected.");
        return false;
    }
    CBioOutputStream out(m_bio, m_timeout);
    return DoWrite(in, out, flush);
}

bool CHTTP::Write(const wxString& text, bool flush)
{
    // wxMemoryInputStream reads from this buffer without copying it, so the buffer has to live
    // until Write() returns.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t n = strlen(utf8.data());
    wxMemoryInputStream in(utf8.data(), n);
    return Write(in, flush);
}

bool CHTTP::WriteHeaders(const wxString& host, uint64_t contentLength, bool flush)
{
    // These two do not pass through AddHTTPHeader(), so they get the same test here, before
    // anything is sent.
    if (HasLineBreak(host) || HasLineBreak(m_userAgent)) {
        VYK_LOG(wxLOG_Error, "CHTTP::WriteHeaders() - the host or user agent holds CR, LF or NUL; nothing sent.");
        return false;
    }
    wxString text;
    text.reserve(128);
    wxString shown;
    const bool tracing = Tracing();
    auto add = [&](const wxString& name, const wxString& value) {
        // The separator goes in front of each field but the first, so the text begins directly
        // with a field and the start line must already have been sent with its own line end.
        if (!text.empty()) text += wxS("\r\n");
        text += name;
        text += wxS(": ");
        text += value;
        if (tracing) {
            if (!shown.empty()) shown += wxS("\r\n");
            shown += MaskLine(name + wxS(": ") + value);
        }
    };
    // All bits set means the length is not announced, while 0 is sent as "Content-Length: 0".
    if (contentLength != ~uint64_t(0)) add(wxS("Content-Length"), wxString::Format("%llu", (unsigned long long)contentLength));
    if (!host.empty()) add(wxS("Host"), host);
    if (!m_userAgent.empty()) add(m_HeaderUserAgent, m_userAgent);
    for (MapStringToString::const_iterator it = m_outgoing.begin(); it != m_outgoing.end(); ++it)
        add(it->first, it->second);
    HTTP_TRACE("Writing the following HTTP headers:\n%s", shown);
    // The first CR LF ends the last field and the second is the blank line that ends the block.
    // With no fields at all, the blank line alone is enough.
    text += text.empty() ? wxS("\r\n") : wxS("\r\n\r\n");
    return Write(text, flush);
}

// ---- URLs ----

bool CHTTP::SplitURL(const wxString& url, wxString& scheme, _ipMethod_e& kind, wxString& host, int& port,
                     wxString& path)
{
    scheme.clear();
    host.clear();
    path.clear();
    port = 0;
    kind = future;
    auto refuse = [&]() {
        VYK_LOG(wxLOG_Warning, "SplitURL() - badly-formed URL supplied: <%.256s>", url);
        return false;
    };
    const int sep = url.Find(wxS("://"));
    if (sep == wxNOT_FOUND) return refuse();
    scheme = LowerCase(url.Left(size_t(sep)));
    const wxString rest = url.Mid(size_t(sep) + 3);
    const int slash = rest.Find('/');
    if (slash == wxNOT_FOUND || slash == 0) return refuse();
    const wxString authority = rest.Left(size_t(slash));
    auto toInt = [](const wxString& t) { return int(strtol(t.utf8_str().data(), nullptr, 10)); };
    const int close = authority.Find(']', true);
    // An IPv6 address has colons of its own, so it is split at the bracket. For "[::1]:8443" close
    // is 4, the host is the 3 characters from index 1, "::1", and the port starts at index 6.
    if (authority[0] == '[' && close != wxNOT_FOUND) {
        kind = v6addr;
        host = authority.Mid(1, size_t(close) - 1);
        if (authority.size() > size_t(close) + 2 && authority[size_t(close) + 1] == ':')
            port = toInt(authority.Mid(size_t(close) + 2));
    } else {
        // Goes by the first character alone; the rest of the address is not examined.
        kind = (authority[0] >= '0' && authority[0] <= '9') ? v4addr : normal;
        const int colon = authority.Find(':');
        if (colon != wxNOT_FOUND) {
            port = toInt(authority.Mid(size_t(colon) + 1));
            host = authority.Left(size_t(colon));
        } else {
            host = authority;
        }
    }
    if (port == 0) {
        if (scheme == wxS("http")) port = 80;
        else if (scheme == wxS("https")) port = 443;
        else if (scheme == wxS("ftp")) port = 21;
        else if (scheme == wxS("vyr")) port = 4120;
    }
    path = rest.Mid(size_t(slash));
    // Decoded only after the split, so that an escaped colon or slash in the host is not taken for
    // a separator. The path is returned still encoded.
    URLDecode(host);
    return true;
}

} // namespace VykCore
