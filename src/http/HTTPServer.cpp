/*
 * Wraps one accepted socket in a chain of OpenSSL BIOs and serves HTTP over it. Accept() builds
 * the chain as buffer over socket, and HandshakeSSL() may then slip a TLS layer between the two.
 * ReadCommand() and Respond() work on the top of that chain, so they run the same with or without
 * TLS. The shared state is m_bio, the top of the chain, and m_timeout in seconds, which bounds
 * socket calls and the handshake. Accept() has to succeed before anything else is called, and a
 * handshake belongs before the first request line is read.
 */
#include "http/HTTPServer.h"
#include "http/BioStream.h"
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"
#include "common/SocketUtil.h"
#include "common/StreamUtil.h"
#include "common/StringUtil.h"
#include "common/ConnectionTable.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/SocketIo.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include <cerrno>
#include <climits>
#include <string>

namespace VykCore {

namespace P = VykPlatform;

// The arguments are evaluated only while Tracing() is true, so they must have no side effects the
// code relies on. The do/while makes the macro a single statement that fits an unbraced if/else.
#define HTTP_TRACE(...)                                                                                    \
    do {                                                                                                   \
        if (Tracing()) ::VykCore::LogTrace(s_Trace, __FILE__, __LINE__, __PRETTY_FUNCTION__,               \
                                           wxString::Format(__VA_ARGS__));                                 \
    } while (0)

namespace {

// The traffic dump of a connection: every completed read, line read and write as text, one
// record per call, each line with its secrets masked (the log targets mask passwords and
// tokens as in every line). The callback argument is the trace sink.
long TrafficDumpCB(BIO* b, int oper, const char* argp, size_t, int, long, int ret, size_t* processed)
{
    // OpenSSL calls back before and after each operation and marks the second call with
    // BIO_CB_RETURN. Only then are the byte count and the buffer contents final, so the first call
    // is passed through. Handing ret back unchanged keeps the dump from altering the result of the
    // operation.
    const int op = oper & ~BIO_CB_RETURN;
    if (!(oper & BIO_CB_RETURN) || ret <= 0 || !processed || !argp || *processed == 0) return ret;
    if (op != BIO_CB_READ && op != BIO_CB_WRITE && op != BIO_CB_GETS) return ret;
    BIO* out = reinterpret_cast<BIO*>(BIO_get_callback_arg(b));
    if (!out) return ret;
    const size_t n = *processed;
    wxString text = wxString::Format("%s %p (%zu bytes)", op == BIO_CB_WRITE ? "write to" : "read from",
                                     static_cast<void*>(b), n);
    const std::string bytes(argp, n);
    // Splits at line feeds and drops one trailing carriage return, so "a\r\nb" gives the pieces
    // "a" and "b". A last piece without a line feed is still dumped, because end falls back to the
    // size of the data.
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string piece = bytes.substr(start, end - start);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        text << "\n  " << CHTTP::MaskSecrets(BytesToWxStringKeepingBytes(piece.data(), piece.size()));
        start = end + 1;
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    BIO_write(out, utf8.data(), int(utf8.length()));
    return ret;
}

// The peer's numeric address and port joined by ":"; empty when either is missing.
wxString PeerText(int fd)
{
    P::SocketAddress a;
    int err = 0;
    std::string host, service, text;
    int code = 0;
    // A negative descriptor is rejected before any socket call. Every failure gives the same empty
    // text, so the address serves for log lines only and never stops a caller.
    if (fd < 0 || !P::SocketPeerAddress(fd, a, err) || !P::NumericHost(a, host, &service, code, text)) return wxString();
    if (host.empty() || service.empty()) return wxString();
    return wxString::FromUTF8((host + ":" + service).c_str());
}

// The sink is stored before the callback is installed, so the callback finds it from its first
// call. A false result leaves b without a dump but otherwise usable, which is why Accept() ignores
// it.
bool AttachDump(BIO* b, const wchar_t* mask)
{
    BIO* sink = BIO_new_LogTrace(mask, false);
    if (!sink) return false;
    BIO_set_callback_arg(b, reinterpret_cast<char*>(sink));
    BIO_set_callback_ex(b, TrafficDumpCB);
    return true;
}

} // namespace

CHTTPServer::CHTTPServer(CSSLContext* context) : CHTTP(context) {}

CHTTPServer::~CHTTPServer() {}

bool CHTTPServer::Accept(uint64_t socket)
{
    HTTP_TRACE("Accept(%d)", socket > uint64_t(INT_MAX) ? -1 : int(socket));
    // A value that does not fit an int becomes -1 instead of being cut down to some other,
    // possibly open, descriptor. The socket test below then refuses it.
    const int fd = socket > uint64_t(INT_MAX) ? -1 : int(socket);
    // Only a socket is taken over: any other descriptor (a file, a pipe) is the caller's and
    // stays open, and so does the connection this object holds.
    if (!P::IsSocket(fd)) {
        VYK_LOG(wxLOG_Error, "CHTTPServer::Accept() - %s",
                DoSysErrStringUtf8((unsigned long)ENOTSOCK, "descriptor %d is not a socket", fd));
        return false;
    }
    Disconnect();
    FreeBIO();
    // BIO_CLOSE ties the descriptor to the BIO: freeing the BIO closes the socket. From here on
    // the error paths must only call FreeBIO(), since closing fd as well would close it twice.
    BIO* sock = BIO_new_socket(fd, BIO_CLOSE);
    if (!sock) {
        VYK_LOG(wxLOG_Error, "CHTTPServer::Accept() - BIO_new_socket() failed, OpenSSL %.128s", OpenSSLError());
        return false;
    }
    // Stored before the options are set, so that FreeBIO() in the failure branches below finds the
    // BIO and closes the socket with it.
    m_bio = sock;
    if (wxLog::IsAllowedTraceMask(wxS("SocketData"))) AttachDump(sock, L"SocketData");
    int err = 0;
    // Linger is touched only once the socket is non-blocking, and failing to turn it off is just a
    // warning. The send and receive time-outs below are stricter: failing to set one ends the
    // takeover.
    if (P::SocketSetNonBlocking(fd, true, err) && !P::SocketSetLinger(fd, false, 0, err))
        VYK_LOG(wxLOG_Warning, "CHTTPServer::Accept() - %s",
                DoSysErrStringUtf8((unsigned long)err, "unable to disable linger on a non-blocking socket (%d)", fd));
    // The socket calls take milliseconds, so an m_timeout of 30 becomes 30000. Zero leaves the
    // socket's time-outs as they are.
    if (m_timeout != 0) {
        if (!P::SocketSetSendTimeout(fd, m_timeout * 1000, err)) {
            VYK_LOG(wxLOG_Error, "%s",
                    DoSysErrString((unsigned long)err, L"CHTTPServer::Accept() - setsockopt(SO_SNDTIMEO) failed"));
            FreeBIO();
            return false;
        }
        if (!P::SocketSetReceiveTimeout(fd, m_timeout * 1000, err)) {
            VYK_LOG(wxLOG_Error, "%s",
                    DoSysErrString((unsigned long)err, L"CHTTPServer::Accept() - setsockopt(SO_RCVTIMEO) failed"));
            FreeBIO();
            return false;
        }
    }
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        VYK_LOG(wxLOG_Error, "CHTTPServer::Accept() - BIO_new(BIO_f_buffer()) failed, OpenSSL %.128s", OpenSSLError());
        FreeBIO();
        return false;
    }
    // This dump sits on the buffer, above the place where TLS is inserted, so it shows plain HTTP
    // even on an encrypted connection. The "SocketData" dump sits on the socket and shows the TLS
    // records once a handshake has begun.
    if (wxLog::IsAllowedTraceMask(wxS("HTTPData"))) AttachDump(buffer, L"HTTPData");
    m_bio = BIO_push(buffer, sock);
    return true;
}

