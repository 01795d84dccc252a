#pragma once
// The HTTP/1.1 client: one connection at a time to one host and port, directly or through a
// proxy's CONNECT tunnel (Basic credentials), in plain TCP or TLS, one request at a time.
// TLS connections send the host name as server name indication and, when the context
// verifies its peer, check the certificate against the host. A kept connection is reused
// only for a request to the same scheme, host and port.
#include <wx/stream.h>
#include <wx/string.h>
#include "http/HTTP.h"

namespace VykCore {

class VYK_EXPORT CHTTPClient : public CHTTP {
public:
    CHTTPClient() : CHTTPClient(nullptr, true) {}
    CHTTPClient(CSSLContext* context, bool reportErrors);
    ~CHTTPClient() override;

    // Applies to the next connection set-up; an empty host or port 0 means no proxy.
    // credentials: user name, a colon and the password (empty: none).
    void SetProxy(const wxString& host, int port, const wxString& credentials);
    // Takes ownership (null removes it); sent in clear at the start of every new connection.
    void SetCleartextPreamble(wxInputStream* preamble);

    // One request and its response. The body must tell its size (a seekable stream); a body
    // of unknown size is refused. True when the exchange completed, whatever the status.
    bool Request(const wxString& method, const wxString& url, wxInputStream* body, wxOutputStream& response,
                 bool disconnectAfter);
    bool Get(const wxString& url, wxOutputStream& response, bool disconnectAfter);
    bool Post(const wxString& url, wxInputStream& body, wxOutputStream& response, bool disconnectAfter);
    bool Put(const wxString& url, wxInputStream& body, wxOutputStream& response, bool disconnectAfter);
    int GetReceivedStatus() const { return m_status; }
    const wxString& GetReceivedStatusString() const { return m_statusText; }

    bool Connect(const wxString& host, int port, bool& proxyFailed);
    bool Connect(const wxString& host, int port, bool& proxyFailed, bool ignoreProxyStatus);
    bool IsHostInfoAvailable(const wxString& host, int port);
    bool Probe(const wxString& host, int port);

protected:
    bool ConnectToHost(const wxString& host, int port);
    bool DoPostConnectPrep();
    bool ReadStatus();

private:
    bool m_tls = false;
    bool m_reportErrors;
    wxString m_connectedHost;
    int m_connectedPort = 0;
    wxInputStream* m_preamble = nullptr;
    wxString m_proxyCredentials;
    wxString m_proxyHost;
    int m_proxyPort = 0;
    int m_status = 0;
    wxString m_statusText;
};

} // namespace VykCore
