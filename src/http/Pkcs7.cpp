/*
 * Wraps bytes in encrypted PKCS#7 envelopes, opens envelopes and signed data, and checks detached
 * signatures. PKCS7_Unwrap and PKCS7_Verify reset their outputs, hand the work to Unwrap and
 * Verify, and turn exceptions into an error text and false. Opening runs from DER decoding through
 * decryption, inflation and a second decoding to the signed data, whose content and messageDigest
 * are then taken out. OpenSSL objects live in smart pointers, so early returns release them, while
 * buffers holding decrypted bytes are wiped by hand. Error texts often come from OpenSSL's
 * per-thread queue, which is why that queue is emptied before work starts.
 */
#include "http/Pkcs7.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/TrustCAPatternLight.h"
#include "common/crypto/ZlibBio.h"
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "logging/Log.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <wx/filename.h>

#include <climits>
#include <memory>
#include <new>

namespace VykCore {

namespace {

// Frees the whole chain, not just one BIO: Inflate owns two linked BIOs through a single pointer
// to the head.
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StackFree {
    // The stack only: the certificates belong to others.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

const char kUnwrapFunction[] = "VykCore::PKCS7_Unwrap";

// Logs under the fixed name in kUnwrapFunction, so entries name the public function whichever
// helper failed.
void LogUnwrapError(const std::string& text)
{
    LogString(wxLOG_Error, __FILE__, __LINE__, kUnwrapFunction, wxString::FromUTF8(text.data(), text.size()));
}

// The bytes are overwritten before clear(), because clear() only resets the length and leaves the
// old characters in the buffer.
void Wipe(std::string& s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

Pkcs7Ptr DecodeDer(const unsigned char* data, size_t size)
{
    // d2i_PKCS7 takes a long, which has 32 bits on some platforms even where size_t has 64; a
    // larger size would be cut by the cast.
    if (size > static_cast<size_t>(LONG_MAX)) return nullptr;
    // d2i_PKCS7 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = data;
    return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
}

// Inflates one zlib stream of at most PKCS7_MAX_INFLATED bytes into out (wiped storage).
// False with the reason in why when the stream is damaged, cut or too large.
bool Inflate(const unsigned char* data, size_t size, SecretBytes& out, std::string& why)
{
    // BIO_new_mem_buf takes an int and reads a negative length as "use strlen", so a size that
    // does not fit must be refused before the cast.
    if (size > static_cast<size_t>(INT_MAX)) {
        why = "the compressed content is too large";
        return false;
    }
    // BIO_new_mem_buf refuses a null buffer, so null data is replaced by an empty string.
    BIO* memory = BIO_new_mem_buf(data ? data : reinterpret_cast<const unsigned char*>(""), static_cast<int>(size));
    BIO* inflater = memory ? BIO_new_vyk_zlib() : nullptr;
    if (!inflater) {
        // Serves both failures: if the first BIO could not be made, memory is null and BIO_free
        // does nothing.
        BIO_free(memory);
        why = "out of memory";
        return false;
    }
    // BIO_push returns the inflater as head of the chain. Reading from it pulls compressed bytes
    // out of memory, and chain now owns both BIOs.
    BioPtr chain(BIO_push(inflater, memory));
    out.clear();
    unsigned char piece[16384];
    for (;;) {
        const int n = BIO_read(chain.get(), piece, sizeof piece);
        if (n == 0) break;
        if (n < 0) {
            OPENSSL_cleanse(piece, sizeof piece);
            why = "the compressed content is damaged";
            return false;
        }
        // Checked before the insert, so out never grows past the limit. With 16384-byte pieces,
        // 4096 full ones give exactly 67108864 bytes and still pass; one byte more is refused.
        if (out.size() + static_cast<size_t>(n) > PKCS7_MAX_INFLATED) {
            OPENSSL_cleanse(piece, sizeof piece);
            why = "the compressed content inflates to more than " + std::to_string(PKCS7_MAX_INFLATED) + " bytes";
            return false;
        }
        out.insert(out.end(), piece, piece + n);
    }
    // The stack buffer still holds inflated plaintext. Each exit from the loop wipes it, with
    // OPENSSL_cleanse because a plain memset of a dying buffer may be optimised away.
    OPENSSL_cleanse(piece, sizeof piece);
    return true;
}

// The content embedded in signed data; false when there is none.
bool EmbeddedContent(PKCS7* p7, std::string& out)
{
    // p7->d is a union, so the type has to be tested before d.sign is read.
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign) return false;
    PKCS7* inner = p7->d.sign->contents;
    if (!inner) return false;
    const ASN1_OCTET_STRING* os = nullptr;
    // Content of type data sits directly in d.data; another content type is held as a generic
    // ASN.1 value and is accepted only if that value is an octet string.
    if (PKCS7_type_is_data(inner)) os = inner->d.data;
    else if (inner->d.other && inner->d.other->type == V_ASN1_OCTET_STRING) os = inner->d.other->value.octet_string;
    if (!os || !os->data) return false;
    out.assign(reinterpret_cast<const char*>(os->data), static_cast<size_t>(os->length));
    return true;
}

// Ends a failed unwrap: the content goes, the error is logged (except where noted).
bool UnwrapFailed(std::string& content, std::string& error, bool log = true)
{
    Wipe(content);
    if (log) LogUnwrapError(error);
    return false;
}

// A given reason replaces the OpenSSL text, for failures that need not leave anything in the error
// queue. Inflate's "the compressed content is damaged" becomes "Error processing PKCS7 data: the
// compressed content is damaged".
bool UnwrapOpenSSLFailed(std::string& content, std::string& error, const std::string& reason = std::string())
{
    error = "Error processing PKCS7 data: " + (reason.empty() ? std::string(OpenSSLError().ToAscii()) : reason);
    return UnwrapFailed(content, error);
}

// content and digest are filled only at the very end, after the last check, and the result is
// gathered in a local string until then. That is what keeps digest untouched on failure.
bool Unwrap(const std::string& der, std::string& content, std::string& digest, std::string& error, CEvpPkey* key,
            CSSLCert* keyCert, CSSLCert* signer)
{
    Pkcs7Ptr p7 = DecodeDer(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    if (!p7) return UnwrapOpenSSLFailed(content, error);

    // Only one envelope layer is opened: if the inner data is an envelope again, the signed-data
    // test below refuses it. Signed data that arrives alone skips this block and needs no key.
    if (PKCS7_type_is_enveloped(p7.get())) {
        EVP_PKEY* pkey = key ? key->ToEVP_PKEY() : nullptr;
        X509* cert = keyCert ? keyCert->ToX509() : nullptr;
        if (!pkey || !cert) {
            error = "Unable to access the private key. The agent will have to be deactivated and then re-activated.";
            return UnwrapFailed(content, error, false);
        }
        BioPtr plain(BIO_new(BIO_s_mem()));
        if (!plain) return UnwrapOpenSSLFailed(content, error);
        if (PKCS7_decrypt(p7.get(), pkey, cert, plain.get(), 0) != 1) {
            // The decrypted bytes so far are wiped with the memory BIO's buffer.
            auto bytes = MemoryBytes(plain.get());
            if (bytes.first) OPENSSL_cleanse(const_cast<char*>(bytes.first), bytes.second);
            return UnwrapOpenSSLFailed(content, error);
        }
        auto bytes = MemoryBytes(plain.get());
        SecretBytes inflated;
        std::string why;
        // The result is kept in ok instead of being tested at once, so the decrypted bytes are
        // wiped on success and failure alike. The wipe must follow Inflate, which reads straight
        // from that buffer.
        const bool ok =
            Inflate(reinterpret_cast<const unsigned char*>(bytes.first), bytes.second, inflated, why);
        if (bytes.first) OPENSSL_cleanse(const_cast<char*>(bytes.first), bytes.second);
        if (!ok) return UnwrapOpenSSLFailed(content, error, why);
        // Replaces the envelope, which is freed here, with the signed data found inside it.
        p7 = DecodeDer(inflated.data(), inflated.size());
        if (!p7) return UnwrapOpenSSLFailed(content, error);
    }

    if (!PKCS7_type_is_signed(p7.get())) {
        error = "PKCS7 data is neither signed nor enveloped";
        return UnwrapFailed(content, error);
    }

    std::string output;
    if (signer && signer->ToX509()) {
        // The store holds the signer certificate and nothing else. The same certificate goes into
        // extra so that PKCS7_verify can find it even when the message carries no certificates.
        // Purpose ANY lifts the S/MIME signing usage that PKCS7_verify would otherwise demand.
        StorePtr store(X509_STORE_new());
        StackPtr extra(sk_X509_new_null());
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!store || !extra || !out || X509_STORE_add_cert(store.get(), signer->ToX509()) != 1 ||
            X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1 ||
            !sk_X509_push(extra.get(), signer->ToX509()))
            return UnwrapOpenSSLFailed(content, error);
        // The null input makes PKCS7_verify use the embedded content. It writes that content to
        // out before it checks the signatures, so even a failed call can leave plaintext there to
        // wipe.
        if (PKCS7_verify(p7.get(), extra.get(), store.get(), nullptr, out.get(), 0) != 1) {
            auto bytes = MemoryBytes(out.get());
            if (bytes.first) OPENSSL_cleanse(const_cast<char*>(bytes.first), bytes.second);
            return UnwrapOpenSSLFailed(content, error);
        }
        auto bytes = MemoryBytes(out.get());
        if (bytes.first) {
            output.assign(bytes.first, bytes.second);
            OPENSSL_cleanse(const_cast<char*>(bytes.first), bytes.second);
        }
    } else {
        if (!EmbeddedContent(p7.get(), output)) {
            // EmbeddedContent reports nothing to OpenSSL, so a reason is queued here for
            // UnwrapOpenSSLFailed to pick up.
            ERR_raise_data(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT, "the signed data has no embedded content");
            return UnwrapOpenSSLFailed(content, error);
        }
        LogString(wxLOG_Warning, __FILE__, __LINE__, kUnwrapFunction,
                  "PKCS7 signed content returned without verifying its signature: no signer certificate was given");
    }

    // Applies to both branches: empty signed content counts as a failure, so true always comes
    // with at least one byte.
    if (output.empty()) {
        error = "Error getting data from signed SecurityConfiguration";
        return UnwrapFailed(content, error);
    }
    // infos, and md below, are borrowed from p7. They are not freed here, and p7 must live until
    // digest has been copied.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
        Wipe(output);
        error = "PKCS7 data is not signed or has multiple signers";
        return UnwrapFailed(content, error);
    }
    ASN1_TYPE* md = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(infos, 0), NID_pkcs9_messageDigest);
    if (!md || md->type != V_ASN1_OCTET_STRING || !md->value.octet_string) {
        Wipe(output);
        error = "PKCS7 messageDigest missing or wrong data type";
        return UnwrapFailed(content, error);
    }
    const ASN1_OCTET_STRING* os = md->value.octet_string;
    // The swap hands over the content without another copy; Wipe then clears whatever content held
    // before.
    content.swap(output);
    Wipe(output);
    digest.assign(reinterpret_cast<const char*>(os->data), os->data ? static_cast<size_t>(os->length) : 0);
    return true;
}

// What a CA argument names.
enum class CaKind { Pattern, Directory, File };

// Sets directory and prefix only for Pattern. "/opt/x/TrustCA*.PTN" gives directory "/opt/x" and
// prefix "TrustCA"; "trustca1.ptn" gives "." and "trustca1", since BeforeFirst returns the whole
// name when there is no "*".
CaKind ClassifyCa(const wxString& ca, std::string& directory, std::string& prefix)
{
    if (!ca.empty() && wxFileName::IsPathSeparator(ca.Last())) return CaKind::Directory;
    const wxFileName name(ca);
    const wxString part = name.GetName();
    if (part.Lower().StartsWith("trustca") && name.GetExt().Lower() == "ptn") {
        const wxString dir = name.GetPath(wxPATH_GET_VOLUME);
        directory = std::string(dir.utf8_str());
        if (directory.empty()) directory = ".";
        prefix = std::string(part.BeforeFirst('*').utf8_str());
        return CaKind::Pattern;
    }
    return CaKind::File;
}

bool Verify(const std::string& signature, const std::string& data, const wxString& ca, std::string& content,
            std::string& error)
{
    ERR_clear_error();
    if (data.size() > static_cast<size_t>(INT_MAX) || signature.size() > static_cast<size_t>(INT_MAX)) {
        error = "No enough memory";
        return false;
    }
    BioPtr in(BIO_new_mem_buf(data.empty() ? "" : data.data(), static_cast<int>(data.size())));
    BioPtr sink(BIO_new(BIO_s_mem()));
    BioPtr sig(BIO_new_mem_buf(signature.empty() ? "" : signature.data(), static_cast<int>(signature.size())));
    if (!in || !sink || !sig) {
        error = "No enough memory";
        return false;
    }
    Pkcs7Ptr p7(d2i_PKCS7_bio(sig.get(), nullptr));
    if (!p7) {
        error = "Invalid PKCS7 data";
        return false;
    }
    // Borrowed from p7 and left null when the message is of neither type. These certificates only
    // help to find the signer and build the chain; the trust anchors come from store.
    STACK_OF(X509)* extra = nullptr;
    if (PKCS7_type_is_signed(p7.get()) && p7->d.sign) extra = p7->d.sign->cert;
    else if (PKCS7_type_is_signedAndEnveloped(p7.get()) && p7->d.signed_and_enveloped)
        extra = p7->d.signed_and_enveloped->cert;

    std::string directory, prefix;
    const CaKind kind = ClassifyCa(ca, directory, prefix);
    TrustCAPatternLight pattern;
    StorePtr store;
    if (kind == CaKind::Pattern) {
        if (!pattern.LoadPattern(directory, prefix) || !pattern.GetStore()) {
            error = "Unable to load certificates '" + ca.utf8_string() + "'";
            return false;
        }
        // StorePtr will release one reference, so it needs one of its own beside the one pattern
        // works with. The reset must wait until the reference has been taken.
        if (X509_STORE_up_ref(pattern.GetStore()) != 1) {
            error = "No enough memory";
            return false;
        }
        store.reset(pattern.GetStore());
    } else {
        store.reset(X509_STORE_new());
        if (!store) {
            error = "No enough memory";
            return false;
        }
        const std::string path = ca.utf8_string();
        int loaded = 0;
        if (kind == CaKind::Directory) {
            // A hashed folder is searched only when a certificate is needed, so success here does
            // not show that it holds any; a missing CA surfaces as a verification failure.
            loaded = X509_STORE_load_locations(store.get(), nullptr, path.c_str());
        } else {
            const CCredentialFile file(ca);
            loaded = file.Ok() ? X509_STORE_load_locations(store.get(), file.Name(), nullptr) : 0;
        }
        if (loaded != 1) {
            error = "Unable to load certificates '" + path + "' (" + OpenSSLErrorFlush().utf8_string() + ")";
            return false;
        }
    }
    // Lets expired and not yet valid certificates pass. If either setting fails, the check goes on
    // under OpenSSL's stricter defaults, so a warning is enough.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME) != 1)
        VYK_LOG(wxLOG_Warning, "Unable to set flags (%s)", OpenSSLErrorFlush());
    if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1)
        VYK_LOG(wxLOG_Warning, "Unable to set purpose (%s)", OpenSSLErrorFlush());

