/*
 * Implements a shared handle of one X.509 certificate on top of OpenSSL's reference count. The
 * decoders and FromX509 pass a raw certificate to the constructor, which takes over one reference
 * that the destructor gives back. Reading methods return an empty value when there is no
 * certificate. Validation ends in one of two store-based methods: IsValid decodes a file and picks
 * between them by comparing the subject and issuer names, and the CSSLContext overloads first
 * fetch the context's store.
 */
#include "http/SSLCert.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/openssl/X509Name.h"
#include "http/SSLContext.h"
#include "common/StringUtil.h"
#include "logging/Log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace VykCore {

namespace {

// X509_verify_cert's verdict: 0, or the context's error code. A failure that left no
// code (an internal error) is reported as unspecified rather than as success.
int VerifyResult(X509_STORE_CTX* ctx)
{
    // Only 1 means success; X509_verify_cert can also return a negative value, which must not pass
    // as true.
    if (X509_verify_cert(ctx) == 1) return X509_V_OK;
    const int err = X509_STORE_CTX_get_error(ctx);
    return err != X509_V_OK ? err : X509_V_ERR_UNSPECIFIED;
}

} // namespace

// X509_new returns null when memory runs out; the object then acts as one without a certificate.
CSSLCert::CSSLCert() : m_cert(X509_new()) {}

CSSLCert::CSSLCert(const CSSLCert& other) : m_cert(other.m_cert)
{
    // Both objects now point at the same X509 and each destructor drops one reference. The null
    // test is needed because X509_up_ref does not accept null.
    if (m_cert) X509_up_ref(m_cert);
}

CSSLCert::CSSLCert(x509_st* cert) : m_cert(cert) {}

CSSLCert::~CSSLCert()
{
    X509_free(m_cert);
    m_cert = nullptr;
}

CSSLCert& CSSLCert::operator=(const CSSLCert& other)
{
    X509* held = other.m_cert;
    if (held) X509_up_ref(held); // before the release: self-assignment keeps the certificate
    X509_free(m_cert);
    m_cert = held;
    return *this;
}

// Reads the first certificate found from the current position and leaves bio to the caller. A
// further call on the same bio goes on to the next certificate.
CSSLCert* CSSLCert::DecodeBIO(bio_st* bio)
{
    if (!bio) return nullptr;
    ERR_clear_error();
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    return cert ? new CSSLCert(cert) : nullptr;
}

CSSLCert* CSSLCert::DecodeFile(const wxString& path)
{
    // Cleared before the file is opened, so the reasons for a failed open remain in the queue for
    // the caller.
    ERR_clear_error();
    const CCredentialFile file(path);
    BIO* bio = file.NewBIO();
    if (!bio) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert ? new CSSLCert(cert) : nullptr;
}

CSSLCert* CSSLCert::DecodeString(const wxString& text)
{
    const wxScopedCharBuffer ascii = text.ToAscii();
    // Length -1 makes OpenSSL use strlen. The BIO reads the characters in place, so ascii has to
    // outlive it.
    BIO* bio = BIO_new_mem_buf(ascii.data(), -1);
    if (!bio) return nullptr;
    CSSLCert* cert = DecodeBIO(bio);
    BIO_free(bio);
    return cert;
}

CSSLCert* CSSLCert::FromX509(x509_st* cert, bool addRef)
{
    if (!cert) return nullptr;
    // The constructor takes over one reference, so a caller who keeps its own needs this extra one
    // first.
    if (addRef) X509_up_ref(cert);
    return new CSSLCert(cert);
}

wxString CSSLCert::GetFingerprint()
{
    wxString s;
    return GetFingerprint(s);
}

wxString& CSSLCert::GetFingerprint(wxString& out) const
{
    out.clear();
    if (!m_cert) return out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-1 yields 20 bytes, so the text has 20 digit pairs and 19 separators, 59 characters in
    // all.
    if (X509_digest(m_cert, EVP_sha1(), md, &len) != 1) return out;
    out = toHexString(std::string(reinterpret_cast<const char*>(md), len));
    return out;
}

wxString& CSSLCert::GetName(wxString& out, bool issuer) const
{
    out.clear();
    if (!m_cert) return out;
    const X509_NAME* name = issuer ? X509_get_issuer_name(m_cert) : X509_get_subject_name(m_cert);
    if (!name) return out;
    std::string line;
    if (!X509NameText(name, line)) return out;
    out = wxString::FromUTF8(line.data(), line.size());
    return out;
}

wxString CSSLCert::GetSubjectCommonName()
{
    if (!m_cert) return wxString();
    const X509_NAME* name = X509_get_subject_name(m_cert);
    // Starting from -1 makes the search begin at the first entry; a negative result means there is
    // no common name.
    const int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (idx < 0) return wxString();
    std::string value;
    if (!X509EntryText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)), value)) {
        VYK_LOG(wxLOG_Warning, "Certificate common name is not readable as text");
        return wxString();
    }
    // The decoded string keeps its full length, so the test sees a NUL that C string functions
    // would take for the end.
    if (value.find('\0') != std::string::npos) {
        VYK_LOG(wxLOG_Warning, "Certificate common name holds a NUL character; ignored");
        return wxString();
    }
    if (value.size() > kX509NameLimit) value.resize(kX509NameLimit);
    return wxString::FromUTF8(value.data(), value.size());
}