bool CHTTPServer::HandshakeSSL(bool clientRole, const wxString& serverName, CSSLCert* cert, CEvpPkey* key,
                               CSSLCert* clientCA, bool* timedOut, wxString* errorText)
{
    if (timedOut) *timedOut = false;
    auto setText = [&](const wxString& t) {
        if (errorText) *errorText = t;
    };
    if (!m_bio) {
        setText(wxS("http object should be setup first"));
        return false;
    }
    const wxString peer = PeerText(SocketFd());
    HTTP_TRACE("HandshakeSSL(%s)", peer);
    // A null context takes the same failure path as a failed BIO_new_ssl().
    BIO* sslBio = m_context && m_context->ToSSL_CTX() ? BIO_new_ssl(m_context->ToSSL_CTX(), clientRole ? 1 : 0) : nullptr;
    if (!sslBio) {
        const wxString e = OpenSSLError();
        VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - BIO_new_ssl() failed, OpenSSL %.128s", peer, e);
        setText(wxS("BIO_new_ssl() failed, OpenSSL ") + e);
        Disconnect();
        return false;
    }
    SSL* ssl = nullptr;
    // ssl is borrowed from sslBio and freed with it. Until sslBio is pushed into the chain,
    // Disconnect() cannot reach it, so the failure branches before that point free it themselves.
    BIO_get_ssl(sslBio, &ssl);
    if (!ssl) {
        const wxString e = OpenSSLError();
        VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - BIO_get_ssl() failed, OpenSSL %.128s", peer, e);
        setText(wxS("BIO_get_ssl() failed, OpenSSL ") + e);
        BIO_free(sslBio);
        Disconnect();
        return false;
    }
    if (clientRole) {
        HTTP_TRACE("Server Name Indication (SNI) extension (%s)", serverName);
        if (!serverName.empty()) {
            if (IsIPv4Host(serverName) || IsIPv6Host(serverName))
                VYK_LOG(wxLOG_Warning,
                        "CHTTPServer::HandshakeSSL(%s) - hostname %s for SNI could not be an IP address format, skip SNI "
                        "extension in the TLS handshake",
                        peer, serverName);
            wxString why;
            if (!CSSLContext::SetPeerHost(ssl, serverName, &why))
                VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - error setting hostname, OpenSSL %.128s", peer, why);
        }
    }
    // A certificate without a key, or a key without a certificate, is ignored. The certificate
    // goes in first, because OpenSSL then checks that the private key belongs to it and fails on a
    // mismatch.
    if (cert && key) {
        if (SSL_use_certificate(ssl, cert->ToX509()) != 1 || SSL_use_PrivateKey(ssl, key->ToEVP_PKEY()) != 1) {
            const wxString e = OpenSSLError();
            VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - error setting certificate/key, OpenSSL %.128s", peer, e);
            setText(wxS("error setting certificate/key, OpenSSL ") + e);
            BIO_free(sslBio);
            Disconnect();
            return false;
        }
    }
    if (clientCA && clientCA->ToX509()) SSL_add_client_CA(ssl, clientCA->ToX509());

    // buffer, socket becomes buffer, TLS, socket.
    BIO* buffer = m_bio;
    // BIO_pop() takes the buffer off and returns what was below it, the socket. The buffer goes
    // back on top, so its dump and the HTTP code above it see decrypted data.
    BIO* sock = BIO_pop(buffer);
    BIO_push(sslBio, sock);
    m_bio = BIO_push(buffer, sslBio);

    // Each wait is up to half the socket time-out, the whole handshake up to the time-out.
    const long waitSec = m_timeout / 2;
    // With an m_timeout of 30, a single wait lasts at most 15 seconds and the deadline is 30000 ms
    // away. With zero the deadline is now, so a handshake that cannot finish at the first try
    // counts as timed out.
    const uint64_t deadline = P::MonotonicMillis() + uint64_t(m_timeout > 0 ? m_timeout : 0) * 1000;
    for (;;) {
        // SSL_get_error() looks at the thread's error queue, so an entry left by an earlier call
        // would be taken for a failure of this handshake.
        ERR_clear_error();
        const long rc = BIO_do_handshake(sslBio);
        if (rc == 1) {
            if (Tracing()) {
                const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
                if (cipher) {
                    char desc[257] = {};
                    SSL_CIPHER_description(cipher, desc, sizeof desc);
                    wxString d = wxString::FromUTF8(desc);
                    d.Trim(true);
                    HTTP_TRACE("Handshake completed: %.256s", d);
                } else {
                    HTTP_TRACE("Handshake completed with unknown cipher.");
                }
            }
            return true;
        }
        bool rr = false, rw = false;
        if (BioShouldRetry(sslBio, rr, rw)) {
            const uint64_t now = P::MonotonicMillis();
            // Rounds up to whole seconds: 2500 ms left gives 3, and 1 ms gives 1. Rounding down
            // would turn the last fraction of a second into a wait of zero.
            const long left = now >= deadline ? 0 : long((deadline - now + 999) / 1000);
            const long wait = waitSec < left ? waitSec : left;
            if (now < deadline && BioWaitWithTimeout(m_bio, rr, rw, wait)) continue;
            VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - timed out while awaiting data from peer.", peer);
            setText(wxS("timed out while awaiting data from peer."));
            Disconnect();
            if (timedOut) *timedOut = true;
            return false;
        }
        // Saved at once, because the calls that follow may overwrite errno.
        const int savedErrno = errno;
        const int kind = SSL_get_error(ssl, int(rc));
        // The failure came without an OpenSSL error to report. A protocol error with a nonzero rc
        // is described by errno; the other cases count as the peer closing, which also sets
        // timedOut.
        if ((kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) && ERR_peek_error() == 0) {
            if (rc != 0 && kind == SSL_ERROR_SSL) {
                const wxString e = ErrnoToString(savedErrno);
                VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - BIO_do_handshake() failed, %.128s", peer, e);
                setText(wxS("BIO_do_handshake() failed, ") + e);
            } else {
                VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - BIO_do_handshake() failed - peer closed connection.",
                        peer);
                setText(wxS("BIO_do_handshake() failed - peer closed connection."));
                if (timedOut) *timedOut = true;
            }
        } else {
            wxString all;
            // Ends only because OpenSSLError() takes entries off the queue. Each entry is logged
            // by itself and added to one text with "<->" after it. If the queue is empty,
            // errorText is left untouched.
            while (ERR_peek_error() != 0) {
                const wxString e = OpenSSLError();
                VYK_LOG(wxLOG_Error, "CHTTPServer::HandshakeSSL(%s) - BIO_do_handshake() failed, OpenSSL %.128s", peer, e);
                all << wxS("BIO_do_handshake() failed, OpenSSL ") << e.Left(128) << wxS("<->");
            }
            if (!all.empty()) setText(all);
        }
        Disconnect();
        return false;
    }
}

