/*
 * Sends one HTTP/1.1 request over a kept or newly opened connection and reads back the status
 * line, header block and body. A request that needs a new connection goes through Connect, which
 * reaches the host directly or by a CONNECT exchange with the proxy, and then through
 * DoPostConnectPrep, which builds the BIO chain that requests use. The CONNECT exchange is itself
 * a nested call of Request, so the two share the outgoing fields, the TLS flag and the status
 * members. The connected host and port describe the current chain and decide whether it can be
 * reused. Failures are told by the return value, some also through the OpenSSL error queue.
 */
#include "http/HTTPClient.h"
#include "http/BioStream.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLContext.h"
#include "common/StreamUtil.h"
#include "common/StringUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "threadMgr/Runnable.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <wx/sstream.h>
#include <wx/zstream.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace VykCore {

namespace P = VykPlatform;

namespace {

// Reason code queued under ERR_LIB_SYS when a connection attempt outlasts m_timeout; other
// failures in ConnectToHost take their code from the resolver, an errno or the wait.
constexpr unsigned long kTimeoutCode = 138;
constexpr int kProxyLib = 128;   // ERR_LIB_USER

// A host that is an IPv6 address (written in brackets in URLs and targets).
bool IsIPv6HostText(const wxString& host) { return host.Find(':') != wxNOT_FOUND; }

// Searches the chain from its head for the TLS filter. The result is null for a null chain or a
// plain connection, and the SSL object still belongs to its BIO, so callers must not free it.
SSL* SslOf(BIO* chain)
{
    BIO* b = chain ? BIO_find_type(chain, BIO_TYPE_SSL) : nullptr;
    SSL* ssl = nullptr;
    if (b) BIO_get_ssl(b, &ssl);
    return ssl;
}

} // namespace

// The arguments are formatted only when tracing is on, so they must have no side effects. It works
// only inside member functions, because it calls Tracing().
#define HTTP_TRACE(...)                                                                                    \
    do {                                                                                                   \
        if (Tracing()) ::VykCore::LogTrace(s_Trace, __FILE__, __LINE__, __PRETTY_FUNCTION__,               \
                                           wxString::Format(__VA_ARGS__));                                 \
    } while (0)

// With m_reportErrors off nothing is logged, so each failing path must still return false for its
// caller to notice.
#define CLIENT_ERROR(...)                                                                                  \
    do {                                                                                                   \
        if (m_reportErrors) VYK_LOG(wxLOG_Error, __VA_ARGS__);                                             \
    } while (0)

CHTTPClient::CHTTPClient(CSSLContext* context, bool reportErrors) : CHTTP(context), m_reportErrors(reportErrors)
{
    // The field is stored among the outgoing ones and so goes out with each ordinary request:
    // "deflate, gzip" when zlib can read gzip, otherwise "deflate" alone.
    if (wxZlibInputStream::CanHandleGZip())
        m_outgoing[m_HeaderAcceptEncoding] = wxString::Format("%.32s, %.32s", m_EncodingDeflate, m_EncodingGzip);
    else
        m_outgoing[m_HeaderAcceptEncoding] = m_EncodingDeflate;
}

CHTTPClient::~CHTTPClient()
{
    delete m_preamble;
    m_preamble = nullptr;
}

void CHTTPClient::SetProxy(const wxString& host, int port, const wxString& credentials)
{
    m_proxyHost = host;
    m_proxyPort = port;
    m_proxyCredentials = credentials;
}

void CHTTPClient::SetCleartextPreamble(wxInputStream* preamble)
{
    delete m_preamble;
    m_preamble = preamble;
}

bool CHTTPClient::Get(const wxString& url, wxOutputStream& response, bool disconnectAfter)
{
    return Request(wxS("GET"), url, nullptr, response, disconnectAfter);
}

bool CHTTPClient::Post(const wxString& url, wxInputStream& body, wxOutputStream& response, bool disconnectAfter)
{
    return Request(wxS("POST"), url, &body, response, disconnectAfter);
}

bool CHTTPClient::Put(const wxString& url, wxInputStream& body, wxOutputStream& response, bool disconnectAfter)
{
    return Request(wxS("PUT"), url, &body, response, disconnectAfter);
}

