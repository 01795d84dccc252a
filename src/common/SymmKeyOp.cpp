/*
 * Encrypts or decrypts one whole memory buffer with AES-256-CBC, under a key and IV derived from a
 * provisioned pass phrase and a salt. Data flows from a Source through the OpenSSL cipher into a
 * Sink, and reaches the caller's stream in a single write after the final cipher block has been
 * accepted. The message is eight magic bytes, the salt, then the ciphertext. The optional zlib
 * layer lies outside all of that: encryption compresses the finished message, so decryption must
 * inflate before it can look for the header.
 */
#include "common/SymmKeyOp.h"
#include "common/ProvisionedSecrets.h"
#include "common/ZlibBio.h"
#include "http/OpenSSLSupport.h"
#include "logging/Log.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>
#include <cstring>

namespace VykCore {

namespace {

constexpr size_t kChunk = 8192;
// The exact length required, not a maximum: Run refuses a pass phrase of another size.
constexpr size_t kPassPhraseSize = 32;
// Eight bytes without a terminator, so sizeof gives the header length and the array cannot be used
// as a C string.
const char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};

#define SYMM_ERROR(...) \
    ::VykCore::LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::Crypt_SymmKeyOp", wxString::Format(__VA_ARGS__))

// The bytes read: straight from the caller's buffer, or inflated through the zlib filter
// on top of a memory BIO over it.
class Source {
public:
    ~Source() { BIO_free_all(m_chain); }

    // Keeps pointers into the caller's buffer instead of a copy, so data must stay alive and
    // unchanged while it is read. The length must fit an int, which Run checks first.
    bool Open(const void* data, size_t length, bool inflate)
    {
        m_data = static_cast<const unsigned char*>(data);
        m_left = length;
        if (!inflate) return true;
        // BIO_new_mem_buf refuses a null buffer, so empty input gets a non-null pointer with
        // length 0.
        BIO* memory = BIO_new_mem_buf(data ? data : "", static_cast<int>(length));
        BIO* inflater = memory ? BIO_new_vyk_zlib() : nullptr;
        if (!inflater) {
            BIO_free(memory);
            return false;
        }
        // From here m_chain owns both BIOs, so the destructor frees them even if the resize below
        // throws.
        m_chain = BIO_push(inflater, memory);
        m_chunk.resize(kChunk);
        return true;
    }
    // Up to max bytes at *at: their count, 0 at the end, -1 when the input is damaged.
    int Next(int max, const unsigned char** at)
    {
        if (!m_chain) {
            // Hands out a pointer into the caller's buffer without copying. With 10000 bytes left
            // and max 8192, the calls return 8192, 1808 and then 0.
            const int n = m_left < static_cast<size_t>(max) ? static_cast<int>(m_left) : max;
            *at = m_data;
            m_data += n;
            m_left -= static_cast<size_t>(n);
            return n;
        }
        // Inflated bytes pass through m_chunk, so a request is cut to its size and the returned
        // pointer holds good only until the next call.
        if (max > static_cast<int>(m_chunk.size())) max = static_cast<int>(m_chunk.size());
        *at = m_chunk.data();
        const int n = BIO_read(m_chain, m_chunk.data(), max);
        // BIO_read has negative results other than -1; they are folded into one value.
        return n < 0 ? -1 : n;
    }
    // Loops because the inflater may deliver less than asked, for example 5 and then 3 of 8 bytes.
    // An early end counts as failure.
    bool ReadExactly(unsigned char* to, int length)
    {
        while (length > 0) {
            const unsigned char* at = nullptr;
            const int n = Next(length, &at);
            if (n <= 0) return false;
            std::memcpy(to, at, static_cast<size_t>(n));
            to += n;
            length -= n;
        }
        return true;
    }

private:
    const unsigned char* m_data = nullptr;
    size_t m_left = 0;
    // Head of the inflating chain; null means direct reading, and Next picks its path by it.
    BIO* m_chain = nullptr;
    SecretBytes m_chunk;
};

// The bytes written: into one buffer sized for the result, or compressed through the zlib
// filter into a memory BIO. Both are wiped when released.
class Sink {
public:
    ~Sink() { BIO_free_all(m_chain); }

