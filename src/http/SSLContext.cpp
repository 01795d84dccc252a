#include "http/SSLContext.h"
#include "platform/IpHelper.h"
#include "platform/Socket.h"
#include "http/BioStream.h"
#include "http/openssl/EvpWrappers.h"
#include "http/KeyFile.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "logging/Log.h"
#include "platform/Clock.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <wx/filename.h>


#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace VykCore {

namespace {

const wchar_t* const kSslMask = L"SSL";
const wchar_t* const kSslMsgMask = L"SSLMsg";
const char* const kUseCredentials = "VykCore::CSSLContext::UseCredentials";

// What the copies of one context share beside the OpenSSL context itself, kept in the
// context's extra data so that it goes with the last reference (a connection's included).
struct SharedState {
    unsigned char* out = nullptr; // the trusted_ca_keys body
    size_t outlen = 0;
    BIO* trace = nullptr;         // one reference on the message-trace chain
};

void FreeSharedState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    SharedState* state = static_cast<SharedState*>(ptr);
    if (!state) return;
    OPENSSL_free(state->out);
    if (state->trace) BIO_free_all(state->trace);
    delete state;
}

int SharedIndex()
{
    static std::once_flag once;
    static int index = -1;
    std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSharedState); });
    return index;
}

SharedState* SharedOf(const SSL_CTX* ctx)
{
    const int index = SharedIndex();
    if (!ctx || index < 0) return nullptr;
    return static_cast<SharedState*>(SSL_CTX_get_ex_data(ctx, index));
}

// The first queued OpenSSL error code as a non-zero result (-1 when none is queued).
int FirstErrorCode()
{
    const unsigned long code = ERR_peek_error();
    return code != 0 ? static_cast<int>(code) : -1;
}

// The text of a validation code of CSSLCert::IsValid.
wxString ValidationText(int code)
{
    if (code == -1) return OpenSSLError();
    return wxString::FromUTF8(X509_verify_cert_error_string(code));
}

wxString FromUtf8Bounded(const char* text, size_t limit)
{
    if (!text) return wxString();
    const size_t n = strnlen(text, limit);
    wxString out = wxString::FromUTF8(text, n);
    if (out.empty() && n > 0) out = wxString(text, wxConvISO8859_1, n);
    return out;
}

const char* VersionName(int version)
{
    switch (version) {
    case 2: return "SSL 2.0";
    case 0x0300: return "SSL 3.0 ";
    case 0x0301: return "TLS 1.0 ";
    case 0x0302: return "TLS 1.1 ";
    case 0x0303: return "TLS 1.2 ";
    case 0x0304: return "TLS 1.3 ";
    case 0xFEFF: return "DTLS 1.0 ";
    case 0x0100: return "DTLS 1.0 (bad) ";
    default: return nullptr;
    }
}

const char* AlertName(int description)
{
    switch (description) {
    case 0: return " close_notify";
    case 10: return " unexpected_message";
    case 20: return " bad_record_mac";
    case 21: return " decryption_failed";
    case 22: return " record_overflow";
    case 30: return " decompression_failure";
    case 40: return " handshake_failure";
    case 42: return " bad_certificate";
    case 43: return " unsupported_certificate";
    case 44: return " certificate_revoked";
    case 45: return " certificate_expired";
    case 46: return " certificate_unknown";
    case 47: return " illegal_parameter";
    case 48: return " unknown_ca";
    case 49: return " access_denied";
    case 50: return " decode_error";
    case 51: return " decrypt_error";
    case 60: return " export_restriction";
    case 70: return " protocol_version";
    case 71: return " insufficient_security";
    case 80: return " internal_error";
    case 90: return " user_canceled";
    case 100: return " no_renegotiation";
    default: return " ???";
    }
}

