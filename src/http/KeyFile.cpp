/*
 * Builds and reads PEM texts that carry a certificate with its private key, and makes and stores
 * the bootstrap credentials. EncryptPrivateKey() encrypts the key under a random pass phrase and
 * adds that phrase, wrapped by Crypt_SymmKeyOp(), as a block of its own. GetPrivateKey() goes the
 * other way: one pass finds the wrapped phrase, a second decrypts the key through
 * PassPhraseCallback(). Bootstrap credentials hold an unencrypted key instead, and their
 * fingerprint is checked against the certificate before they are written to disk. Secrets are kept
 * in wiped buffers on the way.
 */
#include "http/KeyFile.h"
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"
#include "http/SSLCert.h"
#include "common/domain/Domain.h"
#include "common/FileUtil.h"
#include "common/crypto/SymmKeyOp.h"
#include "logging/Log.h"
#include "platform/File.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace VykCore {

// GenerateBootstrapSecrets() stores under these names and the readers look the secrets up by them.
// Changing a name makes secrets that are already provisioned impossible to find.
const char* const SECRET_BOOTSTRAP_CREDENTIALS = "bootstrap.credentials";
const char* const SECRET_BOOTSTRAP_FINGERPRINT = "bootstrap.fingerprint";

namespace {

// Has to stay the same text as label in EncryptPrivateKey(), because GetPrivateKey() finds the
// pass phrase block by this name.
const char kVendorPemHeader[] = "MV PARAMETERS";
const char kVersionPrefix[] = "Version: ";
const unsigned kMachineKeyEvent = 3008;   // "Unable to create/access the machine-specific key."

// The bytes a memory output stream holds, copied into wiped memory; the stream's own
// buffer is wiped as well.
void TakeStream(wxMemoryOutputStream& out, SecretBytes& bytes)
{
    // The copy has to come before the wipe, since start points into the stream's own buffer.
    // Afterwards the stream still has its size but holds only zeros.
    const size_t n = out.GetSize();
    unsigned char* start = static_cast<unsigned char*>(out.GetOutputStreamBuffer()->GetBufferStart());
    bytes.assign(start, start + n);
    if (n) OPENSSL_cleanse(start, n);
}

// Writes bytes as path through a temporary file of mode 0600, then restricts it to its owner.
bool WriteSecretFile(const wxString& path, const unsigned char* data, size_t size)
{
    const wxScopedCharBuffer target = path.utf8_str();
    int error = 0;
    if (!VykPlatform::WriteFileAtomic(target.data(), data, size, 0600, VykPlatform::Existing::Replace, &error)) {
        VYK_LOG(wxLOG_Error, "Cannot write %s: %s", path, wxString::FromUTF8(VykPlatform::FileErrorText(error)));
        return false;
    }
    SecureFileOrDirectory(path);
    return true;
}

// Frees a single BIO, not a chain, which suits the stand-alone memory BIOs it is used for here.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Carries the wrapped phrase into the OpenSSL callback and two findings back out. wrapped is
// borrowed, so the block must stay allocated until the PEM read has returned.
struct PassContext {
    const unsigned char* wrapped = nullptr;
    long wrappedLength = 0;
    int version = 2;
    bool asked = false;
    bool unwrapFailed = false;
};

int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* u)
{
    PassContext* ctx = static_cast<PassContext*>(u);
    // OpenSSL asks for a pass phrase only when the key is encrypted, so being called at all is how
    // GetPrivateKey() learns that it is.
    ctx->asked = true;
    if (!ctx->wrapped || ctx->wrappedLength <= 0 || size <= 0) return 0;
    wxMemoryOutputStream out;
    if (!Crypt_SymmKeyOp(ctx->wrapped, static_cast<uint64_t>(ctx->wrappedLength), out, false, false,
                         ctx->version)) {
        // A failed unwrap may already have written part of the phrase. Taking the stream's
        // contents wipes them there, and discard is wiped memory too.
        ctx->unwrapFailed = true;
        SecretBytes discard;
        TakeStream(out, discard);
        return 0;
    }
    SecretBytes pass;
    TakeStream(out, pass);
    // Never copies more than OpenSSL's buffer holds. The length is returned and no terminator is
    // written, so a phrase of 128 characters returns 128.
    const size_t n = pass.size() < static_cast<size_t>(size) ? pass.size() : static_cast<size_t>(size);
    if (n) std::memcpy(buf, pass.data(), n);
    return static_cast<int>(n);
}

