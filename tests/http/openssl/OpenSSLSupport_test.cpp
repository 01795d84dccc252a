/*
 * Exercises VykCore's layer over OpenSSL: the memory hooks, error texts, thread set-up, digests,
 * ciphers and RSA keys. Results are checked against plain OpenSSL calls, fixed values or a round
 * trip. The RSA tests share one generated key, kept as hexadecimal texts, from which they build
 * their own key objects. The OpenSSL error queue and the wx assert handler outlive a test, so the
 * tests that use them clear or restore them.
 */
#include <gtest/gtest.h>
#include "TestSupport.h"
#include "http/openssl/EvpWrappers.h"
#include "http/openssl/OpenSSLSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <wx/debug.h>

#include <cstring>
#include <string>

using namespace VykCore;
using VykTest::Hex;

namespace {

// Steps back from the pointer a caller holds to the 8 bytes in front of it. Valid for blocks of
// the cleansing allocator only; for other memory it would read bytes that belong to something
// else.
const SecureBlockHeader* Header(const void* p)
{
    return reinterpret_cast<const SecureBlockHeader*>(static_cast<const unsigned char*>(p) - 8);
}

wxMemoryBuffer Buf(const std::string& s)
{
    wxMemoryBuffer b;
    b.AppendData(s.data(), s.size());
    return b;
}

} // namespace

TEST(CleansingAllocator, OpenSSLBlocksCarryTheHeader)
{
    // Stops here if the hooks are not in place, because Header would then read in front of blocks
    // that have no header.
    ASSERT_TRUE(OpenSSLCleansingAllocatorInstalled());
    // Size 0 must also give a real block, with a header that records 0, and not a null pointer.
    for (size_t size : {size_t(0), size_t(1), size_t(100)}) {
        void* p = OPENSSL_malloc(size);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(size, Header(p)->size);
        EXPECT_EQ(SECURE_MARKER, Header(p)->marker);
        OPENSSL_free(p);
    }
}

TEST(CleansingAllocator, ReallocKeepsContentAndRefusesForeignBlocks)
{
    auto* p = static_cast<char*>(Secure_Malloc(4, __FILE__, __LINE__));
    std::memcpy(p, "abcd", 4);
    // Shrinking from 4 to 2 keeps "ab" and records the new size; growing to 64 afterwards can rely
    // on those 2 bytes alone.
    p = static_cast<char*>(Secure_Realloc(p, 2, __FILE__, __LINE__));
    EXPECT_EQ(2u, Header(p)->size);
    EXPECT_EQ(0, std::memcmp(p, "ab", 2));
    p = static_cast<char*>(Secure_Realloc(p, 64, __FILE__, __LINE__));
    EXPECT_EQ(0, std::memcmp(p, "ab", 2));
    EXPECT_EQ(nullptr, Secure_Realloc(p, 0, __FILE__, __LINE__)); // frees
    // A null block makes the call a plain allocation.
    EXPECT_NE(nullptr, p = static_cast<char*>(Secure_Realloc(nullptr, 3, __FILE__, __LINE__)));
    Secure_Free(p, __FILE__, __LINE__);
    Secure_Free(nullptr, __FILE__, __LINE__);

    // A block without the tag is left alone: no copy, no wipe.
    wxAssertHandler_t old = wxSetAssertHandler(nullptr);
    // The first 8 bytes lie where a header would be but hold no valid marker; foreign + 8 plays
    // the pointer a caller would pass.
    unsigned char foreign[16] = {4, 0, 0, 0, 1, 2, 3, 4, 'w', 'x', 'y', 'z'};
    EXPECT_EQ(nullptr, Secure_Realloc(foreign + 8, 8, __FILE__, __LINE__));
    EXPECT_EQ(0, std::memcmp(foreign + 8, "wxyz", 4));
    // The handler is global to the process; without this, later tests would run with wx assertions
    // ignored.
    wxSetAssertHandler(old);
}