const char* HandshakeName(int type)
{
    switch (type) {
    case 0: return ", HelloRequest";
    case 1: return ", ClientHello";
    case 2: return ", ServerHello";
    case 3: return ", HelloVerifyRequest";
    case 11: return ", Certificate";
    case 12: return ", ServerKeyExchange";
    case 13: return ", CertificateRequest";
    case 14: return ", ServerHelloDone";
    case 15: return ", CertificateVerify";
    case 16: return ", ClientKeyExchange";
    case 20: return ", Finished";
    default: return "???";
    }
}

const char* Ssl2Name(int type)
{
    switch (type) {
    case 1: return ", CLIENT-HELLO";
    case 2: return ", CLIENT-MASTER-KEY";
    case 3: return ", CLIENT-FINISHED";
    case 4: return ", SERVER-HELLO";
    case 5: return ", SERVER-VERIFY";
    case 6: return ", SERVER-FINISHED";
    case 7: return ", REQUEST-CERTIFICATE";
    case 8: return ", CLIENT-CERTIFICATE";
    default: return "???";
    }
}

// The two detail texts of a traced message.
void MessageDetails(int version, int contentType, const unsigned char* bytes, size_t len, std::string& type,
                    std::string& detail1, std::string& detail2)
{
    type.clear();
    detail1.clear();
    detail2.clear();
    if (version == 2) {
        if (len == 0) {
            detail1 = "???";
            return;
        }
        if (bytes[0] == 0) {
            detail1 = ", ERROR:";
            if (len >= 3) {
                switch ((bytes[1] << 8) | bytes[2]) {
                case 1: detail2 = " NO-CIPHER-ERROR"; break;
                case 2: detail2 = " NO-CERTIFICATE-ERROR"; break;
                case 4: detail2 = " BAD-CERTIFICATE-ERROR"; break;
                case 6: detail2 = " UNSUPPORTED-CERTIFICATE-TYPE-ERROR"; break;
                default: detail2 = " ???"; break;
                }
            } else {
                detail2 = " ???";
            }
            return;
        }
        detail1 = Ssl2Name(bytes[0]);
        return;
    }
    if (!VersionName(version)) return;
    switch (contentType) {
    case 20: type = "ChangeCipherSpec"; break;
    case 21:
        type = "Alert";
        if (len == 2) {
            detail1 = bytes[0] == 1 ? ", warning" : bytes[0] == 2 ? ", fatal" : ", ???";
            detail2 = AlertName(bytes[1]);
        } else {
            detail1 = ", ???";
        }
        break;
    case 22:
        type = "Handshake";
        detail1 = len > 0 ? HandshakeName(bytes[0]) : "???";
        break;
    default: break;
    }
}

// Strips the brackets of an IPv6 literal.
std::string BareHost(const wxString& host)
{
    std::string h(host.utf8_str().data());
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

bool IsIpLiteral(const std::string& host)
{
    // Dotted IPv4 in four parts only, and IPv6 without a zone: "127.1" and "fe80::1%eth0" are names.
    uint32_t v4 = 0;
    if (VykPlatform::ParseIpv4(host.c_str(), v4)) return true;
    VykPlatform::IpSocketAddress address;
    return host.find('%') == std::string::npos && VykPlatform::ParseNumericHost(host, address) &&
           address.family == VykPlatform::kAfInet6;
}

void SetError(wxString* error, const wxString& text)
{
    if (error) *error = text;
}

} // namespace

// ---- life ----

CSSLContext::CSSLContext(const ssl_method_st* method) : m_ctx(nullptr), m_msgTrace(nullptr)
{
    m_ctx = method ? SSL_CTX_new(method) : nullptr;
    if (!m_ctx) {
        VYK_LOG(wxLOG_Error, "SSL_CTX_new() - %.128s", OpenSSLError());
        return;
    }
    init();
}

CSSLContext::CSSLContext(const CSSLContext& other) : m_ctx(other.m_ctx), m_msgTrace(other.m_msgTrace)
{
    if (m_ctx) SSL_CTX_up_ref(m_ctx);
    if (m_msgTrace) BIO_up_ref(m_msgTrace);
}

