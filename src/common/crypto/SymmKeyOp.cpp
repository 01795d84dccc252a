#include "common/crypto/SymmKeyOp.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/ZlibBio.h"
#include "http/openssl/OpenSSLSupport.h"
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

constexpr size_t kPassPhraseSize = 32;
const char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};

#define SYMM_ERROR(...) \
    ::VykCore::LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::Crypt_SymmKeyOp", wxString::Format(__VA_ARGS__))

// Plaintext and ciphertext pass through the cipher in pieces of this size.
constexpr size_t kChunk = 8192;
// The pieces are gathered into buffers of this size before they go to the output stream.
constexpr size_t kOutputBuffer = 128 * 1024;
constexpr size_t kBlock = 16;
// The inflated form of a compressed container (magic, salt and ciphertext) may not be
// larger than this; a larger one is refused rather than inflated into memory.
constexpr size_t kMaxInflated = size_t(64) << 20;

// The inflated bytes of a compressed container, read through the zlib filter on top of
// a memory BIO over the caller's buffer.
class Inflater {
public:
    ~Inflater() { BIO_free_all(m_chain); }

    bool Open(const void* data, size_t length)
    {
        BIO* memory = BIO_new_mem_buf(data ? data : "", static_cast<int>(length));
        BIO* inflater = memory ? BIO_new_vyk_zlib() : nullptr;
        if (!inflater) {
            BIO_free(memory);
            return false;
        }
        m_chain = BIO_push(inflater, memory);
        return true;
    }
    // Up to max bytes into to: their count, 0 at the end, -1 when the input is damaged.
    int Read(unsigned char* to, int max)
    {
        const int n = BIO_read(m_chain, to, max);
        return n < 0 ? -1 : n;
    }
    bool ReadExactly(unsigned char* to, int length)
    {
        while (length > 0) {
            const int n = Read(to, length);
            if (n <= 0) return false;
            to += n;
            length -= n;
        }
        return true;
    }

private:
    BIO* m_chain = nullptr;
};

// Output gathered in a fixed buffer and handed to the caller's stream whenever it is
// full. The buffer is wiped when released (it may hold plaintext).
class StreamWriter {
public:
    // total: the number of bytes that will be written, which sizes the buffer.
    StreamWriter(wxOutputStream& out, size_t total)
        : m_out(out), m_buffer(std::min(kOutputBuffer, total + kChunk + 2 * kBlock))
    {
    }

    // Room for up to kChunk + kBlock bytes, taken with Commit.
    unsigned char* Room()
    {
        if (m_used + kChunk + kBlock > m_buffer.size() && !Flush()) return nullptr;
        return m_buffer.data() + m_used;
    }
    void Commit(size_t n) { m_used += n; }
    bool Write(const unsigned char* data, size_t n)
    {
        while (n > 0) {
            unsigned char* room = Room();
            if (!room) return false;
            const size_t take = std::min(n, kChunk + kBlock);
            std::memcpy(room, data, take);
            Commit(take);
            data += take;
            n -= take;
        }
        return true;
    }
    bool Flush()
    {
        if (m_used == 0) return true;
        m_out.Write(m_buffer.data(), m_used);
        const bool ok = m_out.LastWrite() == m_used;
        m_used = 0;
        return ok;
    }

private:
    wxOutputStream& m_out;
    SecretBytes m_buffer;
    size_t m_used = 0;
};

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct KeyMaterial {
    unsigned char keyIv[48];
    ~KeyMaterial() { OPENSSL_cleanse(keyIv, sizeof keyIv); }
    unsigned char* Key() { return keyIv; }
    unsigned char* Iv() { return keyIv + 32; }
};

// What one call works with once its arguments are checked.
struct Operation {
    const EVP_CIPHER* cipher = nullptr;
    const EVP_MD* md = nullptr;
    bool legacy = false;
    int saltSize = 16;
    SecretBytes passPhrase;

    bool Derive(const unsigned char* salt, KeyMaterial& keys) const
    {
        return legacy ? EVP_BytesToKey(cipher, md, salt, passPhrase.data(), kPassPhraseSize, 1, keys.Key(),
                                       keys.Iv()) == 32
                      : PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passPhrase.data()), kPassPhraseSize, salt,
                                          saltSize, 1000, md, sizeof keys.keyIv, keys.keyIv) == 1;
    }
    bool Init(CipherCtx& c, KeyMaterial& keys, const unsigned char* iv, bool encrypt) const
    {
        return c.ctx && EVP_CipherInit_ex(c.ctx, cipher, nullptr, keys.Key(), iv, encrypt ? 1 : 0) == 1;
    }
};