    bool Open(size_t expected, bool deflate)
    {
        if (!deflate) {
            m_bytes.resize(expected);
            return true;
        }
        BIO* memory = BIO_new(BIO_s_mem());
        BIO* deflater = memory ? BIO_new_vyk_zlib() : nullptr;
        if (!deflater) {
            BIO_free(memory);
            return false;
        }
        m_memory = memory;
        m_chain = BIO_push(deflater, memory);
        return true;
    }
    // Room for n bytes, taken with Commit.
    unsigned char* Room(size_t n)
    {
        // While deflating, m_bytes is only a staging area, reused from its start because Commit
        // passes its content on.
        if (m_chain) {
            if (m_bytes.size() < n) m_bytes.resize(n);
            return m_bytes.data();
        }
        // Grows to double the size or to the need, whichever is larger: 100 used of 120 and n of
        // 50 gives 240. Growing may move the buffer, so earlier pointers from Room become invalid.
        if (m_used + n > m_bytes.size()) m_bytes.resize(std::max(m_bytes.size() * 2, m_used + n));
        return m_bytes.data() + m_used;
    }
    bool Commit(size_t n)
    {
        if (!m_chain) {
            m_used += n;
            return true;
        }
        // A cipher update may produce nothing, so zero bytes succeed without touching the filter.
        // A partial write is a failure.
        return n == 0 || BIO_write(m_chain, m_bytes.data(), static_cast<int>(n)) == static_cast<int>(n);
    }
    bool Write(const void* data, size_t n)
    {
        std::memcpy(Room(n), data, n);
        return Commit(n);
    }
    // Ends the compressed stream.
    bool Finish() { return !m_chain || BIO_flush(m_chain) > 0; }
    // The collected result.
    const unsigned char* Data(size_t* length) const
    {
        if (!m_chain) {
            *length = m_used;
            return m_bytes.data();
        }
        // The memory BIO keeps ownership of these bytes. Finish must have run, or the end of the
        // compressed stream may still sit in the filter.
        char* data = nullptr;
        const long n = BIO_get_mem_data(m_memory, &data);
        *length = n > 0 ? static_cast<size_t>(n) : 0;
        return reinterpret_cast<const unsigned char*>(data);
    }

private:
    // Its size is the capacity, not the length of the result; m_used holds that when not
    // deflating.
    SecretBytes m_bytes;
    size_t m_used = 0;
    BIO* m_chain = nullptr;
    // Borrowed from m_chain, which frees it; kept to reach the collected bytes behind the filter.
    BIO* m_memory = nullptr;
};

// Frees the context on each way out of Run. The allocation can fail, so ctx must be tested before
// use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A 32-byte key followed directly by a 16-byte IV, contiguous so that PBKDF2 can fill both in one
// call. Wiped on each return once created.
struct KeyMaterial {
    unsigned char keyIv[48];
    ~KeyMaterial() { OPENSSL_cleanse(keyIv, sizeof keyIv); }
};

bool Run(const void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib, int format)
{
    OpenSSLReportAllocatorState();
    if (format == 0) SYMM_ERROR("Unexpected format.");
    // The header records neither the format nor the use of zlib, so decryption has to be called
    // with the same values as encryption.
    const bool legacy = format == 1;
    const int saltSize = legacy ? 8 : 16;
    const char* mdName = legacy ? "md5" : "sha512";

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
    SecretBytes passPhrase;
    if (!ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passPhrase) || passPhrase.size() != kPassPhraseSize) {
        SYMM_ERROR("The container pass phrase is not provisioned.");
        return false;
    }
    // Null data is accepted only with length 0. The 1024 bytes of headroom keep the length plus
    // header and padding within an int, the type the OpenSSL calls take.
    if ((!data && length) || length > static_cast<uint64_t>(INT_MAX) - 1024) {
        SYMM_ERROR("Input of %llu bytes cannot be processed", static_cast<unsigned long long>(length));
        return false;
    }

    Source source;
    Sink sink;
    // An upper bound, so the uncompressed Sink need not grow. Encrypting 100 bytes with a 16-byte
    // salt gives 8 + 16 + 112 = 136 bytes, within 124 plus two maximum blocks.
    const size_t expected = encrypt ? static_cast<size_t>(length) + 8 + saltSize + 2 * EVP_MAX_BLOCK_LENGTH
                                    : static_cast<size_t>(length) + EVP_MAX_BLOCK_LENGTH;
    // Caught here so that running out of memory leaves an error record; the outer handler returns
    // false silently.
    try {
        if (!source.Open(data, static_cast<size_t>(length), zlib && !encrypt) ||
            !sink.Open(zlib ? 0 : expected, zlib && encrypt))
            return false;
    } catch (const std::bad_alloc&) {
        SYMM_ERROR("Error allocating buffers for encryption operation");
        return false;
    }