TEST(OpenSSLErrors, TextsAndQueue)
{
    // An error left on this thread by earlier code would otherwise be reported by the call without
    // arguments below.
    ERR_clear_error();
    char expected[256];
    ERR_error_string_n(0, expected, sizeof expected);
    EXPECT_EQ(wxString(expected) + " [x]", OpenSSLError(0, "x"));
    EXPECT_EQ(wxString(expected), OpenSSLError());

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_EVP, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
    // Two errors are queued. The text must include the older one, and the queue must be empty
    // afterwards, the second error included.
    EXPECT_NE(wxNOT_FOUND, OpenSSLErrorFlush().Find("bad decrypt"));
    EXPECT_EQ(0u, ERR_peek_error());

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    // Without a code, the call takes the error from the queue, so nothing remains to mislead the
    // next caller.
    EXPECT_NE(wxNOT_FOUND, OpenSSLError().Find("bad decrypt"));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(OpenSSLThreadHooks, SetupAndShutdown)
{
    OpenSSLThreadSetup();
    OpenSSLThreadSetup();
    // Set-ups are not counted: after two of them one shutdown brings the count to 0, and a further
    // shutdown must do no harm.
    EXPECT_EQ(1, OpenSSLThreadLockCount());
    OpenSSLThreadShutdown();
    EXPECT_EQ(0, OpenSSLThreadLockCount());
    OpenSSLThreadShutdown();
}

TEST(DigestText, FeedsUtf8UpToTheFirstZero)
{
    // The explicit length 5 puts the zero and "cd" inside the wxString, yet just "ab" may reach
    // the digest. The third case covers a two-byte and a four-byte UTF-8 sequence.
    struct Case {
        wxString text;
        std::string bytes;
    } cases[] = {
        {wxString(L"abc"), "abc"},
        {wxString(L"ab\0cd", 5), "ab"},
        {wxString(L"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80"},
        {wxString(), ""},
    };
    for (const Case& c : cases) {
        // Context a gets the text through the wxString overload, b the expected bytes straight
        // from OpenSSL; equal digests mean equal bytes were fed.
        CEvpMdCtx a, b;
        ASSERT_EQ(1, a.DigestInit(EVP_sha256()));
        ASSERT_EQ(1, b.DigestInit(EVP_sha256()));
        EXPECT_EQ(1, VykCore::EVP_DigestUpdate(a.Get(), c.text));
        ::EVP_DigestUpdate(b.Get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Hex(b.DigestFinal()), Hex(a.DigestFinal())) << c.bytes;
    }
    // A value beyond the last code point has no UTF-8 form: nothing is fed.
    CEvpMdCtx bad, empty;
    bad.DigestInit(EVP_sha256());
    empty.DigestInit(EVP_sha256());
    wxString lone;
    // 0x110000 is one above the last code point, 0x10FFFF. The update still returns 1, so success
    // does not prove that text was fed.
    lone.append(1, wxUniChar(0x110000));
    EXPECT_EQ(1, VykCore::EVP_DigestUpdate(bad.Get(), lone));
    EXPECT_EQ(Hex(empty.DigestFinal()), Hex(bad.DigestFinal()));
}

TEST(CipherCache, FetchedNamesAreCachedOthersLookedUp)
{
    // OpenSSL offers this cipher through a provider fetch, not through its older table of names. A
    // second lookup must give the same pointer.
    const evp_cipher_st* siv = CEvpCipherCtx::GetCipherByName("AES-128-SIV");
    ASSERT_NE(nullptr, siv);
    EXPECT_EQ(siv, CEvpCipherCtx::GetCipherByName("AES-128-SIV"));
    EXPECT_NE(nullptr, CEvpCipherCtx::GetCipherByName("aes-256-cbc"));
    EXPECT_EQ(nullptr, CEvpCipherCtx::GetCipherByName("no-such-cipher"));
    EXPECT_EQ(nullptr, CEvpCipherCtx::GetCipherByName(nullptr));
}

TEST(CEvpMdCtx, DigestAndAccessors)
{
    CEvpMdCtx ctx;
    EXPECT_EQ(0, ctx.GetSize());
    EXPECT_EQ(nullptr, CEvpMdCtx::GetDigestByName("no-such-digest"));
    const evp_md_st* md = CEvpMdCtx::GetDigestByName("sha1");
    ASSERT_EQ(1, ctx.DigestInit(md));
    EXPECT_EQ(20, ctx.GetSize());
    EXPECT_EQ(64, ctx.GetBlockSize());
    EXPECT_EQ(NID_sha1, ctx.GetType());
    ctx.SetFlags(EVP_MD_CTX_FLAG_ONESHOT);
    // TestFlags returns the matching flag bits, not a plain 1.
    EXPECT_EQ(EVP_MD_CTX_FLAG_ONESHOT, ctx.TestFlags(EVP_MD_CTX_FLAG_ONESHOT));
    ctx.ClearFlags(EVP_MD_CTX_FLAG_ONESHOT);
    EXPECT_EQ(0, ctx.TestFlags(EVP_MD_CTX_FLAG_ONESHOT));
    ::EVP_DigestUpdate(ctx.Get(), "abc", 3);
    // The known SHA-1 value of "abc"; changing flags after DigestInit must not disturb the running
    // digest.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(ctx.DigestFinal()));
}

TEST(CEvpCipherCtx, RoundTripAndShortKeys)
{
    const evp_cipher_st* cipher = CEvpCipherCtx::GetCipherByName("aes-128-cbc");
    const wxMemoryBuffer key = Buf(std::string(16, 'k')), iv = Buf(std::string(16, 'i'));
    CEvpCipherCtx enc;
    ASSERT_EQ(1, enc.CipherInit(cipher, key, iv, true));
    EXPECT_EQ(16, enc.GetBlockSize());
    EXPECT_EQ(16, enc.GetKeyLength());
    EXPECT_EQ(16, enc.GetIvLength());
    EXPECT_EQ(static_cast<unsigned long>(EVP_CIPH_CBC_MODE), enc.GetFlags() & EVP_CIPH_MODE);
    // Of 17 bytes, the first 16 come out as a block and the last one waits. EncryptFinal pads it
    // with 15 bytes to a second block, 32 in all.
    wxMemoryBuffer ct = enc.EncryptUpdate(Buf("seventeen bytes!!"));
    EXPECT_EQ(16u, ct.GetDataLen());
    wxMemoryBuffer last = enc.EncryptFinal();
    EXPECT_EQ(16u, last.GetDataLen());
    ct.AppendData(last.GetData(), last.GetDataLen());

    CEvpCipherCtx dec;
    // The direction is fixed here, so the Encrypt methods below decrypt. The last block is held
    // back until the final call, which strips the padding: 16 + 1 bytes.
    ASSERT_EQ(1, dec.CipherInit(cipher, key, iv, false));
    wxMemoryBuffer pt = dec.EncryptUpdate(ct);
    wxMemoryBuffer tail = dec.EncryptFinal();
    pt.AppendData(tail.GetData(), tail.GetDataLen());
    EXPECT_EQ("seventeen bytes!!", std::string(static_cast<char*>(pt.GetData()), pt.GetDataLen()));

    // Key or IV shorter than the cipher reads is refused, not over-read.
    CEvpCipherCtx shortKey;
    EXPECT_EQ(0, shortKey.CipherInit(cipher, Buf("short"), iv, true));
    EXPECT_EQ(0, shortKey.CipherInit(cipher, key, Buf("iv"), true));
    EXPECT_EQ(0, shortKey.CipherInit(nullptr, key, iv, true));
    // After the refusals the context has no cipher, so its size is 0 and the final call yields an
    // empty buffer.
    EXPECT_EQ(0, shortKey.GetBlockSize());
    EXPECT_EQ(0u, shortKey.EncryptFinal().GetDataLen());
}

// Generates a 1024-bit key once for the suite, as generation is slow, and keeps its parts as
// hexadecimal in the order n, e, d, p, q that Assign expects.
class RsaKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        ASSERT_NE(nullptr, key);
        const char* names[5] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                                OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
        for (int i = 0; i < 5; ++i) {
            // Null makes OpenSSL allocate a new number, which is why the loop frees one per pass.
            BIGNUM* bn = nullptr;
            ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, names[i], &bn));
            char* hex = BN_bn2hex(bn);
            parts[i] = hex;
            OPENSSL_free(hex);
            BN_free(bn);
        }
        EVP_PKEY_free(key);
    }
    static std::string parts[5];
};
std::string RsaKeyTest::parts[5];