// Encrypts the input through the cipher into the writer; Finish writes the padded
// final block.
bool EncryptInto(EVP_CIPHER_CTX* ctx, const unsigned char* data, size_t length, StreamWriter& writer)
{
    while (length > 0) {
        const size_t n = std::min(length, kChunk);
        unsigned char* room = writer.Room();
        int produced = 0;
        if (!room || EVP_CipherUpdate(ctx, room, &produced, data, static_cast<int>(n)) != 1) return false;
        writer.Commit(static_cast<size_t>(produced));
        data += n;
        length -= n;
    }
    unsigned char* room = writer.Room();
    int produced = 0;
    if (!room || EVP_CipherFinal_ex(ctx, room, &produced) != 1) return false;
    writer.Commit(static_cast<size_t>(produced));
    return writer.Flush();
}

bool Wrap(const Operation& op, const unsigned char* data, size_t length, wxOutputStream& out, bool zlib)
{
    const size_t containerSize = 8 + static_cast<size_t>(op.saltSize) + (length / kBlock + 1) * kBlock;
    if (zlib && containerSize > kMaxInflated) {
        const size_t most = ((kMaxInflated - 8 - static_cast<size_t>(op.saltSize)) / kBlock - 1) * kBlock + kBlock - 1;
        SYMM_ERROR("A compressed container may hold at most %llu bytes; %llu bytes of input refused",
                   static_cast<unsigned long long>(most),
                   static_cast<unsigned long long>(length));
        return false;
    }
    unsigned char salt[16];
    if (RAND_bytes(salt, op.saltSize) != 1) return false;
    KeyMaterial keys;
    CipherCtx cipher;
    if (!op.Derive(salt, keys) || !op.Init(cipher, keys, keys.Iv(), true)) {
        SYMM_ERROR("Error setting cipher %s", EVP_CIPHER_get0_name(op.cipher));
        return false;
    }
    if (!zlib) {
        // Every check is behind us: the cipher cannot refuse what follows, so the
        // container goes to the stream as it is made.
        StreamWriter writer(out, containerSize);
        if (!writer.Write(reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic) ||
            !writer.Write(salt, static_cast<size_t>(op.saltSize))) {
            SYMM_ERROR("Error writing encrypted output to file");
            return false;
        }
        if (!EncryptInto(cipher.ctx, data, length, writer)) {
            SYMM_ERROR("Error writing output file");
            return false;
        }
        return true;
    }
    // Compressed: the zlib stream is collected in memory (bounded above) and written
    // in one piece.
    BIO* memory = BIO_new(BIO_s_mem());
    BIO* deflater = memory ? BIO_new_vyk_zlib() : nullptr;
    if (!deflater) {
        BIO_free(memory);
        return false;
    }
    struct Chain {
        BIO* b;
        ~Chain() { BIO_free_all(b); }
    } chain{BIO_push(deflater, memory)};
    auto put = [&chain](const unsigned char* p, size_t n) {
        return n == 0 || BIO_write(chain.b, p, static_cast<int>(n)) == static_cast<int>(n);
    };
    if (!put(reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic) ||
        !put(salt, static_cast<size_t>(op.saltSize))) {
        SYMM_ERROR("Error writing encrypted output to file");
        return false;
    }
    unsigned char piece[kChunk + kBlock];
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(length - done, kChunk);
        int produced = 0;
        if (EVP_CipherUpdate(cipher.ctx, piece, &produced, data + done, static_cast<int>(n)) != 1 ||
            !put(piece, static_cast<size_t>(produced))) {
            SYMM_ERROR("Error writing output file");
            return false;
        }
        done += n;
    }
    int produced = 0;
    if (EVP_CipherFinal_ex(cipher.ctx, piece, &produced) != 1 || !put(piece, static_cast<size_t>(produced)) ||
        BIO_flush(chain.b) <= 0) {
        SYMM_ERROR("En(de)crypt I/O error");
        return false;
    }
    const auto result = MemoryBytes(memory);
    if (!result.first) return false;
    out.Write(result.first, result.second);
    if (out.LastWrite() != result.second) {
        SYMM_ERROR("Error writing output file");
        return false;
    }
    return true;
}

