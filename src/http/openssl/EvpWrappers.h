#pragma once
// Owning wrappers of OpenSSL keys, digest contexts and cipher contexts.
#include <wx/buffer.h>
#include "platform/Export.h"

struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct ossl_lib_ctx_st;
struct ossl_param_st;

namespace VykCore {

class CRsaKey;
class CEvpMdCtx;

// A key shared by reference: a copy takes another reference to the same key.
class VYK_EXPORT CEvpPkey {
public:
    CEvpPkey();
    CEvpPkey(const CEvpPkey& other);
    CEvpPkey& operator=(const CEvpPkey& other);
    ~CEvpPkey();

    // Null for a null key; otherwise a new object holding it, with a reference of its
    // own when addRef is true (otherwise it takes over the caller's reference).
    static CEvpPkey* FromEVP_PKEY(evp_pkey_st* key, bool addRef);
    evp_pkey_st* ToEVP_PKEY() const { return m_key; }

    // Builds a key from parameters; on failure the held key stays.
    bool GenEvpPKeyFromData(ossl_lib_ctx_st* libctx, const char* keyType, const char* propQuery, int selection,
                            ossl_param_st* params);

    int Bits() const;
    int Size() const;

    bool SignInit(CEvpMdCtx* ctx, const evp_md_st* md);
    bool VerifyInit(CEvpMdCtx* ctx, const evp_md_st* md);
    bool SignUpdate(CEvpMdCtx* ctx, const wxMemoryBuffer& data);
    bool VerifyUpdate(CEvpMdCtx* ctx, const wxMemoryBuffer& data);
    // The signature; length 0 when signing fails or ctx is null.
    wxMemoryBuffer SignFinal(CEvpMdCtx* ctx);
    // True only when OpenSSL reports the signature as valid.
    bool VerifyFinal(CEvpMdCtx* ctx, const wxMemoryBuffer& signature);

    // Drops the held key and shares the RSA key's key.
    void AssignRSA(const CRsaKey& rsa);

private:
    explicit CEvpPkey(evp_pkey_st* key) : m_key(key) {}
    evp_pkey_st* m_key;
};

// An RSA key built from its numbers, with a context for checking it.
class VYK_EXPORT CRsaKey {
public:
    CRsaKey();
    CRsaKey(const CRsaKey& other);
    CRsaKey& operator=(const CRsaKey& other);
    ~CRsaKey();

    // Hexadecimal modulus, public and private exponent and the two primes; a null or
    // empty text leaves that part out. False when a text is not hexadecimal or the
    // key cannot be built (the object then holds no key).
    bool Assign(const char* n, const char* e, const char* d, const char* p, const char* q);
    // True when OpenSSL's pairwise check of the key passes.
    bool IsValid() const;

    evp_pkey_st* Key() const { return m_key; }

private:
    void Release();
    evp_pkey_st* m_key;
    evp_pkey_ctx_st* m_checkCtx;
};

// An owned digest context.
class VYK_EXPORT CEvpMdCtx {
public:
    CEvpMdCtx();
    CEvpMdCtx(const CEvpMdCtx&) = delete;
    CEvpMdCtx& operator=(const CEvpMdCtx&) = delete;
    ~CEvpMdCtx();

    static const evp_md_st* GetDigestByName(const char* name);
    int DigestInit(const evp_md_st* md);
    // The digest (at most 64 bytes); length 0 on failure.
    wxMemoryBuffer DigestFinal();
    const evp_md_st* GetMD() const;
    int GetBlockSize() const;
    int GetSize() const;
    int GetType() const;
    void SetFlags(int flags);
    void ClearFlags(int flags);
    int TestFlags(int flags) const;

    evp_md_ctx_st* Get() const { return m_ctx; }

private:
    evp_md_ctx_st* m_ctx;
};

// An owned cipher context.
class VYK_EXPORT CEvpCipherCtx {
public:
    CEvpCipherCtx();
    CEvpCipherCtx(const CEvpCipherCtx&) = delete;
    CEvpCipherCtx& operator=(const CEvpCipherCtx&) = delete;
    ~CEvpCipherCtx();

    // Through the process-wide cipher cache; null when no cipher has that name.
    static const evp_cipher_st* GetCipherByName(const char* name);
    // Refuses (0) a key or IV shorter than the cipher reads.
    int CipherInit(const evp_cipher_st* cipher, const wxMemoryBuffer& key, const wxMemoryBuffer& iv, bool encrypt);
    wxMemoryBuffer EncryptUpdate(const wxMemoryBuffer& input);
    wxMemoryBuffer EncryptFinal();
    int GetBlockSize() const;
    int GetKeyLength() const;
    int GetIvLength() const;
    unsigned long GetFlags() const;
    int SetPadding(int pad);

    evp_cipher_ctx_st* Get() const { return m_ctx; }

private:
    evp_cipher_ctx_st* m_ctx;
};

} // namespace VykCore
