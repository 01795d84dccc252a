#pragma once
// The library's TLS configuration object: an OpenSSL TLS context with the library's
// verification, logging and tracing callbacks, the loading of the agent's credentials and
// of the managing server's certificate, and the trusted_ca_keys ClientHello extension
// (RFC 6066) with which the agent names the certificate authority it trusts.
//
// Copies share the OpenSSL context, the message-trace chain and the extension body; all
// of them live until the last copy and the last connection made from the context are gone.
// The owner configures a context before connections use it (configuration is not locked).
//
// Connections: make them with NewConnection (or SSL_new on ToSSL_CTX followed by
// SetPeerHost). When the verify mode verifies the peer (SSL_VERIFY_PEER), SetPeerHost makes
// the handshake check the peer's certificate against the host name or IP address the
// connection was made to; every completed handshake then refuses renegotiation.
#include <wx/buffer.h>
#include <wx/string.h>
#include <cstddef>
#include "platform/Export.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_method_st;
struct x509_store_st;
struct x509_store_ctx_st;
struct bio_st;

namespace VykCore {

class CSSLCert;
class CEvpPkey;

// The trusted_ca_keys extension type.
constexpr unsigned kTrustedCAKeysExtType = 3;

class VYK_EXPORT CSSLContext {
public:
    using VerifyCallback = int (*)(int preverifyOk, x509_store_ctx_st* storeCtx);

    // Creates the TLS context (TLS_client_method(), TLS_server_method(), TLS_method()...).
    // On failure logs "SSL_CTX_new() - ..." and holds a null context: check ToSSL_CTX().
    explicit CSSLContext(const ssl_method_st* method);
    // Shares the context, the trace chain and the extension body.
    CSSLContext(const CSSLContext& other);
    // Shares the other's context (the one held so far is released).
    CSSLContext& operator=(const CSSLContext& other);
    ~CSSLContext();

    ssl_ctx_st* ToSSL_CTX() const { return m_ctx; }
    operator ssl_ctx_st*() const { return m_ctx; }

    // Adds the certificate to the certificate store; OpenSSL's result (1 on success).
    int AddCA(const CSSLCert& cert);
    // OpenSSL's check that the private key matches the certificate (1 when it does).
    int CheckPrivateKey();
    x509_store_st* GetCertStore();
    const x509_store_st* GetCertStore() const;
    // Trusts the certificates of a PEM file (no directory); OpenSSL's result.
    int LoadVerifyLocations(const wxString& file);
    // Trusts the system's certificate authorities: OpenSSL's default file and folder (which
    // the environment variables SSL_CERT_FILE and SSL_CERT_DIR replace); OpenSSL's result.
    int LoadSystemTrust();
    // Replaces the certificate store by a new empty one.
    void ResetVerifyLocations();
    // Replaces the store; the context owns the new one and frees the old one.
    void SetCertStore(x509_store_st* store);
    int SetCipherList(const char* list);
    // Adds options; returns the options now set.
    long SetOptions(long options);
    // The verify mode (SSL_VERIFY_NONE, SSL_VERIFY_PEER | ...), with SSLVerifyCallback.
    void SetVerify(int mode);
    // The verify mode with the caller's callback.
    void SetVerify(int mode, VerifyCallback callback);
    void SetVerifyDepth(int depth);
    bool UseCertificate(const CSSLCert& cert);
    bool UseCertificate(int length, const unsigned char* der);
    // The certificate and its chain from a PEM file.
    bool UseCertificateChainFile(const wxString& path);
    bool UsePrivateKey(const CEvpPkey& key);
    // Loads the agent's key file (certificate chain, trusted as well, and the key read with
    // the version 2 pass phrase block) and trusts the manager's certificate file when one is
    // named and readable, each validated first. 0 on success, otherwise -1 or an OpenSSL
    // (error queue or X.509 verification) code; every failure is logged.
    int UseCredentials(const wxString& agentFile, const wxString& managerFile);
    // Registers a client extension. For kTrustedCAKeysExtType the data is a DER-encoded
    // X.509 name (CSSLCert::GetEncodedSubjectName) from which the extension body is built;
    // the body is replaced even when OpenSSL refuses a second registration (false).
    bool AddClientCustomExt(unsigned int extType, const wxMemoryBuffer& data);
    // Builds the trusted_ca_keys body from a DER-encoded name (shorter than 65533 bytes)
    // and replaces the current one for every copy.
    bool CopyTrustedCA(const wxMemoryBuffer& name);
    // The current trusted_ca_keys body (empty when none).
    wxMemoryBuffer GetTrustedCAExt() const;

    // The verify mode set on the context.
    int GetVerifyMode() const;
    // True when the verify mode checks the peer's certificate.
    bool IsVerifyingPeer() const;
    // Prepares a client connection for its peer: host is a DNS name or an IPv4/IPv6
    // address (brackets allowed). A name is sent as server name indication; when the
    // connection's verify mode checks the peer, the peer's certificate must also match the
    // name (wildcards only as a whole left-most label) or the address, else the handshake
    // fails with X509_V_ERR_HOSTNAME_MISMATCH / X509_V_ERR_IP_ADDRESS_MISMATCH. False (with a
    // reason) when host is empty while verifying, or cannot be set.
    static bool SetPeerHost(ssl_st* ssl, const wxString& host, wxString* error = nullptr);
    // A new connection of this context (SSL_new), prepared for the peer with SetPeerHost
    // when peerHost is not empty. Null (with a reason) on failure; the caller frees it.
    ssl_st* NewConnection(const wxString& peerHost = wxString(), wxString* error = nullptr) const;

    // The library's verify callback: logs each step and returns preverifyOk unchanged.
    static int SSLVerifyCallback(int preverifyOk, x509_store_ctx_st* storeCtx);

protected:
    void init();
    // Drops the extension body (for every copy).
    void FreeTrustedCAExt();
    static void SSLContextInfoCallback(const ssl_st* ssl, int where, int ret);
    static void SSLContextMessageCallback(int writeP, int version, int contentType, const void* buf, size_t len,
                                          ssl_st* ssl, void* arg);
    static int ClientCustomExtAssignDataCallback(ssl_st* ssl, unsigned int extType, const unsigned char** out,
                                                 size_t* outlen, int* al, void* addArg);
    static void ClientCustomExtDoNothingCallback(ssl_st* ssl, unsigned int extType, const unsigned char* out,
                                                 void* addArg);

private:
    ssl_ctx_st* m_ctx;     // one reference
    bio_st* m_msgTrace;    // one reference, or null
};

// Runs the handshake of a connection whose socket is non-blocking (SSL_connect or
// SSL_accept state must be set), waiting for the socket with BioWaitWithTimeout. The whole
// handshake is bounded by timeoutSec, however the peer trickles its bytes. True when it
// completed; false with a reason (a time-out, the peer's alert, a verification failure
// with its X.509 text) otherwise.
VYK_EXPORT bool SSLHandshakeWithTimeout(ssl_st* ssl, long timeoutSec, wxString* error = nullptr);

} // namespace VykCore