    // PKCS7_verify reads the data from in and copies what it digested to sink, from where content
    // is taken.
    if (PKCS7_verify(p7.get(), extra, store.get(), in.get(), sink.get(), PKCS7_DETACHED | PKCS7_BINARY) != 1) {
        error = "PKCS7 verification failed (" + OpenSSLErrorFlush().utf8_string() + ")";
        return false;
    }
    auto bytes = MemoryBytes(sink.get());
    if (bytes.first) content.assign(bytes.first, bytes.second);
    return true;
}

} // namespace

bool PKCS7_Wrap(void* data, uint64_t length, bool cleanse, wxOutputStream& out, stack_st_X509* recipients)
{
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    if (!cipher) {
        VYK_LOG(wxLOG_Error, "Unable to locate a suitable encryption cipher: %s", "aes-256-cbc");
        if (cleanse && data && length) OPENSSL_cleanse(data, static_cast<size_t>(length));
        return false;
    }
    ERR_clear_error();
    Pkcs7Ptr p7;
    // Null data is accepted only with length 0. Bad input leaves p7 null instead of returning
    // here, so it still passes the wipe below.
    if (length <= static_cast<uint64_t>(INT_MAX) && (data || length == 0)) {
        BioPtr in(BIO_new_mem_buf(data ? data : "", static_cast<int>(length)));
        if (in && recipients) p7.reset(PKCS7_encrypt(recipients, in.get(), cipher, PKCS7_BINARY));
    }
    // Must come after PKCS7_encrypt: the memory BIO reads the caller's buffer in place and makes
    // no copy.
    if (cleanse && data && length) OPENSSL_cleanse(data, static_cast<size_t>(length));
    if (!p7) return false;
    BioPtr sink(BIO_new(BIO_s_mem()));
    if (!sink || i2d_PKCS7_bio(sink.get(), p7.get()) != 1) return false;
    auto bytes = MemoryBytes(sink.get());
    if (!bytes.first) return false;
    out.Write(bytes.first, bytes.second);
    // Catches a short write, after which out may already hold part of the envelope.
    return out.LastWrite() == bytes.second && out.IsOk();
}