CSSLContext& CSSLContext::operator=(const CSSLContext& other)
{
    SSL_CTX* ctx = other.m_ctx;
    BIO* trace = other.m_msgTrace;
    if (ctx) SSL_CTX_up_ref(ctx); // before the release: self-assignment keeps the context
    if (trace) BIO_up_ref(trace);
    if (m_msgTrace) BIO_free_all(m_msgTrace);
    SSL_CTX_free(m_ctx);
    m_ctx = ctx;
    m_msgTrace = trace;
    return *this;
}

CSSLContext::~CSSLContext()
{
    if (m_msgTrace) BIO_free_all(m_msgTrace);
    m_msgTrace = nullptr;
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

void CSSLContext::init()
{
    SharedState* state = nullptr;
    const int index = SharedIndex();
    if (index >= 0) {
        state = new SharedState;
        if (SSL_CTX_set_ex_data(m_ctx, index, state) != 1) {
            delete state;
            state = nullptr;
        }
    }

    SSL_CTX_set_info_callback(m_ctx, SSLContextInfoCallback);

    if (wxLog::IsEnabled() && LogTraceIsEnabled(kSslMsgMask) && state) {
        // The sink refuses a mask it cannot keep; then no message trace is set up.
        BIO* chain = BIO_new_LogTrace(kSslMsgMask, true);
        if (chain) {
            BIO* sink = BIO_next(chain);
            if (!sink || !BIO_get_data(sink)) {
                BIO_free_all(chain);
                chain = nullptr;
            }
        }
        if (chain) {
            m_msgTrace = chain;
            BIO_up_ref(chain);
            state->trace = chain; // the context's own reference: connections may outlive every copy
            SSL_CTX_set_msg_callback(m_ctx, SSLContextMessageCallback);
            SSL_CTX_set_msg_callback_arg(m_ctx, chain);
        }
    }

    // Verification is off until the owner sets a mode.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, SSLVerifyCallback);
}

// ---- configuration ----

int CSSLContext::AddCA(const CSSLCert& cert)
{
    X509_STORE* store = m_ctx ? SSL_CTX_get_cert_store(m_ctx) : nullptr;
    if (!store || !cert.ToX509()) return 0;
    return X509_STORE_add_cert(store, cert.ToX509());
}

int CSSLContext::CheckPrivateKey()
{
    return m_ctx ? SSL_CTX_check_private_key(m_ctx) : 0;
}

x509_store_st* CSSLContext::GetCertStore()
{
    return m_ctx ? SSL_CTX_get_cert_store(m_ctx) : nullptr;
}

const x509_store_st* CSSLContext::GetCertStore() const
{
    return m_ctx ? SSL_CTX_get_cert_store(m_ctx) : nullptr;
}

int CSSLContext::LoadVerifyLocations(const wxString& file)
{
    if (!m_ctx) return 0;
    const CCredentialFile checked(file);
    return checked.Ok() ? SSL_CTX_load_verify_locations(m_ctx, checked.Name(), nullptr) : 0;
}

int CSSLContext::LoadSystemTrust()
{
    if (!m_ctx) return 0;
    return SSL_CTX_set_default_verify_paths(m_ctx);
}

void CSSLContext::ResetVerifyLocations()
{
    if (!m_ctx) return;
    X509_STORE* store = X509_STORE_new();
    if (store) SSL_CTX_set_cert_store(m_ctx, store);
}

void CSSLContext::SetCertStore(x509_store_st* store)
{
    if (m_ctx) SSL_CTX_set_cert_store(m_ctx, store);
    else X509_STORE_free(store);
}

int CSSLContext::SetCipherList(const char* list)
{
    return m_ctx && list ? SSL_CTX_set_cipher_list(m_ctx, list) : 0;
}

long CSSLContext::SetOptions(long options)
{
    return m_ctx ? long(SSL_CTX_set_options(m_ctx, uint64_t(options))) : 0;
}

void CSSLContext::SetVerify(int mode)
{
    if (m_ctx) SSL_CTX_set_verify(m_ctx, mode, SSLVerifyCallback);
}

void CSSLContext::SetVerify(int mode, VerifyCallback callback)
{
    if (m_ctx) SSL_CTX_set_verify(m_ctx, mode, callback);
}

void CSSLContext::SetVerifyDepth(int depth)
{
    if (m_ctx) SSL_CTX_set_verify_depth(m_ctx, depth);
}

bool CSSLContext::UseCertificate(const CSSLCert& cert)
{
    return m_ctx && cert.ToX509() && SSL_CTX_use_certificate(m_ctx, cert.ToX509()) == 1;
}

bool CSSLContext::UseCertificate(int length, const unsigned char* der)
{
    return m_ctx && der && length > 0 && SSL_CTX_use_certificate_ASN1(m_ctx, length, der) == 1;
}

bool CSSLContext::UseCertificateChainFile(const wxString& path)
{
    if (!m_ctx) return false;
    const CCredentialFile checked(path);
    return checked.Ok() && SSL_CTX_use_certificate_chain_file(m_ctx, checked.Name()) == 1;
}

bool CSSLContext::UsePrivateKey(const CEvpPkey& key)
{
    return m_ctx && key.ToEVP_PKEY() && SSL_CTX_use_PrivateKey(m_ctx, key.ToEVP_PKEY()) == 1;
}

int CSSLContext::GetVerifyMode() const
{
    return m_ctx ? SSL_CTX_get_verify_mode(m_ctx) : SSL_VERIFY_NONE;
}

bool CSSLContext::IsVerifyingPeer() const
{
    return (GetVerifyMode() & SSL_VERIFY_PEER) != 0;
}

// ---- credentials ----

int CSSLContext::UseCredentials(const wxString& agentFile, const wxString& managerFile)
{
    if (!m_ctx) {
        LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials, "No TLS context to load the credentials into");
        return -1;
    }

    // 1. The manager's certificate, when there is one to read.
    if (!managerFile.empty() && wxFileName::IsFileReadable(managerFile)) {
        const int code = CSSLCert::IsValid(managerFile, *this);
        if (code != 0) {
            const wxString detail = "Path is: " + managerFile + "\n\nError is: " + ValidationText(code);
            LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials,
                      wxString::Format("Unable to load manager certificate for verification: %s", detail));
            return code;
        }
        ERR_clear_error();
        LoadVerifyLocations(managerFile);
    }

    // 2. The agent's certificates are trusted as well.
    ERR_clear_error();
    if (LoadVerifyLocations(agentFile) != 1) {
        const int code = FirstErrorCode();
        const wxString detail = "Path is: " + agentFile + "\nError is: " + OpenSSLError();
        LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials,
                  wxString::Format("Unable to load agent certificate for verification.\n%s", detail));
        ERR_clear_error();
        return code;
    }

    // 3. The agent's certificate must be valid.
    {
        const int code = CSSLCert::IsValid(agentFile, *this);
        if (code != 0) {
            const wxString detail = "Path is: " + agentFile + "\n\nError is: " + ValidationText(code);
            LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials,
                      wxString::Format("Unable to load agent certificate for verification.\n%s", detail));
            ERR_clear_error();
            return code;
        }
    }

    // 4. The private key, its pass phrase unwrapped with the current block format.
    ERR_clear_error();
    CEvpPkey* key = nullptr;
    wxString reason;
    const CCredentialFile keyFile(agentFile);
    BIO* in = keyFile.NewBIO();
    if (in) {
        key = GetPrivateKey(in, nullptr, 2, &reason);
        BIO_free(in);
    }
    if (!key) {
        const int code = FirstErrorCode();
        const wxString text = ERR_peek_error() != 0 ? OpenSSLError() : reason;
        LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials,
                  wxString::Format("Unable to load agent private key.\n%s", text));
        ERR_clear_error();
        return code;
    }

    // 5. The certificate chain and the key.
    ERR_clear_error();
    const bool used = UseCertificateChainFile(agentFile) && UsePrivateKey(*key);
    delete key;
    if (!used) {
        const int code = FirstErrorCode();
        const wxString detail = "\n\nPath is: " + agentFile + "\n\nError is: " + OpenSSLError();
        LogString(wxLOG_Error, __FILE__, __LINE__, kUseCredentials,
                  wxString::Format("Unable to load agent credentials: %.256s", detail));
        ERR_clear_error();
        return code;
    }
    return 0;
}

