/*
 * Checks signed packages laid out like a signed JAR, in two steps that callers run separately.
 * VerifyManifest proves the signature block over the signature file and then looks for the
 * manifest's digest in that file. VerifyManifestEntry compares one file's digest with its manifest
 * entry; it does not check the manifest itself, so its answer means something only after
 * VerifyManifest has passed for the same manifest. Failures go through Fail or FailWithOpenSSL,
 * which set the code and message and log them. On success code and message are left as they were.
 */
#include "common/crypto/PackageVerification.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/TrustCAPatternLight.h"
#include "http/openssl/X509Name.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Utf8Codec.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

namespace VykCore {

// The key under which VerifySignatureCN asks ProvisionedSecrets for the expected signer name.
const char* const SECRET_PACKAGE_SIGNER_NAME = "package.signername";

// A failure message begins with one of these texts, followed by paths, signer subjects or OpenSSL
// error lines where there are any.
const char* const PKGV_ERR_PROCESS_SIGNATURE_BLOCK = "PKGV_ERR_PROCESS_SIGNATURE_BLOCK";
const char* const PKGV_ERR_SIGNATURE_CN = "PKGV_ERR_SIGNATURE_CN";
const char* const PKGV_ERR_READ_SIGNATURE_BLOCK = "PKGV_ERR_READ_SIGNATURE_BLOCK";
const char* const PKGV_ERR_JAR_VERIFICATION = "PKGV_ERR_JAR_VERIFICATION";
const char* const PKGV_ERR_TRUSTCA_LOAD = "PKGV_ERR_TRUSTCA_LOAD";
const char* const PKGV_ERR_MANIFEST_ENTRY = "PKGV_ERR_MANIFEST_ENTRY";
const char* const PKGV_ERR_MANIFEST_SIGNATURE = "PKGV_ERR_MANIFEST_SIGNATURE";
const char* const PKGV_ERR_UNEXPECTED_EXCEPTION = "PKGV_ERR_UNEXPECTED_EXCEPTION";
const char* const PKGV_ERR_FILE_NOT_EXIST = "PKGV_ERR_FILE_NOT_EXIST";
const char* const PKGV_ERR_OPENSSL_ALLOCATE = "PKGV_ERR_OPENSSL_ALLOCATE";

namespace {

// 16 MiB for the block and 64 MiB for a CRL. Both fit a 32-bit long, which the casts to long at
// the d2i calls rely on.
constexpr size_t kMaxSignatureBlock = size_t(16) << 20;
constexpr size_t kMaxCrl = size_t(64) << 20;
constexpr size_t kReadPiece = 64 * 1024;
// Until this time a CRL whose next update has passed still counts as current
// (2030-01-01 00:00:00 UTC).
constexpr int64_t kCrlGraceEnd = 1893456000;

// These deleters let unique_ptr free the OpenSSL objects on each of the many early returns below.
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};

void LogError(const char* func, const std::string& message)
{
    LogString(wxLOG_Error, __FILE__, __LINE__, func, wxString::FromUTF8(message.data(), message.size()));
}

// code may be null when the caller wants only the message. The message is replaced, not extended.
void Fail(int* code, std::string& message, int value, const std::string& text, const char* func)
{
    if (code) *code = value;
    message = text;
    LogError(func, message);
}

// Logs the queued OpenSSL errors and appends their texts to the message, oldest first; the
// queue is empty afterwards.
void printOpenSSLErrorMsg(std::string& message)
{
    // Peeking leaves the error in the queue, so the loop below still gets it.
    VYK_LOG(wxLOG_Error, "printOpenSSLErrorMsg err: %ld", static_cast<long>(ERR_peek_error()));
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[4096];
        ERR_error_string_n(e, text, sizeof text);
        VYK_LOG(wxLOG_Error, "OpenSSL Error: %s", text);
        message += "\n";
        message += text;
    }
}

// Failure of -1, -3, -4 and -10: the record first, then the OpenSSL texts.
void FailWithOpenSSL(int* code, std::string& message, int value, const char* name, const char* func,
                     const char* format = "%s")
{
    // format shapes only the log record. The message handed back starts with the bare name, and
    // the queue's texts are added after the record is written.
    if (code) *code = value;
    message = name;
    LogString(wxLOG_Error, __FILE__, __LINE__, func, wxString::Format(format, message));
    printOpenSSLErrorMsg(message);
}