// Decrypts the ciphertext of a container whose magic and salt were read. Nothing
// reaches the stream before the container is known to decrypt: the last block, the only
// one that can fail (its padding, which a wrong pass phrase, format or damaged data
// breaks), is decrypted and checked first; the blocks before it then decrypt without any
// possible failure and stream out through a small wiped buffer.
bool DecryptInto(const Operation& op, const unsigned char* salt, const unsigned char* ciphertext, size_t length,
                 wxOutputStream& out)
{
    if (length == 0 || length % kBlock != 0) {
        SYMM_ERROR("En(de)crypt I/O error");
        return false;
    }
    KeyMaterial keys;
    CipherCtx body, last;
    const bool derived = op.Derive(salt, keys);
    const unsigned char* lastIv = length >= 2 * kBlock ? ciphertext + length - 2 * kBlock : keys.Iv();
    if (!derived || !op.Init(body, keys, keys.Iv(), false) || !op.Init(last, keys, lastIv, false) ||
        EVP_CIPHER_CTX_set_padding(body.ctx, 0) != 1) {
        SYMM_ERROR("Error setting cipher %s", EVP_CIPHER_get0_name(op.cipher));
        return false;
    }
    struct Tail {
        unsigned char bytes[2 * kBlock];
        ~Tail() { OPENSSL_cleanse(bytes, sizeof bytes); }
    } tail;
    int held = 0, tailLength = 0;
    if (EVP_CipherUpdate(last.ctx, tail.bytes, &held, ciphertext + length - kBlock, int(kBlock)) != 1 ||
        EVP_CipherFinal_ex(last.ctx, tail.bytes + held, &tailLength) != 1) {
        SYMM_ERROR("En(de)crypt I/O error");
        return false;
    }
    tailLength += held;
    const size_t bodyLength = length - kBlock;
    if (bodyLength + static_cast<size_t>(tailLength) == 0) return false; // an empty plaintext
    StreamWriter writer(out, bodyLength + static_cast<size_t>(tailLength));
    for (size_t done = 0; done < bodyLength;) {
        const size_t n = std::min(bodyLength - done, kChunk);
        unsigned char* room = writer.Room();
        int produced = 0;
        if (!room || EVP_CipherUpdate(body.ctx, room, &produced, ciphertext + done, static_cast<int>(n)) != 1) {
            SYMM_ERROR("Error writing output file");
            return false;
        }
        writer.Commit(static_cast<size_t>(produced));
        done += n;
    }
    if (!writer.Write(tail.bytes, static_cast<size_t>(tailLength)) || !writer.Flush()) {
        SYMM_ERROR("Error writing output file");
        return false;
    }
    return true;
}

bool CheckMagic(const unsigned char* magic)
{
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
        SYMM_ERROR("Error reading salt from encrypted input file - invalid magic number");
        return false;
    }
    return true;
}

bool Unwrap(const Operation& op, const unsigned char* data, size_t length, wxOutputStream& out, bool zlib)
{
    const size_t header = sizeof kMagic + static_cast<size_t>(op.saltSize);
    if (!zlib) {
        if (length < header) {
            SYMM_ERROR("Error reading salt from encrypted input file");
            return false;
        }
        return CheckMagic(data) && DecryptInto(op, data + sizeof kMagic, data + header, length - header, out);
    }
    Inflater source;
    if (!source.Open(data, length)) return false;
    unsigned char head[8 + 16];
    if (!source.ReadExactly(head, static_cast<int>(header))) {
        SYMM_ERROR("Error reading salt from encrypted input file");
        return false;
    }
    if (!CheckMagic(head)) return false;
    // The ciphertext is inflated into memory first, at most up to the bound.
    const size_t most = kMaxInflated - header;
    SecretBytes ciphertext;
    size_t used = 0;
    while (true) {
        if (used == ciphertext.size()) ciphertext.resize(std::min(std::max(used * 2, size_t(64) << 10), most + 1));
        const int n = source.Read(ciphertext.data() + used, static_cast<int>(std::min(ciphertext.size() - used, size_t(1) << 20)));
        if (n < 0) {
            // Damaged or truncated compressed input: never taken as the end.
            SYMM_ERROR("En(de)crypt I/O error");
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > most) {
            SYMM_ERROR("The compressed container inflates to more than %llu bytes; refused",
                       static_cast<unsigned long long>(kMaxInflated));
            return false;
        }
    }
    return DecryptInto(op, head + sizeof kMagic, ciphertext.data(), used, out);
}

bool Run(const void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib, int format)
{
    OpenSSLReportAllocatorState();
    if (format == 0) SYMM_ERROR("Unexpected format.");
    Operation op;
    op.legacy = format == 1;
    op.saltSize = op.legacy ? 8 : 16;
    const char* mdName = op.legacy ? "md5" : "sha512";

    op.cipher = EVP_get_cipherbyname("aes-256-cbc");
    if (!op.cipher) {
        SYMM_ERROR("Unable to locate a suitable encryption cipher: %s", "aes-256-cbc");
        return false;
    }
    op.md = EVP_get_digestbyname(mdName);
    if (!op.md) {
        SYMM_ERROR("Unable to locate a suitable encryption MD: %s", mdName);
        return false;
    }
    if (!ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, op.passPhrase) ||
        op.passPhrase.size() != kPassPhraseSize) {
        SYMM_ERROR("The container pass phrase is not provisioned.");
        return false;
    }
    if ((!data && length) || length > static_cast<uint64_t>(INT_MAX) - 1024) {
        SYMM_ERROR("Input of %llu bytes cannot be processed", static_cast<unsigned long long>(length));
        return false;
    }
    const unsigned char* bytes = data ? static_cast<const unsigned char*>(data) : reinterpret_cast<const unsigned char*>("");
    try {
        return encrypt ? Wrap(op, bytes, static_cast<size_t>(length), out, zlib)
                       : Unwrap(op, bytes, static_cast<size_t>(length), out, zlib);
    } catch (const std::bad_alloc&) {
        SYMM_ERROR("Error allocating buffers for encryption operation");
        return false;
    }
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