void SetError(wxString* error, const wxString& text)
{
    if (error) *error = text;
}

} // namespace

const char* GetVendorPemHeader()
{
    return kVendorPemHeader;
}

bool EncryptPrivateKey(const wxString& path, const CEvpPkey& key, const CSSLCert& cert)
{
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    if (!cipher) {
        CDom::LogAgentEvent(kMachineKeyEvent, kMachineKeyEvent);
        return false;
    }
    if (!key.ToEVP_PKEY() || !cert.ToX509()) return false;

    // The pass phrase: one random byte per character, mapped onto "!" .. "}".
    SecretBytes pass(kKeyFilePassPhraseLength);
    if (RAND_bytes(pass.data(), static_cast<int>(pass.size())) != 1) {
        VYK_LOG(wxLOG_Error, "The random generator gave no pass phrase for a key file");
        CDom::LogAgentEvent(kMachineKeyEvent, kMachineKeyEvent);
        return false;
    }
    // 0 gives 33 "!", 92 gives 125 "}", and 93 starts again at 33. The result is printable and has
    // no blank, line break or zero byte.
    for (unsigned char& c : pass) c = static_cast<unsigned char>(33 + c % 93);

    SecretBytes wrapped;
    {
        wxMemoryOutputStream out;
        // The 2 has to agree with the "Version: 2" header written below and with the version a
        // reader passes to GetPrivateKey(), which refuses the file otherwise.
        const bool ok = Crypt_SymmKeyOp(pass.data(), pass.size(), out, true, false, 2);
        TakeStream(out, wrapped);
        if (!ok || wrapped.empty()) {
            CDom::LogAgentEvent(kMachineKeyEvent, kMachineKeyEvent);
            return false;
        }
    }

    // The whole text in wiped memory first; nothing reaches the file unless all of it was made.
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_secmem()));
    if (!mem) return false;
    static char header[] = "Version: 2\n";
    static char label[] = "MV PARAMETERS";
    // The order in the file is certificate, encrypted key, wrapped pass phrase. PEM_write_bio()
    // returns a length rather than 1, hence its different test.
    if (PEM_write_bio_X509(mem.get(), cert.ToX509()) != 1 ||
        PEM_write_bio_PrivateKey(mem.get(), key.ToEVP_PKEY(), cipher, pass.data(), static_cast<int>(pass.size()),
                                 nullptr, nullptr) != 1 ||
        PEM_write_bio(mem.get(), label, header, wrapped.data(), static_cast<long>(wrapped.size())) <= 0) {
        VYK_LOG(wxLOG_Error, "Cannot build the key file %s", path);
        ERR_clear_error();
        return false;
    }
    // text is a raw pointer with a length, so mem has to stay alive until the file is written.
    const auto text = MemoryBytes(mem.get());
    if (!text.first) return false;
    return WriteSecretFile(path, reinterpret_cast<const unsigned char*>(text.first), text.second);
}

