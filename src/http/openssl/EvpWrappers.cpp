/*
 * Wraps OpenSSL's reference-counted keys and its digest and cipher contexts in objects that free
 * them on destruction. CRsaKey turns hexadecimal numbers into an EVP_PKEY, which CEvpPkey can then
 * share by taking another reference. Signing and verifying run as init, update and final over a
 * CEvpMdCtx supplied by the caller; the key itself enters only at the final step. A cipher context
 * likewise needs a successful CipherInit before data goes through EncryptUpdate and EncryptFinal.
 * Failures come back as false, 0, null or an empty buffer.
 */
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>

namespace VykCore {

namespace {

wxMemoryBuffer BufferOf(const unsigned char* data, size_t length)
{
    wxMemoryBuffer out(length);
    if (length) out.AppendData(data, length);
    return out;
}

} // namespace

// ---- CEvpPkey ---------------------------------------------------------------

CEvpPkey::CEvpPkey() : m_key(EVP_PKEY_new()) {}

CEvpPkey::CEvpPkey(const CEvpPkey& other) : m_key(other.m_key)
{
    if (m_key) EVP_PKEY_up_ref(m_key);
}

CEvpPkey& CEvpPkey::operator=(const CEvpPkey& other)
{
    if (this != &other) {
        // If these two objects are the only holders of one key, its count goes from 2 to 3 and
        // back to 2, so the key survives the exchange.
        if (other.m_key) EVP_PKEY_up_ref(other.m_key);
        EVP_PKEY_free(m_key);
        m_key = other.m_key;
    }
    return *this;
}

CEvpPkey::~CEvpPkey()
{
    EVP_PKEY_free(m_key);
}

// The caller owns the returned object and must delete it. After addRef false the caller must not
// free its own reference, because the destructor here releases it.
CEvpPkey* CEvpPkey::FromEVP_PKEY(EVP_PKEY* key, bool addRef)
{
    if (!key) return nullptr;
    if (addRef) EVP_PKEY_up_ref(key);
    return new CEvpPkey(key);
}

bool CEvpPkey::GenEvpPKeyFromData(OSSL_LIB_CTX* libctx, const char* keyType, const char* propQuery, int selection,
                                  OSSL_PARAM* params)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(libctx, keyType, propQuery);
    if (!ctx) return false;
    // Starting from null makes EVP_PKEY_fromdata allocate a new key, so m_key is replaced only
    // once both calls have succeeded.
    EVP_PKEY* key = nullptr;
    const bool ok = EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, selection, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || !key) return false;
    EVP_PKEY_free(m_key);
    m_key = key;
    return true;
}

int CEvpPkey::Bits() const
{
    return m_key ? EVP_PKEY_get_bits(m_key) : 0;
}

int CEvpPkey::Size() const
{
    // An upper bound in bytes for a signature by this key, used by SignFinal to size its buffer;
    // 256 for a 2048-bit RSA key.
    return m_key ? EVP_PKEY_get_size(m_key) : 0;
}

bool CEvpPkey::SignInit(CEvpMdCtx* ctx, const EVP_MD* md)
{
    // Sets up hashing only. Since no key is involved until the final step, VerifyInit and
    // VerifyUpdate can forward to the signing versions.
    return ctx && ctx->Get() && EVP_DigestInit_ex(ctx->Get(), md, nullptr) == 1;
}

bool CEvpPkey::VerifyInit(CEvpMdCtx* ctx, const EVP_MD* md)
{
    return SignInit(ctx, md);
}

bool CEvpPkey::SignUpdate(CEvpMdCtx* ctx, const wxMemoryBuffer& data)
{
    // The qualified name selects OpenSSL's function, not this namespace's overload that takes a
    // wxString.
    return ctx && ctx->Get() && ::EVP_DigestUpdate(ctx->Get(), data.GetData(), data.GetDataLen()) == 1;
}

bool CEvpPkey::VerifyUpdate(CEvpMdCtx* ctx, const wxMemoryBuffer& data)
{
    return SignUpdate(ctx, data);
}

wxMemoryBuffer CEvpPkey::SignFinal(CEvpMdCtx* ctx)
{
    wxMemoryBuffer out;
    const int room = Size();
    if (!ctx || !ctx->Get() || room <= 0) return out;
    unsigned char* buf = static_cast<unsigned char*>(out.GetWriteBuf(room));
    unsigned int length = 0;
    if (EVP_SignFinal(ctx->Get(), buf, &length, m_key) != 1) length = 0;
    // Sets the buffer's length to what was really written. The size asked for is a maximum: a
    // P-256 key reports 72 bytes, while its signature often takes 70 or 71.
    out.UngetWriteBuf(length);
    return out;
}

bool CEvpPkey::VerifyFinal(CEvpMdCtx* ctx, const wxMemoryBuffer& signature)
{
    if (!ctx || !ctx->Get()) return false;
    // OpenSSL returns 0 for a wrong signature and a negative value for an error, so comparing with
    // 1 makes both false.
    return EVP_VerifyFinal(ctx->Get(), static_cast<const unsigned char*>(signature.GetData()),
                           static_cast<unsigned int>(signature.GetDataLen()), m_key) == 1;
}