// Checks everything that can be refused first, then connects if needed, sends, and reads the
// response. CONNECT differs throughout: it needs a connection that is already open, never opens or
// closes one on failure, and leaves the verdict on the HTTP status to Connect.
bool CHTTPClient::Request(const wxString& method, const wxString& url, wxInputStream* body, wxOutputStream& response,
                          bool disconnectAfter)
{
    m_receivedContentLength = 0;
    wxString scheme, host, path;
    _ipMethod_e kind = future;
    int port = 0;
    if (!SplitURL(url, scheme, kind, host, port, path)) return false;
    // m_tls must be set before connecting: Connect uses it to build the tunnel URL and
    // DoPostConnectPrep to decide whether to add TLS.
    if (scheme == wxS("http")) {
        m_tls = false;
    } else if (scheme == wxS("https")) {
        m_tls = true;
    } else {
        CLIENT_ERROR("CHTTPClient::Request() - invalid scheme in URL %.128s", url);
        return false;
    }
    const bool tunnel = method == wxS("CONNECT");
    if (tunnel && !IsConnected()) {
        CLIENT_ERROR("CHTTPClient::Request() - use of CONNECT command without an established connection");
        return false;
    }
    uint64_t bodyLength = 0;
    if (body) {
        // The length is announced before the body: a stream that cannot tell it is not sent.
        if (!body->IsSeekable() || body->TellI() == wxInvalidOffset || body->GetLength() == wxInvalidOffset) {
            CLIENT_ERROR("CHTTPClient::Request() - the size of the request body cannot be told; nothing sent to %.128s",
                         url);
            return false;
        }
        bodyLength = StreamSize(*body);
    }
    const wxString hostPart = kind == v6addr ? wxS("[") + host + wxS("]") : host;
    // CONNECT names its target as host and port, such as "example.com:443"; the other methods send
    // only the path part of the URL.
    const wxString target = tunnel ? wxString::Format("%s:%d", hostPart, port) : path;
    // "Host" names a host alone; an IPv6 address is written as in URLs, in brackets and with
    // the port unless it is the scheme's default, as a strict server wants it.
    wxString hostField = host;
    // For https, "::1" on port 443 gives "[::1]" and on port 8443 gives "[::1]:8443". A host name
    // or IPv4 address goes out without its port, except for CONNECT.
    if (tunnel)
        hostField = target;
    else if (kind == v6addr)
        hostField = port == (m_tls ? 443 : 80) ? hostPart : wxString::Format("%s:%d", hostPart, port);
    // A line break here would end the request line early and turn the rest into header fields, and
    // a space in the method would shift the target. The test comes before any connection is opened
    // or dropped.
    if (HasLineBreak(method) || HasLineBreak(target) || method.Find(' ') != wxNOT_FOUND) {
        CLIENT_ERROR("CHTTPClient::Request() - the method or target holds CR, LF, NUL or a space; nothing sent to "
                     "%.128s",
                     url);
        return false;
    }
    if (!tunnel) {
        // A kept connection serves only the same scheme, host and port.
        if (IsConnected() && (host != m_connectedHost || port != m_connectedPort || (SslOf(m_bio) != nullptr) != m_tls))
            Disconnect();
        if (!IsConnected()) {
            bool proxyFailed = false;
            // DoPostConnectPrep runs only for a new connection; on a kept one it would send the
            // preamble and start TLS a second time.
            if (!Connect(host, port, proxyFailed, false) || !DoPostConnectPrep()) return false;
        }
    }

    const wxString line = method + wxS(" ") + target + wxS(" HTTP/1.1\r\n");
    HTTP_TRACE("Request() - sending command <%s>", line.Left(line.size() - 2));
    int status = 0;
    wxString statusText;
    // The request line stays unflushed; the header block flushes it when there is no body,
    // otherwise the body does. The first step that fails skips the rest.
    bool ok = Write(line, false) && WriteHeaders(hostField, bodyLength, body == nullptr) &&
              (!body || WriteContent(*body)) && ReadStatus() && ReadHeaders();
    // A response without "Content-Length" ends where the server closes the connection
    // (except where it has no body at all).
    wxString length;
    // A GET answered with 200 and neither length nor transfer coding is read until the peer
    // closes. CONNECT, HEAD, 1xx, 204 and 304 go to ReadContent instead, since waiting for a close
    // there could hang on a connection the server keeps open.
    const bool delimitedByClose = ok && !tunnel && method != wxS("HEAD") &&
                                  !GetReceivedHeader(m_HeaderContentLength, length) &&
                                  !GetReceivedHeader(m_HeaderTransferEncoding, length) && m_status >= 200 &&
                                  m_status != 204 && m_status != 304;
    // This status is the outcome of decoding the body, not the HTTP status: an unsupported content
    // coding returns true with 415 and must still fail here. A 404 whose body decodes well
    // therefore makes Request return true, with 404 in m_status.
    ok = ok &&
         (delimitedByClose ? ReadContentUntilClose(response, status, statusText)
                           : ReadContent(response, status, statusText)) &&
         status == 200;
    // The peer has ended its side, so this connection cannot carry another request.
    if (ok && delimitedByClose) disconnectAfter = true;
    // BIO_pending counts octets already buffered in the chain and does not wait for more. Leftover
    // octets would be taken for the start of the next response, so the request fails and the
    // connection is dropped below.
    if (ok && !tunnel && m_bio && BIO_pending(m_bio) > 0) {
        CLIENT_ERROR("CHTTPClient::Request() - %ld octets received beyond the announced content length from %.128s",
                     long(BIO_pending(m_bio)), url);
        ok = false;
    }
    if (!ok) {
        // Whatever is left of the exchange would be read as the next response.
        if (!tunnel) Disconnect();
        return false;
    }
    if (disconnectAfter) return Disconnect();
    return true;
}