// An empty path counts as missing. The kind of file is not tested here.
bool FileExists(const std::string& path)
{
    VykPlatform::FileStatus status;
    return !path.empty() && VykPlatform::GetFileStatus(path, VykPlatform::Links::Follow, status);
}

bool ReadWhole(const std::string& path, std::string& out, size_t most)
{
    return VykPlatform::ReadWholeFile(path.c_str(), out, most, VykPlatform::Links::Follow);
}

std::string Base64(const unsigned char* data, size_t size)
{
    // Four characters for each three bytes begun, and one more for the zero that EVP_EncodeBlock
    // appends. A 32-byte digest needs 44 + 1, and the resize then cuts it to 44.
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string DigestBase64(const EVP_MD* md, const std::string& data)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // An empty string means that the digest failed; callers must test for it before searching with
    // it.
    if (EVP_Digest(data.data(), data.size(), value, &n, md, nullptr) != 1) return std::string();
    return Base64(value, n);
}

// The digest of a file, read in pieces; false on a read error (logged) or when it cannot be
// opened.
bool GetFileSHA(const std::string& path, const EVP_MD* md, std::string& base64)
{
    int error = 0;
    const int fd = VykPlatform::OpenRegularFile(path.c_str(), VykPlatform::Links::Follow, &error);
    if (fd < 0) {
        VYK_LOG(wxLOG_Warning, "%s BIO_read failed: %d", path, error);
        return false;
    }
    // If no context can be made, ok is false and the loop is skipped, but the file is still closed
    // below.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    std::vector<unsigned char> piece(kReadPiece);
    while (ok) {
        size_t got = 0;
        if (!VykPlatform::ReadAll(fd, piece.data(), piece.size(), &got, &error)) {
            VYK_LOG(wxLOG_Warning, "%s BIO_read failed: %d", path, error);
            ok = false;
            break;
        }
        if (got && EVP_DigestUpdate(ctx.get(), piece.data(), got) != 1) ok = false;
        // A piece that is not full is the end of the file. A size that is an exact multiple of 64
        // KiB takes one more read, which gets 0 bytes.
        if (got < piece.size()) break;
    }
    // Closed before the result is tested, so the failure return below does not leak the
    // descriptor.
    VykPlatform::CloseFile(fd);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), value, &n) != 1) return false;
    base64 = Base64(value, n);
    return true;
}

// The text with continuation lines joined (a line break followed by one space goes).
std::string JoinContinuations(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops three characters, two here and one by the loop's own step, so a value broken as
        // "abc", CR, LF, space, "def" becomes "abcdef". The next case does the same for a bare
        // line feed.
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && text[i + 2] == ' ') {
            i += 2;
            continue;
        }
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Decides by the verification's current error: expired certificates and a missing CRL for an
// issuer are tolerated, as is a CRL past its next update until the grace end; everything
// else stands as OpenSSL decided it.
int cert_verify_callback(int ok, X509_STORE_CTX* ctx)
{
    // OpenSSL calls this for each problem it finds and for each certificate that passes. Returning
    // 1 lets the check go on; returning ok keeps OpenSSL's verdict, which is 0 for a problem.
    const int error = X509_STORE_CTX_get_error(ctx);
    switch (error) {
    // At most one CRL is loaded, normally that of a single issuer, so a signer from another issuer
    // would otherwise fail here.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_UNABLE_TO_GET_CRL: CRL mismatched, skpping this warning");
        return 1;
    // A package therefore stays acceptable after its signer's certificate has run out.
    case X509_V_ERR_CERT_HAS_EXPIRED:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_CERT_HAS_EXPIRED: certificate has expired, skpping this warning");
        return 1;
    case X509_V_ERR_CRL_HAS_EXPIRED:
        // The clock is in milliseconds and the grace end in seconds. After that moment ok, which
        // is 0 for this error, makes the check fail.
        if (VykPlatform::WallClockMillis() / 1000 < kCrlGraceEnd) {
            VYK_LOG(wxLOG_Warning, "X509_V_ERR_CRL_HAS_EXPIRED: CRL used until 20300101000000Z, skpping this warning");
            return 1;
        }
        VYK_LOG(wxLOG_Warning, "cert_verify_callback error: %d", error);
        return ok;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT");
        return ok;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_CERT_NOT_YET_VALID");
        return ok;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT");
        return ok;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN");
        return ok;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY");
        return ok;
    // A revoked certificate is not tolerated: the line is logged and ok stays 0.
    case X509_V_ERR_CERT_REVOKED:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_CERT_REVOKED");
        return ok;
    case X509_V_ERR_CERT_UNTRUSTED:
        VYK_LOG(wxLOG_Warning, "X509_V_ERR_CERT_UNTRUSTED");
        return ok;
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
        return ok;
    default:
        // A certificate that passed arrives with ok set and X509_V_OK, and is not logged.
        if (!ok || error != X509_V_OK) VYK_LOG(wxLOG_Warning, "cert_verify_callback error: %d", error);
        return ok;
    }
}

