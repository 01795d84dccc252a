#pragma once
// The HTTP/1.1 connection object that the client and the server derive from: the OpenSSL BIO
// chain of one TCP connection (socket, optional TLS, buffer), the header fields to send and
// those received, and the pieces of a message: lines, the header block, the body with its
// content coding (gzip, deflate, identity), URL splitting and the header-name constants.
//
// Message format: lines end in CR LF and are UTF-8; bodies are exactly "Content-Length"
// octets (no chunked transfer coding). Reads stop early when the domain shuts down or the
// calling worker is asked to stop.
#include <wx/stream.h>
#include <wx/string.h>
#include <cstdint>
#include "common/HashContainers.h"
#include "platform/Export.h"

struct bio_st;
struct ssl_cipher_st;

namespace VykCore {

class CSSLContext;
class CSSLCert;
class CBioOutputStream;

class VYK_EXPORT CHTTP {
public:
    // The kind of host in a URL.
    enum _ipMethod_e { normal = 0, v4addr = 1, v6addr = 2, future = 3 };

    static const wxString m_HeaderUserAgent;            // "User-Agent"
    static const wxString m_HeaderProxyAuthorization;   // "Proxy-Authorization"
    static const wxString m_HeaderTransferEncoding;     // "Transfer-Encoding"
    static const wxString m_HeaderContentType;          // "Content-Type"
    static const wxString m_HeaderVykUserdataPrefix;    // "X-VYK-Userdata-"
    static const wxString m_HeaderContentEncoding;      // "Content-Encoding"
    static const wxString m_HeaderContentLength;        // "Content-Length"
    static const wxString m_HeaderAuthorization;        // "Authorization"
    static const wxString m_HeaderConnection;           // "Connection"
    static const wxString m_HeaderAcceptEncoding;       // "Accept-Encoding"
    static const wxString m_EncodingIdentity;           // "identity"
    static const wxString m_EncodingDeflate;            // "deflate"
    static const wxString m_EncodingGzip;               // "gzip"
    static const wxString m_ConnectionClose;            // "close"
    static const wxString s_Trace;                      // "HTTP"

    // Longest line read, line end included.
    static constexpr unsigned kMaxLine = 32768;

    virtual ~CHTTP();
    CHTTP(const CHTTP&) = delete;
    CHTTP& operator=(const CHTTP&) = delete;

    // Outgoing fields, keyed by the exact name. A name or value holding CR, LF or NUL (or a
    // name holding a colon) is refused and logged, so no field can be injected.
    void AddHTTPHeader(const wxString& name, const wxString& value);
    bool RemoveHTTPHeader(const wxString& name);
    bool GetOutgoingHeader(const wxString& name, wxString& value) const;
    // Received fields, keyed by the lower-cased name.
    wxString GetReceivedHeader(const wxString& name) const;
    bool GetReceivedHeader(const wxString& name, wxString& value) const;
    bool GetReceivedHeader(size_t index, wxString& name, wxString& value) const;
    void GetReceivedHeaders(MapStringToString& out) const;
    uint64_t GetReceivedContentLength() const { return m_receivedContentLength; }

    const wxString& GetUserAgent() const { return m_userAgent; }
    void SetUserAgent(const wxString& agent) { m_userAgent = agent; }
    CSSLContext* GetContext() const { return m_context; }
    void SetContext(CSSLContext* context) { m_context = context; }
    // Below 10 becomes 10.
    void SetSocketTimeout(int seconds);
    // Negative becomes 0: no send or receive time-out, each retry wait ends at once.
    void SetSocketTimeoutWithoutLimit(int seconds);
    int GetSocketTimeout() const { return m_timeout; }

    bool IsConnected() const;
    // The current cipher of the TLS connection; null without TLS.
    const ssl_cipher_st* GetCipher() const;
    // A new certificate object of the TLS peer (the caller owns it); null without one.
    CSSLCert* GetPeerCertificate() const;
    // Closes the connection (a TLS close exchange first); true.
    bool Disconnect();
    // Hands the socket over: the chain is freed without closing it. All bits set when none.
    uint64_t Detach();

    bool ReadHeaders();
    // Reads and decodes the body of the last header block into out. Status 200 "OK", or 415
    // "Unsupported Media Type" for a content coding other than gzip, deflate and identity
    // (then nothing is read and the result is true).
    bool ReadContent(wxOutputStream& out, int& status, wxString& statusText);
    // A compressing stream over out when the peer accepts gzip or deflate (the caller owns
    // it and destroys it to finish the data), null otherwise.
    wxOutputStream* AttachResponseContentFilters(wxOutputStream& out);
    // A field line (or line of traffic) with its secrets replaced by "*": what follows
    // "account=", and the values of the authorization and metadata-token fields.
    static wxString MaskSecrets(const wxString& line);
    static bool SplitURL(const wxString& url, wxString& scheme, _ipMethod_e& kind, wxString& host, int& port,
                         wxString& path);

protected:
    explicit CHTTP(CSSLContext* context);

    bool ReadOneLine(wxString& line);
    bool WaitWithTimeout(bool forRead, bool forWrite);
    bool Write(wxInputStream& in, bool flush);
    bool Write(const wxString& text, bool flush);
    bool WriteContent(wxInputStream& in) { return Write(in, true); }
    // contentLength all bits set: no "Content-Length" field.
    bool WriteHeaders(const wxString& host, uint64_t contentLength, bool flush);
    bool DoWrite(wxInputStream& in, CBioOutputStream& out, bool flush);
    bool DoRead(wxInputStream& in, wxOutputStream& out);
    // ReadContent for a message whose body ends where the peer ends the data (a response
    // without "Content-Length"); the received content length becomes what was read.
    bool ReadContentUntilClose(wxOutputStream& out, int& status, wxString& statusText);
    bool FreeBIO();
    void FreeReceivedHeaders();
    void EnableBuffering() { m_buffering = true; }
    void ResetBuffering() { m_buffering = true; }
    void DisableBuffering() { m_buffering = false; }
    // Whether this object's traces are written now.
    bool Tracing() const;
    // The socket descriptor under the chain; -1 without one.
    int SocketFd() const;
    // True when text holds CR, LF or NUL.
    static bool HasLineBreak(const wxString& text);


    bool m_cleartext;
    bool m_trace;
    bio_st* m_bio = nullptr;
    bool m_buffering = true;
    MapStringToString m_outgoing;
    uint64_t m_headerLimit = 25;
    uint64_t m_receivedContentLength = 0;
    MapStringToString m_received;
    CSSLContext* m_context;
    int m_timeout = 120;
    wxString m_userAgent;

private:
    bool ReadBody(wxOutputStream& out, int& status, wxString& statusText, bool untilClose);
    // Monotonic time (ms) by which the line being read must be complete; 0: none beyond the
    // line's own limit.
    uint64_t m_blockDeadline = 0;
    bool m_lineHadNul = false;
};

} // namespace VykCore