// ---- the trusted_ca_keys extension ----

bool CSSLContext::CopyTrustedCA(const wxMemoryBuffer& name)
{
    SharedState* state = SharedOf(m_ctx);
    const size_t n = name.GetDataLen();
    if (!state || n == 0) return false;
    if (n >= 65533) {
        VYK_LOG(wxLOG_Error, "CSSLContext::CopyTrustedCA() - the name of %lu bytes is too long for the extension",
                (unsigned long)n);
        return false;
    }
    const size_t total = n + 5;
    unsigned char* body = static_cast<unsigned char*>(OPENSSL_malloc(total));
    if (!body) {
        VYK_LOG(wxLOG_Error, "Failed to allocate memorys");
        return false;
    }
    const size_t list = n + 3;
    body[0] = static_cast<unsigned char>(list >> 8);
    body[1] = static_cast<unsigned char>(list & 0xFF);
    body[2] = 2; // x509_name
    body[3] = static_cast<unsigned char>(n >> 8);
    body[4] = static_cast<unsigned char>(n & 0xFF);
    std::memcpy(body + 5, name.GetData(), n);
    OPENSSL_free(state->out);
    state->out = body;
    state->outlen = total;
    return true;
}

void CSSLContext::FreeTrustedCAExt()
{
    SharedState* state = SharedOf(m_ctx);
    if (!state) return;
    OPENSSL_free(state->out);
    state->out = nullptr;
    state->outlen = 0;
}