void CEvpPkey::AssignRSA(const CRsaKey& rsa)
{
    // When rsa holds no key, this object ends up with a null key and Bits and Size return 0. A
    // later rsa.Assign builds a separate key and leaves the one shared here as it was.
    EVP_PKEY* key = rsa.Key();
    if (key) EVP_PKEY_up_ref(key);
    EVP_PKEY_free(m_key);
    m_key = key;
}

// ---- CRsaKey ----------------------------------------------------------------

CRsaKey::CRsaKey() : m_key(nullptr), m_checkCtx(nullptr) {}

CRsaKey::CRsaKey(const CRsaKey& other) : m_key(other.m_key), m_checkCtx(nullptr)
{
    if (m_key) {
        EVP_PKEY_up_ref(m_key);
        // Each object frees its own check context, so the copy creates one over the shared key. If
        // that fails, m_checkCtx stays null and IsValid returns false.
        m_checkCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    }
}

CRsaKey& CRsaKey::operator=(const CRsaKey& other)
{
    if (this != &other) {
        // The swap hands this object's old key and context to the temporary, whose destructor
        // releases them.
        CRsaKey copy(other);
        std::swap(m_key, copy.m_key);
        std::swap(m_checkCtx, copy.m_checkCtx);
    }
    return *this;
}

CRsaKey::~CRsaKey()
{
    Release();
}

// Nulls both pointers after freeing, so it can run again on an emptied object, as happens when
// Assign is followed by destruction.
void CRsaKey::Release()
{
    EVP_PKEY_CTX_free(m_checkCtx);
    m_checkCtx = nullptr;
    EVP_PKEY_free(m_key);
    m_key = nullptr;
}

bool CRsaKey::Assign(const char* n, const char* e, const char* d, const char* p, const char* q)
{
    // The old key goes first, so every failure below leaves the object empty instead of holding
    // the previous key.
    Release();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx) return false;
    if (EVP_PKEY_fromdata_init(ctx) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        return false;
    }
    const char* texts[5] = {n, e, d, p, q};
    const char* names[5] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                            OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
    BIGNUM* numbers[5] = {};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    bool ok = build != nullptr;
    for (int i = 0; ok && i < 5; ++i) {
        if (!texts[i] || !*texts[i]) continue;
        // BN_hex2bn stops at the first character that is not a digit and returns how many it used.
        // "10001" gives 5, equal to its length, and is accepted as 65537; "10001z" also gives 5
        // but has length 6, so it is refused.
        const size_t length = std::strlen(texts[i]);
        // The whole text must be hexadecimal digits.
        ok = length < INT_MAX && BN_hex2bn(&numbers[i], texts[i]) == static_cast<int>(length) &&
             OSSL_PARAM_BLD_push_BN(build, names[i], numbers[i]) == 1;
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
    EVP_PKEY* key = nullptr;
    ok = params && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) > 0 && key;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
    // they must live until then. They can include the private exponent and primes, hence the
    // wiping free.
    for (BIGNUM* number : numbers) BN_clear_free(number);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        return false;
    }
    m_key = key;
    m_checkCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    // A key that could not be checked later counts as a failed build.
    if (!m_checkCtx) {
        Release();
        return false;
    }
    return true;
}

bool CRsaKey::IsValid() const
{
    return m_checkCtx && EVP_PKEY_pairwise_check(m_checkCtx) > 0;
}

// ---- CEvpMdCtx --------------------------------------------------------------

CEvpMdCtx::CEvpMdCtx() : m_ctx(EVP_MD_CTX_new()) {}

CEvpMdCtx::~CEvpMdCtx()
{
    EVP_MD_CTX_free(m_ctx);
}

const EVP_MD* CEvpMdCtx::GetDigestByName(const char* name)
{
    return name ? EVP_get_digestbyname(name) : nullptr;
}

int CEvpMdCtx::DigestInit(const EVP_MD* md)
{
    return m_ctx ? EVP_DigestInit_ex(m_ctx, md, nullptr) : 0;
}

wxMemoryBuffer CEvpMdCtx::DigestFinal()
{
    wxMemoryBuffer out;
    if (!m_ctx) return out;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // After this call the context takes no more data until DigestInit is called again.
    if (EVP_DigestFinal_ex(m_ctx, digest, &length) != 1) return out;
    return BufferOf(digest, length);
}

const EVP_MD* CEvpMdCtx::GetMD() const
{
    // The context keeps ownership of the result, which is null until a digest has been set; the
    // size and type getters below then return 0.
    return m_ctx ? EVP_MD_CTX_get0_md(m_ctx) : nullptr;
}

int CEvpMdCtx::GetBlockSize() const
{
    const EVP_MD* md = GetMD();
    return md ? EVP_MD_get_block_size(md) : 0;
}

int CEvpMdCtx::GetSize() const
{
    const EVP_MD* md = GetMD();
    return md ? EVP_MD_get_size(md) : 0;
}

int CEvpMdCtx::GetType() const
{
    const EVP_MD* md = GetMD();
    return md ? EVP_MD_get_type(md) : 0;
}