bool CHTTPServer::ReadCommand()
{
    // False stands for a failed read, an empty line from a closed connection, or a malformed
    // request. In each case the command and URL of the previous request stay in place, so callers
    // must check the result before using them.
    wxString line;
    if (!ReadOneLine(line)) return false;
    if (line.empty()) {
        HTTP_TRACE("ReadCommand() - connection closed by peer (normal HTTP session shutdown).");
        return false;
    }
    line.Trim(true);
    const int space = line.Find(' ');
    // "GET / HTTP/1.1" has 14 characters: the first space is at 3 and the one before the version
    // at 14 - 9 = 5, which leaves "GET /" as head and "/" as target. "GET HTTP/1.1" has only one
    // space, at 3, and 3 < 3 fails, so it is refused. Spaces inside the target are kept, and other
    // HTTP versions are rejected.
    if (line.size() > 11 && line.EndsWith(wxS("HTTP/1.1")) && space != wxNOT_FOUND &&
        size_t(space) < line.size() - 9 && line[line.size() - 9] == ' ' && !HasLineBreak(line)) {
        const wxString head = line.Left(line.size() - 9);
        wxString url = head.Mid(size_t(space) + 1);
        url.Trim(true);
        // A request line names a method and a target: blanks alone name neither.
        if (space > 0 && !url.empty()) {
            m_command = head.Left(size_t(space));
            m_commandURL = url;
            return true;
        }
    }
    VYK_LOG(wxLOG_Error, "CHTTPServer::ReadCommand() - badly formed HTTP command received: %.128s", line);
    return false;
}