// content must not be the same string as der, because it is wiped before der is read.
bool PKCS7_Unwrap(const std::string& der, std::string& content, std::string& digest, std::string& error,
                  CEvpPkey* key, CSSLCert* keyCert, CSSLCert* signer)
{
    Wipe(content);
    error.clear();
    ERR_clear_error();
    try {
        return Unwrap(der, content, digest, error, key, keyCert, signer);
    } catch (const std::bad_alloc&) {
        error = "Error processing PKCS7 data: out of memory";
    } catch (...) {
        error = "Error processing PKCS7 data: unexpected failure";
    }
    return UnwrapFailed(content, error);
}

// content must be a different string from signature and data, since it is cleared first. The
// reason is collected in text because error may be null; on success a given error is emptied.
bool PKCS7_Verify(const std::string& signature, const std::string& data, const wxString& ca, std::string& content,
                  std::string* error)
{
    content.clear();
    std::string text;
    bool ok = false;
    try {
        ok = Verify(signature, data, ca, content, text);
    } catch (const std::bad_alloc&) {
        text = "No enough memory";
    } catch (...) {
        text = "PKCS7 verification failed (unexpected failure)";
    }
    if (!ok) content.clear();
    if (error) *error = ok ? std::string() : text;
    return ok;
}

} // namespace VykCore