void CEvpMdCtx::SetFlags(int flags)
{
    if (m_ctx) EVP_MD_CTX_set_flags(m_ctx, flags);
}

void CEvpMdCtx::ClearFlags(int flags)
{
    if (m_ctx) EVP_MD_CTX_clear_flags(m_ctx, flags);
}

int CEvpMdCtx::TestFlags(int flags) const
{
    // Returns the requested bits that are set, so a nonzero result means at least one of them, not
    // necessarily all.
    return m_ctx ? EVP_MD_CTX_test_flags(m_ctx, flags) : 0;
}

// ---- CEvpCipherCtx ----------------------------------------------------------

CEvpCipherCtx::CEvpCipherCtx() : m_ctx(EVP_CIPHER_CTX_new()) {}

CEvpCipherCtx::~CEvpCipherCtx()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

const EVP_CIPHER* CEvpCipherCtx::GetCipherByName(const char* name)
{
    return CipherCacheLookup(name);
}

int CEvpCipherCtx::CipherInit(const EVP_CIPHER* cipher, const wxMemoryBuffer& key, const wxMemoryBuffer& iv,
                              bool encrypt)
{
    if (!m_ctx || !cipher) return 0;
    // OpenSSL reads as many bytes as the cipher's key and IV lengths.
    const int keyLength = EVP_CIPHER_get_key_length(cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    // For AES-256-CBC the key needs at least 32 bytes and the IV 16. These checks come before the
    // context is touched, so a refused call leaves its earlier state in place.
    if (keyLength < 0 || key.GetDataLen() < static_cast<size_t>(keyLength)) return 0;
    if (ivLength > 0 && iv.GetDataLen() < static_cast<size_t>(ivLength)) return 0;
    // A cipher without an IV, such as one in ECB mode, gets a null pointer and the iv argument is
    // ignored.
    return EVP_CipherInit_ex2(m_ctx, cipher, static_cast<const unsigned char*>(key.GetData()),
                              ivLength > 0 ? static_cast<const unsigned char*>(iv.GetData()) : nullptr,
                              encrypt ? 1 : 0, nullptr);
}

// Encrypts or decrypts, depending on the direction given to CipherInit. The result is also empty
// when the input was merely held back to complete a block.
wxMemoryBuffer CEvpCipherCtx::EncryptUpdate(const wxMemoryBuffer& input)
{
    wxMemoryBuffer out;
    const size_t inLength = input.GetDataLen();
    if (!m_ctx || inLength > static_cast<size_t>(INT_MAX - 32)) return out;
    // Output can exceed the input by up to a block, and 32 bytes is OpenSSL's largest block. With
    // AES-CBC, 20 bytes in give 16 out and keep 4; the next 12 then give 16. The limit above keeps
    // the enlarged size within an int.
    unsigned char* buf = static_cast<unsigned char*>(out.GetWriteBuf(inLength + 32));
    int length = 0;
    if (EVP_CipherUpdate(m_ctx, buf, &length, static_cast<const unsigned char*>(input.GetData()),
                         static_cast<int>(inLength)) != 1)
        length = 0;
    out.UngetWriteBuf(static_cast<size_t>(length));
    return out;
}

wxMemoryBuffer CEvpCipherCtx::EncryptFinal()
{
    wxMemoryBuffer out;
    if (!m_ctx) return out;
    // At most one block is left to write. With padded AES-CBC, 4 remaining bytes become a final
    // block of 16.
    unsigned char buf[32];
    int length = 0;
    if (EVP_CipherFinal_ex(m_ctx, buf, &length) != 1) return out;
    return BufferOf(buf, static_cast<size_t>(length));
}

int CEvpCipherCtx::GetBlockSize() const
{
    // The context has no cipher before CipherInit, so this getter and the ones below check for one
    // and return 0.
    return m_ctx && EVP_CIPHER_CTX_get0_cipher(m_ctx) ? EVP_CIPHER_CTX_get_block_size(m_ctx) : 0;
}

int CEvpCipherCtx::GetKeyLength() const
{
    return m_ctx && EVP_CIPHER_CTX_get0_cipher(m_ctx) ? EVP_CIPHER_CTX_get_key_length(m_ctx) : 0;
}

int CEvpCipherCtx::GetIvLength() const
{
    return m_ctx && EVP_CIPHER_CTX_get0_cipher(m_ctx) ? EVP_CIPHER_CTX_get_iv_length(m_ctx) : 0;
}

unsigned long CEvpCipherCtx::GetFlags() const
{
    const EVP_CIPHER* cipher = m_ctx ? EVP_CIPHER_CTX_get0_cipher(m_ctx) : nullptr;
    return cipher ? EVP_CIPHER_get_flags(cipher) : 0;
}

int CEvpCipherCtx::SetPadding(int pad)
{
    // A pad of 0 turns padding off; the total input of a block mode such as CBC must then be a
    // multiple of the block size, or EncryptFinal returns an empty buffer.
    return m_ctx ? EVP_CIPHER_CTX_set_padding(m_ctx, pad) : 0;
}

} // namespace VykCore