TEST_F(RsaKeyTest, AssignSignVerify)
{
    CRsaKey rsa;
    EXPECT_FALSE(rsa.IsValid());
    ASSERT_TRUE(rsa.Assign(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(),
                           parts[4].c_str()));
    EXPECT_TRUE(rsa.IsValid());
    CRsaKey copy(rsa);
    EXPECT_TRUE(copy.IsValid());

    CEvpPkey key;
    key.AssignRSA(rsa);
    EXPECT_EQ(1024, key.Bits());
    EXPECT_EQ(128, key.Size());
    CEvpPkey shared(key);
    // A copy refers to the same EVP_PKEY, so the checks below verify with the key that signed.
    EXPECT_EQ(key.ToEVP_PKEY(), shared.ToEVP_PKEY());

    CEvpMdCtx md;
    ASSERT_TRUE(key.SignInit(&md, EVP_sha256()));
    ASSERT_TRUE(key.SignUpdate(&md, Buf("message")));
    const wxMemoryBuffer signature = key.SignFinal(&md);
    EXPECT_EQ(128u, signature.GetDataLen());

    struct Case {
        std::string message;
        wxMemoryBuffer sig;
        bool valid;
    } cases[] = {
        {"message", signature, true},
        {"massage", signature, false},
        {"message", Buf("too short"), false}, // OpenSSL reports an error (-1)
    };
    for (const Case& c : cases) {
        CEvpMdCtx v;
        ASSERT_TRUE(shared.VerifyInit(&v, EVP_sha256()));
        ASSERT_TRUE(shared.VerifyUpdate(&v, Buf(c.message)));
        // OpenSSL answers 1, 0 or -1; a bare conversion to bool would turn the error -1 into true.
        EXPECT_EQ(c.valid, shared.VerifyFinal(&v, c.sig)) << c.message;
    }
    EXPECT_FALSE(key.SignInit(nullptr, EVP_sha256()));
    EXPECT_FALSE(key.VerifyFinal(nullptr, signature));
    EXPECT_EQ(0u, key.SignFinal(nullptr).GetDataLen());
}