// An unreadable subject comes back empty and cannot contain the expected name, so such a signer
// does not match.
std::string SubjectOf(X509* cert)
{
    // Text that is not UTF-8 (a surrogate of a BMP string) reads as no name, as with wxString.
    std::string name;
    if (!X509NameText(X509_get_subject_name(cert), name) || !VykPlatform::IsValidUtf8(name.data(), name.size()))
        name.clear();
    return name;
}

// The maker's name on the certificates that signed (not on any other certificate carried).
bool VerifySignatureCN(PKCS7* p7, STACK_OF(X509) * certs, int* code, std::string& message)
{
    std::string detail;
    bool named = false;
    SecretBytes expected;
    // An empty expected name is treated as not provisioned, because find would otherwise report it
    // in any subject.
    const bool provisioned = ProvisionedSecrets::Get(SECRET_PACKAGE_SIGNER_NAME, expected) && !expected.empty();
    const std::string name(expected.begin(), expected.end());
    if (!provisioned) VYK_LOG(wxLOG_Error, "The expected signer name is not provisioned");
    // Only the plain signed type yields signers. Another type gives count 0 and fails below, as
    // does a block whose signers cannot be found.
    STACK_OF(X509)* signers = PKCS7_type_is_signed(p7) ? PKCS7_get0_signers(p7, certs, 0) : nullptr;
    // The failure is reported without OpenSSL texts, so the errors left by the lookup are cleared.
    if (!signers) ERR_clear_error();
    const int count = signers ? sk_X509_num(signers) : 0;
    for (int i = 0; i < count; ++i) {
        const std::string subject = SubjectOf(sk_X509_value(signers, i));
        detail += "\n" + subject;
        // Every signer must be the maker.
        const bool match = provisioned && subject.find(name) != std::string::npos;
        // The first signer sets the result and the later ones can only lower it: match, no match,
        // match gives true, false, false.
        named = (i == 0 ? match : named && match);
    }
    // Frees the list alone; the certificates in it still belong to p7.
    sk_X509_free(signers);
    if (count > 0 && named) return true;
    Fail(code, message, PKGV_SIGNATURE_CN, std::string(PKGV_ERR_SIGNATURE_CN) + ":" + detail, "VerifySignatureCN");
    return false;
}