bool CHTTPClient::Connect(const wxString& host, int port, bool& proxyFailed)
{
    return Connect(host, port, proxyFailed, false);
}

// Through a proxy this takes two steps: a TCP connection to the proxy, then a CONNECT request for
// the real host. On success the chain still has the tunnel's buffer on top, which
// DoPostConnectPrep removes. proxyFailed is set when either step fails at the proxy, and stays
// false for direct connections.
bool CHTTPClient::Connect(const wxString& host, int port, bool& proxyFailed, bool ignoreProxyStatus)
{
    HTTP_TRACE("Connect(%s, %d)", host, port);
    proxyFailed = false;
    if (m_proxyHost.empty() || m_proxyPort == 0) return ConnectToHost(host, port);

    if (IsConnected() && host == m_connectedHost && port == m_connectedPort) return true;
    Disconnect();
    if (!ConnectToHost(m_proxyHost, m_proxyPort)) {
        proxyFailed = true;
        return false;
    }
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        CLIENT_ERROR("CHTTPClient::Connect() - BIO_new(BIO_f_buffer()) failed, OpenSSL %.128s", OpenSSLError());
        Disconnect();
        return false;
    }
    // ConnectToHost leaves a bare socket BIO; the buffer on top collects the parts of the CONNECT
    // request until they are flushed.
    m_bio = BIO_push(buffer, m_bio);
    DisableBuffering();
    // The tunnel request carries what the proxy needs and nothing of the caller's fields.
    const MapStringToString callerFields = m_outgoing;
    m_outgoing.clear();
    // The credentials are encoded as one string, so "user:pass" is sent as "Basic dXNlcjpwYXNz".
    if (!m_proxyCredentials.empty())
        m_outgoing[m_HeaderProxyAuthorization] = wxString::Format("Basic %s", toBase64String(m_proxyCredentials, false));
    // The host arrives without brackets; an IPv6 address needs them in the URL so that its own
    // colons are not mixed up with the one before the port.
    const wxString hostPart = IsIPv6HostText(host) ? wxS("[") + host + wxS("]") : host;
    wxStringOutputStream answer;
    // The scheme repeats m_tls because the nested Request sets that flag again from the URL; a
    // fixed "http" would switch TLS off for the connection being set up.
    const bool ok = Request(wxS("CONNECT"), wxString::Format("http%s://%s:%d/", m_tls ? "s" : "", hostPart, port),
                            nullptr, answer, false);
    // Buffering and the caller's fields are restored before the result is examined, so a failed
    // tunnel does not lose them.
    EnableBuffering();
    m_outgoing = callerFields;
    if (!ok) {
        proxyFailed = true;
        return false;
    }
    // A completed exchange is not yet a tunnel: a 407 answer arrives here with ok true and is
    // refused unless ignoreProxyStatus is set.
    if ((m_status >= 200 && m_status <= 299) || ignoreProxyStatus) {
        // From here on the connection counts as one to the real host, not the proxy. Later reuse
        // checks and the host name given to TLS depend on this.
        m_connectedHost = host;
        m_connectedPort = port;
        return true;
    }
    proxyFailed = true;
    // The HTTP status becomes the reason code, for example 407, under a library number of its own,
    // which keeps proxy refusals apart from the system errors queued by ConnectToHost.
    ERR_raise_data(kProxyLib, m_status, "Proxy returned: %s", m_statusText.utf8_str().data());
    HTTP_TRACE("Connect(%s, %d) via proxy failed. Proxy returned HTTP status %d %s:\n%s", host, port, m_status,
               m_statusText, answer.GetString());
    return false;
}

