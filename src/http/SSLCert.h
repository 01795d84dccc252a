#pragma once
// The library's certificate type: an owning, reference-counted handle of one X.509
// certificate, with PEM decoding, names, the SHA-1 fingerprint, issuer tests and chain
// validation against a certificate store.
#include <wx/buffer.h>
#include <wx/string.h>
#include "platform/Export.h"

struct x509_st;
struct x509_store_st;
struct bio_st;

namespace VykCore {

class CSSLContext;

class VYK_EXPORT CSSLCert {
public:
    // Holds a new, empty certificate.
    CSSLCert();
    // Shares the source's certificate (one more reference).
    CSSLCert(const CSSLCert& other);
    // Takes over the caller's reference (may be null).
    explicit CSSLCert(x509_st* cert);
    ~CSSLCert();
    CSSLCert& operator=(const CSSLCert& other);

    x509_st* ToX509() const { return m_cert; }
    operator x509_st*() const { return m_cert; }

    // Decoders: null when no PEM certificate can be read. Each clears the thread's OpenSSL
    // error queue first, so after a null result the queue holds this decode's reasons only.
    // The caller owns (deletes) the result.
    static CSSLCert* DecodeBIO(bio_st* bio);
    static CSSLCert* DecodeFile(const wxString& path);
    static CSSLCert* DecodeString(const wxString& text);
    // Null for a null pointer; addRef true takes a new reference (the caller keeps its
    // own), false takes over the caller's reference.
    static CSSLCert* FromX509(x509_st* cert, bool addRef);

    // SHA-1 of the DER form, "AB:CD:..." (59 characters); empty without a certificate.
    wxString GetFingerprint();
    wxString& GetFingerprint(wxString& out) const;
    // One-line name "/type=value/...", values as UTF-8 text; empty when it cannot be
    // rendered.
    wxString& GetName(wxString& out, bool issuer) const;
    wxString GetSubjectName() { wxString s; return GetName(s, false); }
    wxString& GetSubjectName(wxString& out) const { return GetName(out, false); }
    wxString GetIssuerName() { wxString s; return GetName(s, true); }
    wxString& GetIssuerName(wxString& out) const { return GetName(out, true); }
    // Text of the subject's first commonName entry; empty when there is none, or when
    // the entry cannot be read as text or holds a NUL character (logged: such a name
    // would otherwise read as its prefix).
    wxString GetSubjectCommonName();
    // NOTE: despite its name this returns the DER encoding of the ISSUER name. Callers
    // (the TLS context's trusted-CA extension) rely on that; for a self-signed CA the two
    // names are the same. Empty when encoding fails.
    wxMemoryBuffer GetEncodedSubjectName();

    // 0 when issuer matches as this certificate's issuer (names, key identifiers, key
    // usage; the signature is not checked); otherwise the X509_V_ERR code.
    int CheckIfIssuedBy(CSSLCert& issuer);
    // True when the certificate is issued by itself (the store is not consulted).
    bool IsSelfSigned(const x509_store_st* store) const;
    // True when subject and issuer names compare equal (the context is not consulted).
    bool IsSelfSigned(const CSSLContext& context) const;
    // True when subject and issuer names compare equal.
    bool HasEqualNames() const;

    // Validation: 0 valid, a positive X509_V_ERR code, 17 when no verification context
    // can be made, -1 without a store or a certificate.
    int Validate(x509_store_st* store);
    // The certificate as its only trust anchor: the store's certificates do not count.
    int ValidateSelfSigned(x509_store_st* store);
    // The same against the context's certificate store (-1, logged, when it has none).
    int Validate(CSSLContext& context);
    int ValidateSelfSigned(CSSLContext& context);
    // Decodes the file (-1 when it holds no certificate) and validates it: with
    // ValidateSelfSigned when subject and issuer names are equal, else with Validate.
    static int IsValid(const wxString& path, x509_store_st* store);
    static int IsValid(const wxString& path, CSSLContext& context);

private:
    x509_st* m_cert;
};

} // namespace VykCore