bool CHTTPServer::Respond(int status, const wxString& reason, wxInputStream& body)
{
    if (!body.IsSeekable() || body.TellI() == wxInvalidOffset) {
        VYK_LOG(wxLOG_Error, "CHTTPServer::Respond() - the size of the response body cannot be told; nothing sent.");
        return false;
    }
    // A line break in the reason would end the status line early and turn the rest into headers.
    // "OK\r\nX: y" is therefore sent as "OK".
    wxString cut = reason;
    for (size_t i = 0; i < cut.size(); ++i) {
        const wxUniChar c = cut[i];
        if (c == '\r' || c == '\n' || c == 0) {
            cut.Truncate(i);
            break;
        }
    }
    const wxString line = wxString::Format("HTTP/1.1 %d %s\r\n", status, cut);
    VYK_TRACE(L"Cmd", "Respond() - sending status line of '%s'", line.Left(line.size() - 2));
    if (!Write(line, false)) return false;
    const uint64_t size = StreamSize(body);
    // An empty body has nothing to decode, so the content encoding header is dropped before the
    // headers go out.
    if (size == 0) RemoveHTTPHeader(m_HeaderContentEncoding);
    if (!WriteHeaders(wxString(), size, size == 0)) return false;
    if (size == 0) return true;
    return WriteContent(body);
}

bool CHTTPServer::Respond(int status, const wxString& reason)
{
    // A stream of zero bytes is seekable and has a known size, so this takes the empty-body path
    // above: status line and headers, no content.
    wxMemoryInputStream empty("", 0);
    return Respond(status, reason, empty);
}

bool CHTTPServer::ShouldCloseConnection() const
{
    wxString value;
    // Without the header the answer is false, in line with HTTP/1.1 connections staying open by
    // default. Case is ignored, but the whole value has to match.
    return GetReceivedHeader(m_HeaderConnection, value) && value.CmpNoCase(m_ConnectionClose) == 0;
}

} // namespace VykCore
