#include "common/SymmKeyOp.h"
#include "common/ProvisionedSecrets.h"
#include "common/ZlibBio.h"
#include "http/OpenSSLSupport.h"
#include "logging/Log.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace VykCore {

namespace {

constexpr size_t kChunk = 8192;
constexpr size_t kPassPhraseSize = 32;
const char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};

#define SYMM_ERROR(...) \
    ::VykCore::LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::Crypt_SymmKeyOp", wxString::Format(__VA_ARGS__))

// Everything one call owns; released on every path.
struct Work {
    BIO* source = nullptr; // chain read from
    BIO* sink = nullptr;   // memory BIO that collects the result
    BIO* output = nullptr; // chain written to (the sink, or a filter in front of it)
    EVP_CIPHER_CTX* cipher = nullptr;
    SecretBytes passPhrase;
    SecretBytes buffer;  // kChunk input + kChunk + block of output
    unsigned char keyIv[48] = {};

    ~Work()
    {
        EVP_CIPHER_CTX_free(cipher);
        BIO_free_all(source);
        BIO_free_all(output);
        OPENSSL_cleanse(keyIv, sizeof keyIv);
    }
};

// Reads exactly length bytes from the chain.
bool ReadFully(BIO* chain, unsigned char* to, int length)
{
    int done = 0;
    while (done < length) {
        const int n = BIO_read(chain, to + done, length - done);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// A memory sink with room for the expected result, so that it does not grow in steps.
BIO* NewSink(size_t expected)
{
    BIO* sink = BIO_new(BIO_s_mem());
    if (!sink || expected == 0) return sink;
    BUF_MEM* mem = BUF_MEM_new();
    if (mem && BUF_MEM_grow(mem, expected) != 0) {
        mem->length = 0;
        BIO_set_mem_buf(sink, mem, BIO_CLOSE);
    } else {
        BUF_MEM_free(mem);
    }
    return sink;
}

bool Run(const void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib, int format)
{
    OpenSSLReportAllocatorState();
    if (format == 0) SYMM_ERROR("Unexpected format.");
    const bool legacy = format == 1;
    const int saltSize = legacy ? 8 : 16;
    const char* mdName = legacy ? "md5" : "sha512";

    Work work;
    try {
        work.buffer.resize(kChunk * 2 + EVP_MAX_BLOCK_LENGTH);
    } catch (...) {
        SYMM_ERROR("Error allocating buffers for encryption operation");
        return false;
    }
    unsigned char salt[16];
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    if (!cipher) {
        SYMM_ERROR("Unable to locate a suitable encryption cipher: %s", "aes-256-cbc");
        return false;
    }
    const EVP_MD* md = EVP_get_digestbyname(mdName);
    if (!md) {
        SYMM_ERROR("Unable to locate a suitable encryption MD: %s", mdName);
        return false;
    }
    if (!ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, work.passPhrase) ||
        work.passPhrase.size() != kPassPhraseSize) {
        SYMM_ERROR("The container pass phrase is not provisioned.");
        return false;
    }
    if ((!data && length) || length > static_cast<uint64_t>(INT_MAX) - 1024) {
        SYMM_ERROR("Input of %llu bytes cannot be processed", static_cast<unsigned long long>(length));
        return false;
    }

    // Input chain: memory source, inflated first when unwrapping a compressed container.
    work.source = BIO_new_mem_buf(data ? data : "", static_cast<int>(length));
    if (!work.source) return false;
    if (zlib && !encrypt) {
        BIO* inflater = BIO_new_vyk_zlib();
        if (!inflater) return false;
        work.source = BIO_push(inflater, work.source);
    }
    // Output chain: memory sink, compressed last when wrapping with zlib.
    const size_t expected = zlib ? 0 : encrypt ? static_cast<size_t>(length) + 8 + saltSize + 16 : length;
    work.sink = NewSink(expected);
    if (!work.sink) return false;
    work.output = work.sink;
    if (zlib && encrypt) {
        BIO* deflater = BIO_new_vyk_zlib();
        if (!deflater) return false;
        work.output = BIO_push(deflater, work.sink);
    }

    if (encrypt) {
        if (RAND_bytes(salt, saltSize) != 1) return false;
        if (BIO_write(work.output, kMagic, sizeof kMagic) != static_cast<int>(sizeof kMagic) ||
            BIO_write(work.output, salt, saltSize) != saltSize) {
            SYMM_ERROR("Error writing encrypted output to file");
            return false;
        }
    } else {
        unsigned char magic[sizeof kMagic];
        if (!ReadFully(work.source, magic, sizeof magic) || !ReadFully(work.source, salt, saltSize)) {
            SYMM_ERROR("Error reading salt from encrypted input file");
            return false;
        }
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
            SYMM_ERROR("Error reading salt from encrypted input file - invalid magic number");
            return false;
        }
    }

    unsigned char* key = work.keyIv;
    unsigned char* iv = work.keyIv + 32;
    const bool derived =
        legacy ? EVP_BytesToKey(cipher, md, salt, work.passPhrase.data(), kPassPhraseSize, 1, key, iv) == 32
               : PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(work.passPhrase.data()), kPassPhraseSize, salt,
                                   saltSize, 1000, md, sizeof work.keyIv, work.keyIv) == 1;
    work.cipher = EVP_CIPHER_CTX_new();
    if (!derived || !work.cipher || EVP_CipherInit_ex(work.cipher, cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        SYMM_ERROR("Error setting cipher %s", EVP_CIPHER_get0_name(cipher));
        return false;
    }

    unsigned char* chunk = work.buffer.data();
    unsigned char* produced = chunk + kChunk;
    while (true) {
        const int n = BIO_read(work.source, chunk, kChunk);
        if (n < 0) {
            // Damaged or truncated compressed input: never taken as the end.
            SYMM_ERROR("En(de)crypt I/O error");
            return false;
        }
        if (n == 0) break;
        int outLength = 0;
        if (EVP_CipherUpdate(work.cipher, produced, &outLength, chunk, n) != 1 ||
            (outLength > 0 && BIO_write(work.output, produced, outLength) != outLength)) {
            SYMM_ERROR("Error writing output file");
            return false;
        }
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(work.cipher, produced, &finalLength) != 1 ||
        (finalLength > 0 && BIO_write(work.output, produced, finalLength) != finalLength) ||
        BIO_flush(work.output) <= 0) {
        SYMM_ERROR("En(de)crypt I/O error");
        return false;
    }
    OPENSSL_cleanse(chunk, work.buffer.size());

    char* result = nullptr;
    const long resultLength = BIO_get_mem_data(work.sink, &result);
    if (resultLength <= 0 || !result) return false;
    out.Write(result, static_cast<size_t>(resultLength));
    if (out.LastWrite() != static_cast<size_t>(resultLength)) {
        SYMM_ERROR("Error writing output file");
        return false;
    }
    return true;
}

#undef SYMM_ERROR

} // namespace

bool Crypt_SymmKeyOp(const void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib, int format)
{
    try {
        return Run(data, length, out, encrypt, zlib, format);
    } catch (...) {
        return false;
    }
}

bool Crypt_SymmKeyOp_and_Cleanse(void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib,
                                 int format)
{
    if (!Crypt_SymmKeyOp(data, length, out, encrypt, zlib, format)) return false;
    if (data && length) OPENSSL_cleanse(data, static_cast<size_t>(length));
    return true;
}

} // namespace VykCore