    if (encrypt) {
        // A new salt for each message makes equal inputs encrypt differently. It is stored in
        // clear because decryption needs it to derive the key.
        if (RAND_bytes(salt, saltSize) != 1) return false;
        if (!sink.Write(kMagic, sizeof kMagic) || !sink.Write(salt, saltSize)) {
            SYMM_ERROR("Error writing encrypted output to file");
            return false;
        }
    } else {
        // The header must be read before the key is derived, and reading it leaves the source at
        // the first ciphertext byte.
        unsigned char magic[sizeof kMagic];
        if (!source.ReadExactly(magic, sizeof magic) || !source.ReadExactly(salt, saltSize)) {
            SYMM_ERROR("Error reading salt from encrypted input file");
            return false;
        }
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
            SYMM_ERROR("Error reading salt from encrypted input file - invalid magic number");
            return false;
        }
    }

    KeyMaterial keys;
    unsigned char* key = keys.keyIv;
    unsigned char* iv = keys.keyIv + 32;
    // The two functions report success differently: EVP_BytesToKey returns the key length, 32 for
    // this cipher, and PKCS5_PBKDF2_HMAC returns 1. Changing a digest, a count or the salt size
    // makes existing data undecryptable.
    const bool derived =
        legacy ? EVP_BytesToKey(cipher, md, salt, passPhrase.data(), kPassPhraseSize, 1, key, iv) == 32
               : PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passPhrase.data()), kPassPhraseSize, salt, saltSize,
                                   1000, md, sizeof keys.keyIv, keys.keyIv) == 1;
    CipherCtx cipherCtx;
    if (!derived || !cipherCtx.ctx ||
        EVP_CipherInit_ex(cipherCtx.ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        SYMM_ERROR("Error setting cipher %s", EVP_CIPHER_get0_name(cipher));
        return false;
    }

    while (true) {
        const unsigned char* chunk = nullptr;
        const int n = source.Next(kChunk, &chunk);
        if (n < 0) {
            // Damaged or truncated compressed input: never taken as the end.
            SYMM_ERROR("En(de)crypt I/O error");
            return false;
        }
        if (n == 0) break;
        int produced = 0;
        // An update can also release bytes held back from earlier rounds, so the output may exceed
        // n by part of a block.
        unsigned char* room = sink.Room(static_cast<size_t>(n) + EVP_MAX_BLOCK_LENGTH);
        if (EVP_CipherUpdate(cipherCtx.ctx, room, &produced, chunk, n) != 1 ||
            !sink.Commit(static_cast<size_t>(produced))) {
            SYMM_ERROR("Error writing output file");
            return false;
        }
    }
    // Encryption emits the padding here, so 32 input bytes become 48. Decryption fails here when
    // the ciphertext is not a multiple of 16 bytes or the padding is wrong. Finish must come after
    // the last Commit.
    int produced = 0;
    unsigned char* room = sink.Room(EVP_MAX_BLOCK_LENGTH);
    if (EVP_CipherFinal_ex(cipherCtx.ctx, room, &produced) != 1 || !sink.Commit(static_cast<size_t>(produced)) ||
        !sink.Finish()) {
        SYMM_ERROR("En(de)crypt I/O error");
        return false;
    }

    size_t resultLength = 0;
    const unsigned char* result = sink.Data(&resultLength);
    // An empty result counts as failure without an error record, for instance when the ciphertext
    // decrypts to zero bytes.
    if (resultLength == 0 || !result) return false;
    out.Write(result, resultLength);
    if (out.LastWrite() != resultLength) {
        SYMM_ERROR("Error writing output file");
        return false;
    }
    return true;
}

#undef SYMM_ERROR

} // namespace

// Turns exceptions, such as a failed allocation while a buffer grows, into false.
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
    // The input is wiped only after success, so after a failure the caller still has it and can
    // try again.
    if (!Crypt_SymmKeyOp(data, length, out, encrypt, zlib, format)) return false;
    if (data && length) OPENSSL_cleanse(data, static_cast<size_t>(length));
    return true;
}

} // namespace VykCore