// Runs from cheap to costly: decode the block, find its certificates, check the signer's name,
// then verify the chain and the signature. The caller keeps ownership of store and crl, but store
// is changed here: it gets a purpose, a callback and perhaps the CRL.
bool VerifySignatureBlock(const std::string& block, const std::string& signatureFile, X509_STORE* store,
                          X509_CRL* crl, int caMode, int* code, std::string& message)
{
    const char* func = "VerifySignatureBlock";
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Errors left by earlier OpenSSL calls would otherwise turn up in this call's failure message.
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.data());
    // d2i_PKCS7 moves the pointer it is given, so p is a separate variable and block stays as it
    // is.
    std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(block.size())));
    if (!p7) {
        FailWithOpenSSL(code, message, PKGV_READ_SIGNATURE_BLOCK, PKGV_ERR_READ_SIGNATURE_BLOCK, func);
        return false;
    }
    STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(p7.get()) && p7->d.sign) {
        // certs is borrowed from p7 and must not be freed. It may be null when the block carries
        // no certificates.
        certs = p7->d.sign->cert;
    } else if (PKCS7_type_is_signedAndEnveloped(p7.get()) && p7->d.signed_and_enveloped) {
        certs = p7->d.signed_and_enveloped->cert;
    } else {
        FailWithOpenSSL(code, message, PKGV_PROCESS_SIGNATURE_BLOCK, PKGV_ERR_PROCESS_SIGNATURE_BLOCK, func);
        return false;
    }
    // In this mode the signer's name is not compared, and acceptance rests on the chain to the
    // certificates of the caller's trust file.
    if (caMode == PKGV_CA_MODE_FILE) {
        VYK_LOG(wxLOG_Info, "Skip CN validate.");
    } else if (!VerifySignatureCN(p7.get(), certs, code, message)) {
        return false;
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx) {
        FailWithOpenSSL(code, message, PKGV_OPENSSL_ALLOCATE, PKGV_ERR_OPENSSL_ALLOCATE, func,
                        "%s: failed to allocate X509_STORE_CTX");
        return false;
    }
    // PKCS7_verify would otherwise ask for certificates meant for S/MIME signing, which a
    // code-signing certificate need not be.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    if (crl) {
        // The store takes its own reference, so the caller still frees crl. The flag checks the
        // signer's certificate alone, not the CAs above it; without a CRL there is no revocation
        // check.
        X509_STORE_add_crl(store, crl);
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    X509_STORE_set_verify_cb(store, cert_verify_callback);
    std::unique_ptr<BIO, BioFree> content(
        BIO_new_mem_buf(signatureFile.empty() ? "" : signatureFile.data(), static_cast<int>(signatureFile.size())));
    // The signature file is handed in as the signed content. If the BIO could not be made, the
    // result is 0 and counts as a failed verification.
    const int verified =
        content ? PKCS7_verify(p7.get(), certs, store, content.get(), nullptr, PKCS7_DETACHED | PKCS7_BINARY) : 0;
    X509_STORE_CTX_free(ctx);
    if (verified != 1) {
        FailWithOpenSSL(code, message, PKGV_JAR_VERIFICATION, PKGV_ERR_JAR_VERIFICATION, func);
        return false;
    }
    VYK_LOG(wxLOG_Info, "VerifySignatureBlock Pass.");
    return true;
}

// The manifest's digest must be in the signed signature file: SHA-256, or SHA-1 for
// packages signed that way.
bool VerifyManifestSignature(const std::string& manifest, const std::string& signatureFile,
                             const std::string& manifestPath, const std::string& signatureFilePath, int* code,
                             std::string& message)
{
    // A long attribute may be wrapped, so the lines are joined first; otherwise a digest split
    // over two of them would not be found.
    const std::string text = JoinContinuations(signatureFile);
    const std::string sha256 = DigestBase64(EVP_sha256(), manifest);
    const std::string sha1 = DigestBase64(EVP_sha1(), manifest);
    // The test for empty matters because find reports an empty string at position 0, so a failed
    // digest would pass as found. The search covers the whole text, whatever attribute holds the
    // value.
    if (!sha256.empty() && text.find(sha256) != std::string::npos) {
        VYK_LOG(wxLOG_Info, "Using SHA2 algorithm");
    } else if (!sha1.empty() && text.find(sha1) != std::string::npos) {
        VYK_LOG(wxLOG_Info, "Using SHA1 algorithm");
    } else {
        VYK_LOG(wxLOG_Warning, "File hash (base64) not found: %s", sha256);
        Fail(code, message, PKGV_MANIFEST_SIGNATURE,
             std::string(PKGV_ERR_MANIFEST_SIGNATURE) + ":" + manifestPath + ":" + signatureFilePath,
             "VerifyManifestSignature");
        return false;
    }
    VYK_LOG(wxLOG_Info, "VerifyManifestSignature Pass.");
    return true;
}

