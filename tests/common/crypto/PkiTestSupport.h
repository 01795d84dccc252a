#pragma once
// Keys, certificates, trusted-CA pattern files and secrets for the PKCS#7, pattern and package
// tests (and their benchmark and fuzz targets), made with OpenSSL's own calls; the openssl
// command is run over the files they leave.
#include "common/crypto/ProvisionedSecrets.h"
#include "http/openssl/OpenSSLSupport.h"
#include "../../TestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace VykTest {

// The content key of the test pattern files: 32 bytes 0x00..0x1f.
inline std::string PatternTestKey()
{
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
    return key;
}

inline const char* TestSignerName() { return "Vyk Test Maker Inc"; }

// A secrets file with the container pass phrase of the other crypto tests, the pattern content
// key and the expected signer name; loads it (replacing what was held).
inline bool ProvisionPkiSecrets(const std::string& folder, const std::string& signer = TestSignerName(),
                                bool withKey = true)
{
    auto b64 = [](const std::string& s) {
        std::string out((s.size() + 2) / 3 * 4 + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
        out.resize(n);
        return out;
    };
    std::string text = "container.passphrase=dnlrLXRlc3QtcGFzcy1waHJhc2UtMDEyMzQ1Njc4OSE=\n";
    if (withKey) text += "trustca.contentkey=" + b64(PatternTestKey()) + "\n";
    if (!signer.empty()) text += "package.signername=" + b64(signer) + "\n";
    const std::string path = folder + "/secrets";
    return WriteFile(path, text) && VykCore::ProvisionedSecrets::Load(path);
}

// An EC P-256 key (fast), or RSA 2048 (for envelope recipients).
inline EVP_PKEY* MakeKey(bool rsa = false)
{
    return rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// subject: "/O=.../CN=..." pairs. Self-signed when issuer is null. Validity from now plus
// the offsets, in days.
inline X509* MakeCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                      long serial, long fromDays = -1, long toDays = 365)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
    X509_NAME* name = X509_NAME_new();
    size_t pos = 0;
    while (pos < subject.size()) {
        const size_t next = subject.find('/', pos + 1);
        const std::string pair = subject.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const size_t eq = pair.find('=');
        X509_NAME_add_entry_by_txt(name, pair.substr(0, eq).c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(pair.c_str() + eq + 1), -1, -1, 0);
        pos = next == std::string::npos ? subject.size() : next;
    }
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext) X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add(NID_subject_key_identifier, "hash");
    if (issuer) add(NID_authority_key_identifier, "keyid");
    X509_sign(cert, issuer ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::string CertPem(X509* cert)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    const auto text = VykCore::MemoryBytes(b);
    std::string out(text.first ? text.first : "", text.second);
    BIO_free(b);
    return out;
}

inline std::string KeyPem(EVP_PKEY* key)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    const auto text = VykCore::MemoryBytes(b);
    std::string out(text.first ? text.first : "", text.second);
    BIO_free(b);
    return out;
}

inline std::string CertDer(X509* cert)
{
    unsigned char* p = nullptr;
    const int n = i2d_X509(cert, &p);
    std::string out(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(p);
    return out;
}

inline void PutLe32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Plaintext pieces of a pattern.
inline std::string PatternSection(uint32_t magic, uint32_t items, const std::string& body)
{
    std::string s;
    PutLe32(s, magic);
    PutLe32(s, 0);
    PutLe32(s, items);
    PutLe32(s, 0);
    return s + body;
}
inline std::string PatternItem(uint32_t magic, uint32_t entries, uint32_t bodySize, const std::string& body)
{
    std::string s;
    PutLe32(s, magic);
    PutLe32(s, entries);
    PutLe32(s, bodySize);
    return s + body;
}
inline std::string PatternCaItem(const std::vector<std::string>& ders)
{
    std::string body;
    for (const std::string& d : ders) {
        PutLe32(body, static_cast<uint32_t>(d.size()));
        body += d;
    }
    return PatternItem(0x00004143, static_cast<uint32_t>(ders.size()), 0, body);
}
inline std::string PatternWordItem(uint32_t magic, uint32_t word)
{
    std::string body;
    PutLe32(body, word);
    return PatternItem(magic, 0, 4, body);
}
// The usual plaintext: one "CA" section with one item of the certificates, one "PTN" section.
inline std::string PatternPlaintext(const std::vector<std::string>& ders, uint32_t patternVersion = 0x10100064,
                                    uint32_t compilerVersion = 0x00200003)
{
    return PatternSection(0x00004143, 1, PatternCaItem(ders)) +
           PatternSection(0x004E5450, 2,
                          PatternWordItem(0x564E5450, patternVersion) + PatternWordItem(0x52504D43, compilerVersion));
}

inline std::string EncryptPattern(const std::string& plain, const std::string& key = PatternTestKey())
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// A whole pattern file: header (content right after it), encrypted content.
inline std::string PatternFile(uint32_t versionWord, const std::string& plain, const std::string& key = PatternTestKey())
{
    const std::string content = EncryptPattern(plain, key);
    std::string file;
    PutLe32(file, 20);
    PutLe32(file, static_cast<uint32_t>(content.size()));
    PutLe32(file, 0x12345678);
    PutLe32(file, 0x9abcdef0);
    PutLe32(file, versionWord);
    return file + content;
}

// Runs a shell command; its standard output (standard error dropped).
inline std::string Shell(const std::string& cmd, int* status = nullptr)
{
    return CommandOutput(cmd + " 2>/dev/null", status);
}

} // namespace VykTest