// Only resolves the name: no connection is opened, an existing one is left alone, and a failure is
// neither logged nor queued here.
bool CHTTPClient::IsHostInfoAvailable(const wxString& host, int port)
{
    std::vector<P::SocketAddress> list;
    int code = 0, sysErr = 0;
    std::string text;
    const std::string service = std::to_string(port);
    return P::Resolve(host.ToAscii().data(), service.c_str(), P::kAfUnspec, P::kSockStream, P::kIpProtoTcp, list,
                      code, sysErr, text) &&
           !list.empty();
}

// Tests plain TCP reachability, without proxy, preamble or TLS. A connection already open to the
// same host and port counts as success without a new attempt, and the object always ends up
// disconnected.
bool CHTTPClient::Probe(const wxString& host, int port)
{
    const bool ok = ConnectToHost(host, port);
    if (!ok) HTTP_TRACE("Failed to probe with remote host %s:%d", host, port);
    Disconnect();
    return ok;
}

// Resolves the host and tries its addresses in order until one connects, leaving a bare socket BIO
// in m_bio. It returns true at once when already connected to that host and port; otherwise the
// old connection is closed first, even if the new one then fails.
bool CHTTPClient::ConnectToHost(const wxString& host, int port)
{
    if (IsConnected() && host == m_connectedHost && port == m_connectedPort) return true;
    Disconnect();
    const std::string hostText(host.ToAscii().data());
    const std::string service = std::to_string(port);
    std::vector<P::SocketAddress> list;
    int code = 0, sysErr = 0;
    std::string text;
    if (!P::Resolve(hostText.c_str(), service.c_str(), P::kAfUnspec, P::kSockStream, P::kIpProtoTcp, list, code,
                    sysErr, text)) {
        const unsigned long reason = P::ResolveErrorCode(code, sysErr);
        ERR_raise_data(ERR_LIB_SYS, int(reason), "%s host='%s' port='%s'", text.c_str(), hostText.c_str(),
                       service.c_str());
        CLIENT_ERROR("getaddrinfo(%.128s) failed: %.128s", host, wxString::FromUTF8(text.c_str()));
        return false;
    }
    int fd = -1;
    bool stopped = false;
    for (const P::SocketAddress& a : list) {
        std::string numeric;
        int nc = 0;
        std::string nt;
        if (!P::NumericHost(a, numeric, nullptr, nc, nt)) {
            CLIENT_ERROR("getnameinfo() failed (%s)", wxString::FromUTF8(nt.c_str()));
            // The numeric address serves only for messages, so the host name can stand in for it
            // and the attempt goes on.
            numeric = hostText;
        }
        HTTP_TRACE("ConnectToHost() - attempting to connect to %s:%d", wxString::FromUTF8(numeric.c_str()), port);
        int err = 0;
        fd = P::SocketCreate(a.family, a.socktype, a.protocol, err);
        if (fd < 0) {
            ERR_raise(ERR_LIB_SYS, int(P::WinErrorFromErrno(err)));
            CLIENT_ERROR("%s", DoSysErrStringUtf8((unsigned long)err, "socket(%d,%d,%d) failed", a.family, a.socktype,
                                                  a.protocol));
            continue;
        }
        if (!P::SocketSetKeepAlive(fd, true, err))
            VYK_LOG(wxLOG_Error, "%s", DoSysErrString((unsigned long)err, L"Error on setsockopt SO_KEEPALIVE"));
        const int64_t start = int64_t(P::MonotonicMillis());
        HTTP_TRACE("ConnectToHost() - timeout is set to %d sec", m_timeout);
        // Non-blocking mode lets the connect call return at once, so that the loop below can watch
        // for a stop request and the time limit.
        P::SocketSetNonBlocking(fd, true, err);
        unsigned long failCode = 0;
        wxString failText;
        // Zero means connected at once, a positive value means still in progress, and a negative
        // one means this address failed.
        const int rc = P::SocketConnectStart(fd, a, err);
        if (rc < 0) {
            failCode = P::WinErrorFromErrno(err);
            failText = ErrnoToString(err);
        } else if (rc > 0) {
            for (;;) {
                int waitCode = 0;
                wxString waitText;
                const int w = NetSocketWait(fd, true, true, 1, waitCode, waitText);
                if (w > 0) break;
                if (w < 0) {
                    // A positive wait code is an errno and is translated like the others; any
                    // other code is kept as it is, with the text the wait supplied.
                    failCode = waitCode > 0 ? P::WinErrorFromErrno(waitCode) : (unsigned long)waitCode;
                    failText = waitCode > 0 ? ErrnoToString(waitCode) : waitText;
                    break;
                }
                CRunnable* self = CRunnable::This();
                if (self && self->TestDestroy(0, nullptr)) {
                    stopped = true;
                    break;
                }
                // The clock starts anew for each address: with a time-out of 120, a host with
                // three silent addresses can take about 360 seconds to fail.
                if (int64_t(P::MonotonicMillis()) > start + int64_t(m_timeout) * 1000) {
                    failCode = kTimeoutCode;
                    failText = wxString::FromUTF8(P::WinErrorText(P::kErrorTimeout).c_str());
                    break;
                }
            }
        }
        // A stop request ends the whole search, not just this address, and queues no error.
        if (stopped) {
            P::SocketClose(fd);
            fd = -1;
            break;
        }
        if (failCode == 0) break;
        const wxString message = failText + wxString::Format("errCode=%lu", failCode);
        // Each failed address adds its own entry to the error queue, even when a later address
        // succeeds.
        ERR_raise_data(ERR_LIB_SYS, int(failCode), "%s host='%s' port='%s'", message.utf8_str().data(),
                       hostText.c_str(), service.c_str());
        CLIENT_ERROR("couldn't connect to %s:%d (%ld: %s)", wxString::FromUTF8(numeric.c_str()), port, long(failCode),
                     message);
        P::SocketClose(fd);
        fd = -1;
    }
    HTTP_TRACE("ConnectToHost() - %s connection for socket %d to port %d", fd >= 0 ? "successful" : "failed", fd, port);
    if (fd < 0) return false;
    // BIO_CLOSE makes the BIO the owner of the socket. Until this call succeeds the descriptor has
    // no owner, which is why the failure path closes it by hand.
    BIO* sock = BIO_new_socket(fd, BIO_CLOSE);
    if (!sock) {
        CLIENT_ERROR("CHTTPClient::ConnectToHost() - BIO_new_socket() failed, OpenSSL %.128s", OpenSSLError());
        P::SocketClose(fd);
        return false;
    }
    // The limits are given in milliseconds, so 120 becomes 120000; a time-out of 0 sets none.
    if (m_timeout != 0) {
        int err = 0;
        P::SocketSetSendTimeout(fd, m_timeout * 1000, err);
        P::SocketSetReceiveTimeout(fd, m_timeout * 1000, err);
    }
    m_bio = sock;
    m_connectedHost = host;
    m_connectedPort = port;
    return true;
}