wxMemoryBuffer CSSLContext::GetTrustedCAExt() const
{
    wxMemoryBuffer out;
    const SharedState* state = SharedOf(m_ctx);
    if (state && state->out) out.AppendData(state->out, state->outlen);
    return out;
}

bool CSSLContext::AddClientCustomExt(unsigned int extType, const wxMemoryBuffer& data)
{
    if (data.GetDataLen() == 0 || !m_ctx) return false;
    SharedState* state = SharedOf(m_ctx);
    if (extType == kTrustedCAKeysExtType) {
        if (!CopyTrustedCA(data)) return false;
        VYK_TRACE(kSslMask,
                  "AddClientCustomExt() copy trusted CA successfully: m_trustedCAExt.out addr: %p, "
                  "m_trustedCAExt.outlen: %zu",
                  static_cast<void*>(state->out), state->outlen);
    }
    return SSL_CTX_add_client_custom_ext(m_ctx, extType, ClientCustomExtAssignDataCallback,
                                         ClientCustomExtDoNothingCallback, state, nullptr, nullptr) == 1;
}

int CSSLContext::ClientCustomExtAssignDataCallback(ssl_st*, unsigned int extType, const unsigned char** out,
                                                   size_t* outlen, int*, void* addArg)
{
    VYK_TRACE(kSslMask, "ClientCustomExtAssignDataCallback() invoked - extType: %u, out: %p, addArg: %p", extType,
              static_cast<const void*>(out), addArg);
    if (!addArg) {
        VYK_LOG(wxLOG_Error, "addArg is NULL");
        return 0;
    }
    if (extType != kTrustedCAKeysExtType) return 0;
    const SharedState* state = static_cast<const SharedState*>(addArg);
    if (!state->out) return 0; // dropped meanwhile: nothing to send
    VYK_TRACE(kSslMask, "ClientCustomExtAssignDataCallback() using trusted CA: trustedCA.out: %p, trustedCA.outlen: %zu",
              static_cast<const void*>(state->out), state->outlen);
    *out = state->out;
    *outlen = state->outlen;
    return 1;
}