CEvpPkey* GetPrivateKey(BIO* bio, bool* encrypted, int version, wxString* error)
{
    if (encrypted) *encrypted = false;
    if (!bio) {
        SetError(error, "No key file to read");
        return nullptr;
    }
    ERR_clear_error();

    // Find the pass phrase block; every other block is skipped.
    char* name = nullptr;
    // Each successful PEM read allocates name, header and data anew. The loop frees those of
    // skipped blocks and resets the pointers, while a match leaves header and data for the steps
    // below.
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    bool found = false;
    while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
        found = std::strcmp(name, kVendorPemHeader) == 0;
        OPENSSL_free(name);
        name = nullptr;
        if (found) break;
        OPENSSL_free(header);
        header = nullptr;
        // Wiped before it is freed, because a skipped block may be a private key.
        OPENSSL_clear_free(data, static_cast<size_t>(length));
        data = nullptr;
    }
    // Reaching the end of the input leaves an error in the queue. A missing block is not a failure
    // by itself, as an unencrypted key needs none.
    if (!found) ERR_clear_error();

    bool refused = false;
    if (found) {
        const size_t prefix = sizeof(kVersionPrefix) - 1;
        if (header && std::strncmp(header, kVersionPrefix, prefix) == 0) {
            // The prefix has 9 characters, so "Version: 2" is compared at index 9, the "2".
            // Versions outside 0 to 9 have no digit to compare with. A block without this header
            // is accepted as it is.
            const char wanted = (version >= 0 && version <= 9) ? static_cast<char>('0' + version) : '\0';
            if (header[prefix] != wanted) {
                refused = true;
                SetError(error, wxString::Format("The pass phrase block is of version %c, not %d", header[prefix],
                                                 version));
            }
        }
        OPENSSL_free(header);
        header = nullptr;
    }

    EVP_PKEY* pkey = nullptr;
    PassContext ctx;
    ctx.version = version;
    if (!refused) {
        // The search has read past the key, which EncryptPrivateKey() puts ahead of the pass
        // phrase block, so the second pass starts from the beginning. File BIOs report a
        // successful reset as 0, hence the test for a negative result.
        if (BIO_reset(bio) < 0) {
            SetError(error, "The key file cannot be rewound");
        } else {
            ctx.wrapped = found ? data : nullptr;
            ctx.wrappedLength = found ? length : 0;
            pkey = PEM_read_bio_PrivateKey(bio, nullptr, PassPhraseCallback, &ctx);
            if (!pkey) {
                // The order matters: unwrapFailed is set only after asked, so testing asked alone
                // first would blame the pass phrase for a damaged block.
                if (ctx.asked && !found)
                    SetError(error, "The key is encrypted and the file holds no readable pass phrase block");
                else if (ctx.unwrapFailed)
                    SetError(error, "The pass phrase block cannot be unwrapped (damaged or of another format)");
                else if (ctx.asked)
                    SetError(error, "The key cannot be decrypted with the pass phrase of the file");
                else
                    SetError(error, "The file holds no readable private key");
            }
        }
    }
    // True also when decryption failed, which lets a caller tell a locked key from a missing one.
    // A refused version reports false, since the key was never looked at.
    if (encrypted) *encrypted = !refused && ctx.asked;
    // Only now may the block go, because the callback was reading it through ctx.wrapped.
    if (data) OPENSSL_clear_free(data, static_cast<size_t>(length));
    if (!pkey) return nullptr;
    ERR_clear_error();
    return CEvpPkey::FromEVP_PKEY(pkey, false);
}

CEvpPkey* GetPrivateKey(const std::string& text, bool* encrypted, int version, wxString* error)
{
    if (encrypted) *encrypted = false;
    // The BIO reads straight from text without a copy, and resetting a read-only memory BIO goes
    // back to its start, as the two passes need.
    std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(text.c_str(), -1));
    if (!mem) {
        SetError(error, "No memory for the key text");
        return nullptr;
    }
    return GetPrivateKey(mem.get(), encrypted, version, error);
}

wxString GetBootstrapFingerprint()
{
    SecretBytes bytes;
    if (!ProvisionedSecrets::Get(SECRET_BOOTSTRAP_FINGERPRINT, bytes)) return wxString();
    return wxString::FromUTF8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool BootstrapCredentialsText(SecretBytes& out)
{
    // Provisioned but empty credentials count as missing.
    return ProvisionedSecrets::Get(SECRET_BOOTSTRAP_CREDENTIALS, out) && !out.empty();
}

namespace {

// The SHA-1 fingerprint of the first certificate of a PEM text, "AB:CD:..."; empty when
// there is none.
wxString CertificateFingerprint(const SecretBytes& text)
{
    std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!mem) return wxString();
    X509* cert = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr);
    if (!cert) {
        ERR_clear_error();
        return wxString();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok = X509_digest(cert, EVP_sha1(), md, &n) == 1;
    X509_free(cert);
    if (!ok) return wxString();
    wxString out;
    // The bytes AB and 0C become "AB:0C". SHA-1 has 20 bytes, so the text is 40 digits and 19
    // colons, 59 characters.
    for (unsigned i = 0; i < n; ++i) {
        if (i) out += ':';
        out += wxString::Format("%02X", md[i]);
    }
    return out;
}

} // namespace