// Turns a fresh TCP connection or tunnel into the chain that requests use: buffer, then TLS if
// wanted, then socket. It must run once after Connect and before the first request.
bool CHTTPClient::DoPostConnectPrep()
{
    HTTP_TRACE("DoPostConnectPrep()");
    if (m_preamble) {
        // An earlier connection may have read the stream to its end, so it is rewound. The flush
        // matters with a proxy, where the tunnel's buffer is discarded just below.
        m_preamble->SeekI(0);
        HTTP_TRACE("DoPostConnectPrep() - sending cleartext preamble data to peer.");
        if (!Write(*m_preamble, true)) {
            Disconnect();
            return false;
        }
    }
    // A direct connection has the socket at the head and skips this. After a tunnel, Detach frees
    // the chain but keeps the socket open, and a new BIO takes the socket over, so that TLS sits
    // directly on it.
    if (BIO_method_type(m_bio) != BIO_TYPE_SOCKET) {
        const uint64_t s = Detach();
        if (s == ~uint64_t(0)) {
            CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() - Detached socket was invalid.");
            return false;
        }
        m_bio = BIO_new_socket(int(s), BIO_CLOSE);
        if (!m_bio) {
            CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() -  BIO_new_socket() failed, OpenSSL %.128s", OpenSSLError());
            P::SocketClose(int(s));
            return false;
        }
    }
    if (m_tls) {
        HTTP_TRACE("Setting up SSL");
        BIO* sslBio = BIO_new(BIO_f_ssl());
        if (!sslBio) {
            CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() - BIO_new(BIO_f_ssl()) failed, OpenSSL %.128s",
                         OpenSSLError());
            Disconnect();
            return false;
        }
        wxString why;
        // Without a context there is no SSL object, so https fails here. m_connectedHost is the
        // real host even behind a proxy.
        SSL* ssl = m_context ? m_context->NewConnection(m_connectedHost, &why) : nullptr;
        if (!ssl) {
            CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() - SSL_new() failed, OpenSSL %.128s",
                         why.empty() ? OpenSSLError() : why);
            // The TLS BIO is not part of the chain yet, so Disconnect would not free it.
            BIO_free(sslBio);
            Disconnect();
            return false;
        }
        SSL_set_connect_state(ssl);
        // BIO_CLOSE hands the SSL object to its BIO, so freeing the chain frees both.
        BIO_set_ssl(sslBio, ssl, BIO_CLOSE);
        // The push comes before the handshake because it connects the SSL object to the socket
        // below it. A time-out of 0 still gives the handshake a limit of 1.
        m_bio = BIO_push(sslBio, m_bio);
        // The handshake as a whole is bounded by the socket time-out.
        if (!SSLHandshakeWithTimeout(ssl, m_timeout > 0 ? m_timeout : 1, &why)) {
            CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() - TLS handshake with %s:%d failed: %s", m_connectedHost,
                         m_connectedPort, why);
            Disconnect();
            return false;
        }
    }
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        CLIENT_ERROR("CHTTPClient::DoPostConnectPrep() - BIO_new(BIO_f_buffer()) failed, OpenSSL %.128s",
                     OpenSSLError());
        Disconnect();
        return false;
    }
    // Bodies are read through this buffer: large reads from the socket, few system calls.
    BIO_set_read_buffer_size(buffer, 64 * 1024);
    m_bio = BIO_push(buffer, m_bio);
    return true;
}