wxMemoryBuffer CSSLCert::GetEncodedSubjectName()
{
    // Encodes the issuer name on purpose (see the header).
    wxMemoryBuffer buf;
    if (!m_cert) return buf;
    // The null pointer tells i2d_X509_NAME to allocate the output itself. AppendData copies the
    // bytes, after which the buffer is released; on failure der stays null, which OPENSSL_free
    // accepts.
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(m_cert), &der);
    if (n > 0) buf.AppendData(der, size_t(n));
    OPENSSL_free(der);
    return buf;
}

int CSSLCert::CheckIfIssuedBy(CSSLCert& issuer)
{
    if (!m_cert || !issuer.m_cert) return X509_V_ERR_UNSPECIFIED;
    // OpenSSL expects the issuer first and the subject second.
    return X509_check_issued(issuer.m_cert, m_cert);
}

// Stricter than the CSSLContext overload: besides the names it compares key identifiers and key
// usage. A certificate with equal names whose key usage excludes certificate signing passes there
// but not here.
bool CSSLCert::IsSelfSigned(const x509_store_st*) const
{
    return m_cert && X509_check_issued(m_cert, m_cert) == X509_V_OK;
}

bool CSSLCert::IsSelfSigned(const CSSLContext&) const
{
    return HasEqualNames();
}

bool CSSLCert::HasEqualNames() const
{
    return m_cert && X509_NAME_cmp(X509_get_subject_name(m_cert), X509_get_issuer_name(m_cert)) == 0;
}

// No extra certificates are handed over, so intermediate ones must be in the store.
int CSSLCert::Validate(x509_store_st* store)
{
    if (!store || !m_cert) return -1;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx) return X509_V_ERR_OUT_OF_MEM;
    int result;
    if (X509_STORE_CTX_init(ctx, store, m_cert, nullptr) != 1) {
        result = X509_V_ERR_OUT_OF_MEM;
    } else {
        // The callback's return value decides whether a failed check is accepted, so the result
        // can differ from OpenSSL's own judgement.
        X509_STORE_CTX_set_verify_cb(ctx, CSSLContext::SSLVerifyCallback);
        result = VerifyResult(ctx);
    }
    X509_STORE_CTX_free(ctx);
    return result;
}

int CSSLCert::ValidateSelfSigned(x509_store_st* store)
{
    if (!store || !m_cert) return -1;
    STACK_OF(X509)* anchors = sk_X509_new_null();
    if (!anchors) {
        VYK_LOG(wxLOG_Error, "CSSLCert::ValidateSelfSigned(): error on sk_X509_new_null(): %.128s", OpenSSLError());
        return -1;
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx) {
        sk_X509_free(anchors);
        return X509_V_ERR_OUT_OF_MEM;
    }
    int result;
    // sk_X509_push takes no reference; the stack merely borrows m_cert.
    if (X509_STORE_CTX_init(ctx, store, m_cert, nullptr) != 1 || sk_X509_push(anchors, m_cert) <= 0) {
        result = X509_V_ERR_OUT_OF_MEM;
    } else {
        // Must follow X509_STORE_CTX_init, which resets the context. From here on issuers are
        // looked up in anchors instead of the store, though the store's flags and purpose still
        // apply. Unlike in Validate, no callback is installed.
        X509_STORE_CTX_set0_trusted_stack(ctx, anchors);
        result = VerifyResult(ctx);
    }
    // The context uses anchors without owning it, so the context is freed first.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(anchors); // the certificate's reference is untouched
    return result;
}

// Equal names send the certificate to ValidateSelfSigned, so it is accepted without being in the
// store; otherwise its chain must lead to the store's certificates.
int CSSLCert::IsValid(const wxString& path, x509_store_st* store)
{
    CSSLCert* cert = DecodeFile(path);
    if (!cert) return -1;
    const int result = cert->HasEqualNames() ? cert->ValidateSelfSigned(store) : cert->Validate(store);
    delete cert;
    return result;
}

int CSSLCert::Validate(CSSLContext& context)
{
    X509_STORE* store = context.GetCertStore();
    if (!store) {
        VYK_LOG(wxLOG_Error, "CSSLCert::Validate(): error getting cert store from context: %.128s", OpenSSLError());
        return -1;
    }
    return Validate(store);
}

int CSSLCert::ValidateSelfSigned(CSSLContext& context)
{
    X509_STORE* store = context.GetCertStore();
    if (!store) {
        VYK_LOG(wxLOG_Error, "CSSLCert::ValidateSelfSigned(): error getting cert store from context: %.128s",
                OpenSSLError());
        return -1;
    }
    return ValidateSelfSigned(store);
}

// A result of -1 can mean an unreadable file or a context without a store; only the missing store
// is logged here.
int CSSLCert::IsValid(const wxString& path, CSSLContext& context)
{
    CSSLCert* cert = DecodeFile(path);
    if (!cert) return -1;
    const int result = cert->HasEqualNames() ? cert->ValidateSelfSigned(context) : cert->Validate(context);
    delete cert;
    return result;
}

} // namespace VykCore