TEST_F(RsaKeyTest, AssignPartsAndRefusals)
{
    CRsaKey rsa;
    // Public part only.
    ASSERT_TRUE(rsa.Assign(parts[0].c_str(), parts[1].c_str(), nullptr, "", nullptr));
    CEvpPkey pub;
    pub.AssignRSA(rsa);
    EXPECT_EQ(1024, pub.Bits());
    // Not hexadecimal, in whole or in part.
    EXPECT_FALSE(rsa.Assign("xyz", parts[1].c_str(), nullptr, nullptr, nullptr));
    // A failed Assign drops the key held before, so the object does not keep the earlier public
    // part.
    EXPECT_FALSE(rsa.IsValid());
    // BN_hex2bn stops at the first character that is not hexadecimal and reports success for the
    // digits before it, so a trailing "g" is caught only by comparing lengths.
    EXPECT_FALSE(rsa.Assign((parts[0] + "g").c_str(), parts[1].c_str(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(rsa.Assign(nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RsaKeyTest, KeyFromParameters)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_NE(0, BN_hex2bn(&n, parts[0].c_str()));
    ASSERT_NE(0, BN_hex2bn(&e, parts[1].c_str()));
    // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them, so they must live
    // at least that long.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);

    CEvpPkey key;
    EVP_PKEY* before = key.ToEVP_PKEY();
    EXPECT_FALSE(key.GenEvpPKeyFromData(nullptr, "NO-SUCH-TYPE", nullptr, EVP_PKEY_PUBLIC_KEY, params));
    EXPECT_EQ(before, key.ToEVP_PKEY()); // the held key stays
    ASSERT_TRUE(key.GenEvpPKeyFromData(nullptr, "RSA", nullptr, EVP_PKEY_PUBLIC_KEY, params));
    EXPECT_EQ(1024, key.Bits());

    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
}

TEST(CEvpPkey, FromEVP_PKEYReferences)
{
    EXPECT_EQ(nullptr, CEvpPkey::FromEVP_PKEY(nullptr, true));
    // The new key starts with one reference. With true the wrapper adds its own, making two; with
    // false it takes over the first. The two deletes release both, so raw must not be freed here
    // as well.
    EVP_PKEY* raw = EVP_PKEY_new();
    CEvpPkey* shared = CEvpPkey::FromEVP_PKEY(raw, true);
    CEvpPkey* owner = CEvpPkey::FromEVP_PKEY(raw, false);
    EXPECT_EQ(raw, shared->ToEVP_PKEY());
    delete shared;
    delete owner; // the last reference: freed once (the sanitizers would catch twice)
}