void CSSLContext::ClientCustomExtDoNothingCallback(ssl_st*, unsigned int extType, const unsigned char* out,
                                                   void* addArg)
{
    VYK_TRACE(kSslMask, "ClientCustomExtDoNothingCallback() invoked - extType: %u, out: %p, addArg: %p", extType,
              static_cast<const void*>(out), addArg);
}

// ---- callbacks ----

void CSSLContext::SSLContextInfoCallback(const ssl_st* ssl, int where, int ret)
{
    if (where & SSL_CB_HANDSHAKE_DONE) {
        // A completed handshake is the last one of the connection.
        VYK_TRACE(kSslMask, "SSL3 disable renegotiation");
        SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
    }
    if (!wxLog::IsEnabled() || !LogTraceIsEnabled(kSslMask)) return;
    const char* prefix = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
    const char* state = SSL_state_string_long(ssl);
    if (where & SSL_CB_LOOP) {
        VYK_TRACE(kSslMask, "%.128s", wxString::Format("%s:%s", prefix, state));
    } else if (where & SSL_CB_ALERT) {
        VYK_TRACE(kSslMask, "%.128s",
                  wxString::Format("SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
                                   SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret)));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) {
            VYK_LOG(wxLOG_Error, "%.128s", wxString::Format("%s:failed in %s", prefix, state));
        } else if (ret < 0) {
            const int e = SSL_get_error(ssl, ret);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_X509_LOOKUP &&
                e != SSL_ERROR_WANT_CONNECT && e != SSL_ERROR_WANT_ACCEPT)
                VYK_LOG(wxLOG_Error, "%.128s", wxString::Format("%s:error in %s", prefix, state));
        } else {
            VYK_TRACE(kSslMask, "%s", wxString::Format("%s: exit", prefix));
        }
    }
}

void CSSLContext::SSLContextMessageCallback(int writeP, int version, int contentType, const void* buf, size_t len,
                                            ssl_st*, void* arg)
{
    BIO* chain = static_cast<BIO*>(arg);
    if (!chain) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    if (!bytes) len = 0;
    const char* name = VersionName(version);
    std::string type, d1, d2;
    MessageDetails(version, contentType, bytes, len, type, d1, d2);
    char head[256];
    std::snprintf(head, sizeof head, "%s %s%s [version 0x%.4x] [length %04lx]%s%s [", writeP ? ">>>" : "<<<",
                  name ? name : "???", type.c_str(), unsigned(version), (unsigned long)len, d1.c_str(), d2.c_str());
    std::string line(head);
    if (len > 0) {
        const size_t shown = len < 16 ? len : 16;
        char hex[8];
        for (size_t i = 0; i < shown; ++i) {
            std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
            line += hex;
        }
        if (len > 16) line += " ...";
        line += "]";
    }
    // Connections on several threads may share the chain: one line at a time goes through it.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    BIO_write(chain, line.data(), int(line.size()));
    BIO_write(chain, "", 1);
    (void)BIO_flush(chain);
}

int CSSLContext::SSLVerifyCallback(int preverifyOk, x509_store_ctx_st* storeCtx)
{
    const bool tracing = LogTraceIsEnabled(kSslMask);
    if (tracing) {
        X509* cert = storeCtx ? X509_STORE_CTX_get_current_cert(storeCtx) : nullptr;
        wxString subject = "(null)";
        if (cert) {
            char buf[2048];
            buf[0] = '\0';
            X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
            subject = FromUtf8Bounded(buf, sizeof buf);
        }
        VYK_TRACE(kSslMask, "SSLVerifyCallback() - depth is %d %.256s", storeCtx ? X509_STORE_CTX_get_error_depth(storeCtx) : 0,
                  subject);
    }
    if (!preverifyOk) {
        const int err = storeCtx ? X509_STORE_CTX_get_error(storeCtx) : X509_V_ERR_UNSPECIFIED;
        VYK_LOG(wxLOG_Warning, "SSLVerifyCallback() - verify error %d: %.128s", err,
                wxString::FromUTF8(X509_verify_cert_error_string(err)));
    }
    if (tracing) VYK_TRACE(kSslMask, "SSLVerifyCallback() - verify return: %d", preverifyOk);
    return preverifyOk;
}