bool MakeBootstrapCredentials(SecretBytes& credentials, wxString& fingerprint, wxString* error)
{
    credentials.clear();
    fingerprint.clear();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) {
        SetError(error, "cannot make the bootstrap key: " + OpenSSLErrorFlush());
        return false;
    }
    CSSLCert cert; // a new, empty certificate
    X509* x = cert.ToX509();
    unsigned char serial[16];
    bool ok = x != nullptr && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        // Clears the sign bit, so 9C becomes 1C. 16 bytes remain, with up to 127 bits in use.
        serial[0] &= 0x7F; // a positive number
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The start
    // lies an hour back to tolerate clocks that run behind, and the end is 3660 days ahead. The
    // subject has to be filled before it is copied as issuer.
    ok = ok && X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 10L * 366 * 24 * 3600) != nullptr && X509_set_pubkey(x, key) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("vy_agent bootstrap"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1;
    if (ok) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // Issuer and subject are the same certificate. The public key must already be set, because
        // "hash" derives the key identifier from it.
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (const auto& ext : {std::make_pair(NID_basic_constraints, "critical,CA:FALSE"),
                                std::make_pair(NID_subject_key_identifier, "hash")}) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, ext.first, ext.second);
            // After a failure the loop goes on but adds nothing more. X509_add_ext() stores a
            // copy, so e is freed every time, and freeing null does nothing.
            ok = ok && e && X509_add_ext(x, e, -1) == 1;
            X509_EXTENSION_free(e);
        }
    }
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it. The call returns the signature's length, so success is any positive
    // value.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    std::unique_ptr<BIO, BioFree> mem(ok ? BIO_new(BIO_s_secmem()) : nullptr);
    // The null cipher writes the key unencrypted, so the text is built in OpenSSL's secure-memory
    // BIO.
    ok = ok && mem && PEM_write_bio_X509(mem.get(), x) == 1 &&
         PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        SetError(error, "cannot make the bootstrap certificate: " + OpenSSLErrorFlush());
        return false;
    }
    const auto text = MemoryBytes(mem.get());
    if (!text.first) {
        SetError(error, "cannot make the bootstrap credentials text");
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.first);
    credentials.assign(bytes, bytes + text.second);
    fingerprint = cert.GetFingerprint();
    return !fingerprint.empty();
}

bool GenerateBootstrapSecrets(NamedSecrets& out, wxString* error)
{
    SecretBytes credentials;
    wxString fingerprint;
    // out is touched only after both parts exist, so a failure never leaves credentials without
    // their fingerprint.
    if (!MakeBootstrapCredentials(credentials, fingerprint, error)) return false;
    const wxScopedCharBuffer fp = fingerprint.utf8_str();
    out.emplace_back(SECRET_BOOTSTRAP_CREDENTIALS, std::move(credentials));
    out.emplace_back(SECRET_BOOTSTRAP_FINGERPRINT, SecretBytes(fp.data(), fp.data() + fp.length()));
    return true;
}

bool WriteBootstrapCredentials(const wxString& path)
{
    SecretBytes text;
    if (!BootstrapCredentialsText(text)) {
        VYK_LOG(wxLOG_Error, "No bootstrap credentials were provisioned");
        return false;
    }
    const wxString expected = GetBootstrapFingerprint();
    // The empty test is needed: an unreadable certificate gives an empty fingerprint, which would
    // otherwise equal a missing expected one.
    if (expected.empty() || CertificateFingerprint(text).CmpNoCase(expected) != 0) {
        VYK_LOG(wxLOG_Error, "The provisioned bootstrap fingerprint does not match the provisioned certificate");
        return false;
    }
    return WriteSecretFile(path, text.data(), text.size());
}

} // namespace VykCore

extern "C" void MV_Fingerprint_Debug(const char* format, ...)
{
    // Checked before formatting, so an inactive trace costs almost nothing.
    if (!format || !wxLog::IsEnabled() || !VykCore::LogTraceIsEnabled(L"FPrint")) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters and still logged. A negative result means formatting
    // failed and the buffer cannot be used.
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return;
    VykCore::LogTrace(wxString("FPrint"), __FILE__, __LINE__, __func__, wxString::FromUTF8(buffer));
}