// a need not end in a zero byte, so its length comes in n. Only ASCII letters are folded, which
// keeps the result independent of the locale.
bool EqualNoCase(const char* a, size_t n, const char* b)
{
    if (std::strlen(b) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

} // namespace

// Works in two passes: the first joins wrapped lines, the second collects the entries. Earlier
// contents of entries are dropped. A name that occurs twice yields two entries, which
// FindManifestEntry then treats as ambiguous.
void ParseManifest(const char* data, size_t size, std::vector<ManifestEntry>& entries)
{
    entries.clear();
    // Logical lines: physical lines with their continuations.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && data[end] != '\n') ++end;
        size_t stop = end;
        if (stop > pos && data[stop - 1] == '\r') --stop;
        // A leading space continues the line before, and the space itself is dropped: "Name: ab"
        // followed by " c.txt" becomes "Name: abc.txt". After an empty line, or at the very start,
        // there is nothing to continue and the line stands alone.
        if (stop > pos && data[pos] == ' ' && !lines.empty() && !lines.back().empty())
            lines.back().append(data + pos + 1, stop - pos - 1);
        else
            lines.emplace_back(data + pos, stop - pos);
        pos = end + 1;
    }
    // True from a Name line to the next empty line. Digest lines outside such a section, as in the
    // manifest's head, are ignored instead of landing on the previous entry.
    bool open = false;
    for (const std::string& line : lines) {
        if (line.empty()) {
            open = false;
            continue;
        }
        const size_t colon = line.find(": ");
        // Lines without a colon and a space are skipped and do not end the section.
        if (colon == std::string::npos) continue;
        const char* key = line.data();
        std::string value = line.substr(colon + 2);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (EqualNoCase(key, colon, "Name")) {
            entries.push_back(ManifestEntry{value, std::string(), std::string()});
            open = true;
        } else if (open && EqualNoCase(key, colon, "SHA-256-Digest")) {
            // If a section repeats the attribute, the last value wins.
            entries.back().sha256 = value;
        } else if (open && EqualNoCase(key, colon, "SHA1-Digest")) {
            entries.back().sha1 = value;
        }
    }
}

// Picks the longest entry name that ends the path at a separator. For "/opt/pkg/lib/a.so" the
// entry "lib/a.so" beats "a.so". The pointer leads into entries and is valid only while that
// vector is unchanged.
const ManifestEntry* FindManifestEntry(const std::vector<ManifestEntry>& entries, const std::string& path)
{
    const ManifestEntry* best = nullptr;
    bool ambiguous = false;
    for (const ManifestEntry& e : entries) {
        const std::string& n = e.name;
        if (n.empty() || n.size() > path.size()) continue;
        if (path.compare(path.size() - n.size(), n.size(), n) != 0) continue;
        // The match must begin at a path component: "b.txt" does not fit "/x/ab.txt", because an
        // 'a' stands before it. A name that starts with a separator brings its own boundary.
        if (n.size() < path.size() && !IsSeparator(path[path.size() - n.size() - 1]) && !IsSeparator(n[0])) continue;
        if (best && best->name.size() > n.size()) continue;
        // Two names of the same length that both end the path are the same name. Nothing tells
        // which one holds, so null is returned unless a longer name follows and clears the mark.
        if (best && best->name.size() == n.size()) {
            ambiguous = true;
            continue;
        }
        best = &e;
        ambiguous = false;
    }
    return ambiguous ? nullptr : best;
}

