#pragma once
// The server side of one accepted TCP connection: takes the socket over (with traffic dumps
// under the trace masks "SocketData" and "HTTPData", masked like log lines), runs a TLS
// handshake in either role (bounded as a whole by the socket time-out), reads request lines
// and writes responses. The caller listens and accepts; the object serves one connection.
#include <wx/stream.h>
#include <wx/string.h>
#include <cstdint>
#include "http/HTTP.h"

namespace VykCore {

class CEvpPkey;

class VYK_EXPORT CHTTPServer : public CHTTP {
public:
    CHTTPServer() : CHTTPServer(nullptr) {}
    explicit CHTTPServer(CSSLContext* context);
    ~CHTTPServer() override;

    // Takes over an accepted socket (closed with the chain from then on, also when a later
    // step fails; left open and the caller's when it cannot be wrapped).
    bool Accept(uint64_t socket);
    // TLS handshake on the accepted connection, as TLS server or (clientRole) TLS client
    // with serverName as server name indication. A certificate and key given together are
    // used instead of the context's; clientCA is offered as acceptable client-certificate
    // issuer. A failed handshake closes the connection; timedOut tells when the peer
    // stopped answering or closed.
    bool HandshakeSSL(bool clientRole, const wxString& serverName, CSSLCert* cert, CEvpPkey* key, CSSLCert* clientCA,
                      bool* timedOut, wxString* errorText);
    bool AcceptSSL(const wxString& serverName, CSSLCert* cert, CEvpPkey* key, CSSLCert* clientCA, bool* timedOut)
    {
        return HandshakeSSL(false, serverName, cert, key, clientCA, timedOut, nullptr);
    }
    bool ConnectSSL(const wxString& serverName, CSSLCert* cert, CEvpPkey* key, CSSLCert* clientCA, bool* timedOut)
    {
        return HandshakeSSL(true, serverName, cert, key, clientCA, timedOut, nullptr);
    }

    bool ReadCommand();
    const wxString& GetReceivedCommand() const { return m_command; }
    const wxString& GetReceivedCommandURL() const { return m_commandURL; }

    // Writes the status line, the header block (always with "Content-Length") and the body,
    // which must tell its size (a body of unknown size is refused before anything is sent).
    bool Respond(int status, const wxString& reason, wxInputStream& body);
    bool Respond(int status, const wxString& reason);
    // True when the last header block received asks to close ("Connection: close").
    bool ShouldCloseConnection() const;

private:
    wxString m_command;
    wxString m_commandURL;
};

} // namespace VykCore