// ---- connections ----

bool CSSLContext::SetPeerHost(ssl_st* ssl, const wxString& host, wxString* error)
{
    if (!ssl) {
        SetError(error, "No connection to prepare");
        return false;
    }
    const bool verifying = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
    const std::string bare = BareHost(host);
    if (bare.empty() || bare.find('\0') != std::string::npos) {
        if (!verifying && bare.empty()) return true;
        SetError(error, "No peer host name or address to check the peer's certificate against");
        return false;
    }
    if (IsIpLiteral(bare)) {
        // An address is never sent as a server name.
        if (verifying && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) != 1) {
            SetError(error, "The peer address " + host + " cannot be set for verification: " + OpenSSLErrorFlush());
            return false;
        }
        return true;
    }
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) {
        SetError(error, "The peer name " + host + " cannot be sent as server name: " + OpenSSLErrorFlush());
        return false;
    }
    if (verifying) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, bare.c_str()) != 1) {
            SetError(error, "The peer name " + host + " cannot be set for verification: " + OpenSSLErrorFlush());
            return false;
        }
    }
    return true;
}

ssl_st* CSSLContext::NewConnection(const wxString& peerHost, wxString* error) const
{
    if (!m_ctx) {
        SetError(error, "No TLS context");
        return nullptr;
    }
    SSL* ssl = SSL_new(m_ctx);
    if (!ssl) {
        SetError(error, "SSL_new() - " + OpenSSLErrorFlush());
        return nullptr;
    }
    if (!peerHost.empty() && !SetPeerHost(ssl, peerHost, error)) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool SSLHandshakeWithTimeout(ssl_st* ssl, long timeoutSec, wxString* error)
{
    if (!ssl) {
        SetError(error, "No connection");
        return false;
    }
    const uint64_t start = VykPlatform::MonotonicMillis();
    const uint64_t limit = uint64_t(timeoutSec < 0 ? 0 : timeoutSec) * 1000u;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl);
        if (r == 1) return true;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            wxString text;
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                text = wxString::Format("certificate verification failed (%ld: %s)", verify,
                                        wxString::FromUTF8(X509_verify_cert_error_string(verify)));
            else if (ERR_peek_error() != 0)
                text = OpenSSLErrorFlush();
            else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
                text = "the peer closed the connection during the handshake";
            else
                text = wxString::Format("handshake failed (SSL error %d)", e);
            ERR_clear_error();
            SetError(error, "TLS handshake failed: " + text);
            return false;
        }
        const uint64_t spent = VykPlatform::MonotonicMillis() - start;
        if (spent >= limit) {
            SetError(error, wxString::Format("TLS handshake timed out after %ld seconds", timeoutSec));
            return false;
        }
        // Whole seconds left, rounded up so that a last fraction is still waited for.
        const long left = long((limit - spent + 999) / 1000);
        BIO* bio = e == SSL_ERROR_WANT_READ ? SSL_get_rbio(ssl) : SSL_get_wbio(ssl);
        unsigned long waitError = 0;
        if (!BioWaitWithTimeout(bio, e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE, left, &waitError)) {
            ERR_clear_error();
            if (waitError == 0)
                SetError(error, wxString::Format("TLS handshake timed out after %ld seconds", timeoutSec));
            else
                SetError(error, wxString::Format("TLS handshake: waiting for the socket failed (%ld)", long(waitError)));
            return false;
        }
    }
}

} // namespace VykCore