bool VerifyManifest(const std::string& signatureBlockPath, const std::string& signatureFilePath,
                    const std::string& manifestPath, const std::string& trustPath, int caMode,
                    const std::string& crlPath, int* code, std::string& message)
{
    const char* func = "VerifyManifest";
    // Tested before any reading, so that a missing file gets its own code and not that of a failed
    // signature.
    for (const std::string* path : {&signatureBlockPath, &signatureFilePath, &manifestPath}) {
        if (!FileExists(*path)) {
            Fail(code, message, PKGV_FILE_NOT_EXIST, std::string(PKGV_ERR_FILE_NOT_EXIST) + ":" + *path, func);
            return false;
        }
    }
    std::string block, signatureFile, manifest;
    if (!ReadWhole(signatureBlockPath, block, kMaxSignatureBlock)) {
        ERR_clear_error();
        // Reading the file queues no OpenSSL error, so one is raised by hand for FailWithOpenSSL
        // to append to the message.
        ERR_raise_data(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT, "the signature block cannot be read");
        FailWithOpenSSL(code, message, PKGV_READ_SIGNATURE_BLOCK, PKGV_ERR_READ_SIGNATURE_BLOCK, func);
        return false;
    }
    if (!ReadWhole(signatureFilePath, signatureFile, PKGV_MAX_TEXT_FILE)) {
        ERR_clear_error();
        ERR_raise_data(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT, "the signature file cannot be read");
        FailWithOpenSSL(code, message, PKGV_JAR_VERIFICATION, PKGV_ERR_JAR_VERIFICATION, func);
        return false;
    }
    if (!ReadWhole(manifestPath, manifest, PKGV_MAX_TEXT_FILE)) {
        VYK_LOG(wxLOG_Warning, "BIO_read manifest failed: %d", -1);
        Fail(code, message, PKGV_MANIFEST_SIGNATURE,
             std::string(PKGV_ERR_MANIFEST_SIGNATURE) + ":" + manifestPath + ":" + signatureFilePath, func);
        return false;
    }

    // A CRL that cannot be read or decoded is left out without a message.
    std::unique_ptr<X509_CRL, CrlFree> crl;
    // Without a path, or when loading fails, crl stays null and VerifySignatureBlock runs without
    // a revocation check.
    if (!crlPath.empty()) {
        std::string der;
        if (ReadWhole(crlPath, der, kMaxCrl)) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
        }
        // Drops what a failed decode left in the queue, so that it does not show up in a later
        // message.
        ERR_clear_error();
    }

    TrustCAPatternLight pattern;
    // store is only a borrowed pointer to the store in use, so pattern and fileStore are declared
    // outside the branches and live until the checks are done.
    std::unique_ptr<X509_STORE, StoreFree> fileStore;
    X509_STORE* store = nullptr;
    // The mode decides how trustPath is read: as a pattern for TrustCAPatternLight, or as a file
    // of certificates for OpenSSL.
    if (caMode != PKGV_CA_MODE_FILE) {
        if (pattern.LoadPattern(trustPath, "trustCA")) store = pattern.GetStore();
    } else {
        fileStore.reset(X509_STORE_new());
        if (fileStore) {
            // The return value is 1 on success, however many certificates the file holds.
            const int added = X509_STORE_load_locations(fileStore.get(), trustPath.c_str(), nullptr);
            VYK_LOG(wxLOG_Info, "Trust certificated added count: %d\n", added);
            if (added > 0) store = fileStore.get();
        }
    }
    if (!store) {
        ERR_clear_error();
        Fail(code, message, PKGV_TRUSTCA_LOAD, PKGV_ERR_TRUSTCA_LOAD, func);
        return false;
    }
    // The order matters: the digests in the signature file prove something about the manifest only
    // once that file's own signature has been verified.
    if (!VerifySignatureBlock(block, signatureFile, store, crl.get(), caMode, code, message)) return false;
    return VerifyManifestSignature(manifest, signatureFile, manifestPath, signatureFilePath, code, message);
}

bool VerifyManifestEntry(const std::string& manifestPath, const std::string& filePath, int* code,
                         std::string& message)
{
    const char* func = "VerifyManifestEntry";
    if (!FileExists(filePath)) {
        Fail(code, message, PKGV_FILE_NOT_EXIST, std::string(PKGV_ERR_FILE_NOT_EXIST) + ":" + filePath, func);
        return false;
    }
    // Built once because the three failures below share it.
    const std::string failure = std::string(PKGV_ERR_MANIFEST_ENTRY) + ":" + manifestPath + ":" + filePath;
    std::string manifest;
    if (!ReadWhole(manifestPath, manifest, PKGV_MAX_TEXT_FILE)) {
        Fail(code, message, PKGV_MANIFEST_ENTRY, failure, func);
        return false;
    }
    std::vector<ManifestEntry> entries;
    ParseManifest(manifest.data(), manifest.size(), entries);
    const ManifestEntry* entry = FindManifestEntry(entries, filePath);
    // An entry without a digest proves nothing about the file and fails like a missing entry.
    if (!entry || (entry->sha256.empty() && entry->sha1.empty())) {
        VYK_LOG(wxLOG_Warning, "No manifest entry names %s", filePath);
        Fail(code, message, PKGV_MANIFEST_ENTRY, failure, func);
        return false;
    }
    // SHA-256 is preferred. When the entry has one, a mismatch is final and the SHA-1 value is not
    // tried.
    const bool sha256 = !entry->sha256.empty();
    VYK_LOG(wxLOG_Info, sha256 ? "Using SHA2 algorithm" : "Using SHA1 algorithm");
    std::string digest;
    // The Base64 texts must be equal character for character. If the file cannot be read, digest
    // stays empty and the line below logs no hash.
    if (!GetFileSHA(filePath, sha256 ? EVP_sha256() : EVP_sha1(), digest) ||
        digest != (sha256 ? entry->sha256 : entry->sha1)) {
        if (!digest.empty()) VYK_LOG(wxLOG_Warning, "File hash (base64) not found: %s", digest);
        Fail(code, message, PKGV_MANIFEST_ENTRY, failure, func);
        return false;
    }
    VYK_LOG(wxLOG_Info, "Digest verify passed for file: %s", filePath);
    return true;
}

} // namespace VykCore