// Takes "HTTP/1.1 200 OK" apart at its first two spaces into 200 and "OK". Both results are
// cleared first, so a connection that closes early leaves status 0 and no text.
bool CHTTPClient::ReadStatus()
{
    m_status = 0;
    m_statusText.clear();
    wxString line;
    if (!ReadOneLine(line)) return false;
    if (line.empty()) {
        CLIENT_ERROR("CHTTPClient::ReadStatus() - connection closed before status line was received.");
        return false;
    }
    const int first = line.Find(' ');
    if (line.Left(7).CmpNoCase(wxS("HTTP/1.")) == 0 && first != wxNOT_FOUND) {
        const wxString rest = line.Mid(size_t(first) + 1);
        // A status is a number from 100 to 999; anything else is no status at all.
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // Exactly three digits count: "2000" yields 0 and "099" yields 99, and both are refused as
        // below 100.
        const long number = digits == 3 ? strtol(rest.Left(3).utf8_str().data(), nullptr, 10) : 0;
        if (number < 100) {
            wxString shown = line;
            shown.Trim(true);
            CLIENT_ERROR("CHTTPClient::ReadStatus() - HTTP status outside 100 to 999 received: %.128s", shown);
            return false;
        }
        m_status = int(number);
        const int second = rest.Find(' ');
        // The space after the number is required even when the reason text is empty; without it
        // the line is reported as unexpected.
        if (second != wxNOT_FOUND) {
            m_statusText = rest.Mid(size_t(second) + 1);
            m_statusText.Trim(true);
            return true;
        }
    }
    wxString shown = line;
    shown.Trim(true);
    CLIENT_ERROR("CHTTPClient::ReadStatus() - unexpected HTTP status reply received: %.128s", shown);
    return false;
}

} // namespace VykCore
