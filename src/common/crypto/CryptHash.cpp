/*
 * Makes, splits and checks hashed-password texts, and computes message digests with OpenSSL.
 * Making and verifying share ComputeHash, which turns the password into UTF-8 bytes and hands them
 * to ShaCrypt256 or vy_pbkdf2_crypt. Verifying first takes the stored text apart with
 * GetVyHashedPassword, so that the same algorithm, count and salt produce the hash it compares.
 * The three digest functions turn their input into a wx stream and meet in DigestInto. No state is
 * kept between calls, and the public functions write their results only after the last step that
 * can fail.
 */
#include "common/crypto/CryptHash.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/StringUtil.h"
#include "http/openssl/EvpWrappers.h"
#include "logging/Log.h"
#include "platform/File.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include <climits>
#include <cstring>
#include <string>

namespace VykCore {

namespace {

// The iterations a caller passes with algorithm "5" do not change this count.
constexpr int kShaCryptRounds = 5000;
constexpr size_t kPbkdf2SaltSize = 32;
constexpr size_t kPbkdf2HashSize = 64;
// A stored hash names its own iteration count; past this bound one verification would
// keep a thread busy for minutes (INT_MAX iterations take about 48), so it is refused.
constexpr int kPbkdf2MaxIterations = 1000000;

// Not the Base64 order: value 0 is '.', 2 is '0', 12 is 'A' and 38 is 'a'.
const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// UTF-8 bytes of text up to its first zero byte; false when text has no UTF-8 form.
bool Utf8Bytes(const wxString& text, SecretBytes& out)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // An empty buffer for a text that is not empty means that the conversion failed; without this
    // test such a password would hash like the empty one.
    if (utf8.length() == 0 && !text.empty()) return false;
    const size_t length = strnlen(utf8.data(), utf8.length());
    out.assign(utf8.data(), utf8.data() + length);
    OPENSSL_cleanse(const_cast<char*>(utf8.data()), utf8.length());
    return true;
}

// One SHA-256 context reused for every step.
class Sha256 {
public:
    // Fetching the digest once spares a lookup in each of the 5000 rounds. Either call can fail,
    // so Ok() must be tested before the first Begin().
    Sha256() : m_ctx(EVP_MD_CTX_new()), m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~Sha256()
    {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    bool Ok() const { return m_ctx && m_md; }
    // Starts the context afresh, so one object can run through Begin, Add and End again and again.
    bool Begin() { return EVP_DigestInit_ex2(m_ctx, m_md, nullptr) == 1; }
    bool Add(const unsigned char* data, size_t length) { return ::EVP_DigestUpdate(m_ctx, data, length) == 1; }
    bool End(unsigned char* out) { return EVP_DigestFinal_ex(m_ctx, out, nullptr) == 1; }

private:
    EVP_MD_CTX* m_ctx;
    EVP_MD* m_md;
};

// The SHA-256 variant of the SHA-crypt scheme with a fixed 5000 rounds and the salt
// used in full; produces the 43-character encoded hash only.
bool ShaCrypt256(const SecretBytes& key, const SecretBytes& salt, std::string& encoded)
{
    Sha256 sha;
    if (!sha.Ok()) return false;
    const unsigned char* k = key.data();
    const unsigned char* s = salt.data();
    const size_t kl = key.size();
    const size_t sl = salt.size();
    unsigned char alt[32];
    unsigned char tmp[32];
    // The first failing step turns ok false and the later hash steps are skipped, but control
    // still reaches the cleansing at the end.
    bool ok = true;

    // Digest B: key, salt, key.
    ok = ok && sha.Begin() && sha.Add(k, kl) && sha.Add(s, sl) && sha.Add(k, kl) && sha.End(alt);
    // Digest A: key, salt, B repeated over the key length, then the key's bits.
    ok = ok && sha.Begin() && sha.Add(k, kl) && sha.Add(s, sl);
    size_t cnt;
    // Adds kl bytes of B in all: a 70-byte key takes 32, 32 and then 6 bytes.
    for (cnt = kl; ok && cnt > 32; cnt -= 32) ok = sha.Add(alt, 32);
    ok = ok && sha.Add(alt, cnt);
    // Walks the bits of the key length from the lowest up, a set bit adding B and a clear bit the
    // key. Length 6, binary 110, adds the key, B, B.
    for (cnt = kl; ok && cnt > 0; cnt >>= 1) ok = (cnt & 1) ? sha.Add(alt, 32) : sha.Add(k, kl);
    // Digest A replaces B in alt here, so B must not be needed any more.
    ok = ok && sha.End(alt);
    // Byte sequence P from the key, S from the salt.
    ok = ok && sha.Begin();
    for (cnt = 0; ok && cnt < kl; ++cnt) ok = sha.Add(k, kl);
    ok = ok && sha.End(tmp);
    SecretBytes p(kl);
    // Stretches the digest to the key's length by repeating it: in a 40-byte key, bytes 32 to 39
    // equal bytes 0 to 7.
    for (cnt = 0; cnt < kl; ++cnt) p[cnt] = tmp[cnt % 32];
    ok = ok && sha.Begin();
    // alt[0] is the first byte of digest A, so the salt is added 16 to 271 times. This must run
    // before the rounds overwrite alt.
    for (cnt = 0; ok && cnt < 16u + alt[0]; ++cnt) ok = sha.Add(s, sl);
    ok = ok && sha.End(tmp);
    SecretBytes sb(sl);
    for (cnt = 0; cnt < sl; ++cnt) sb[cnt] = tmp[cnt % 32];
    // The rounds.
    for (int round = 0; ok && round < kShaCryptRounds; ++round) {
        ok = sha.Begin();
        // Each round hashes the previous digest together with P and S, and parity decides which
        // end the digest stands at. Round 0 is digest, P, since 0 divides by both 3 and 7; round 1
        // is P, S, P, digest.
        ok = ok && ((round & 1) ? sha.Add(p.data(), kl) : sha.Add(alt, 32));
        if (round % 3 != 0) ok = ok && sha.Add(sb.data(), sl);
        if (round % 7 != 0) ok = ok && sha.Add(p.data(), kl);
        ok = ok && ((round & 1) ? sha.Add(alt, 32) : sha.Add(p.data(), kl));
        ok = ok && sha.End(alt);
    }
    if (ok) {
        // Ten groups of three bytes give 40 characters, and the two bytes left over give 3 more.
        // The order is part of the format, so a changed row would make stored hashes fail to
        // verify.
        static const unsigned char order[10][3] = {{0, 10, 20},  {21, 1, 11}, {12, 22, 2}, {3, 13, 23},
                                                   {24, 4, 14},  {15, 25, 5}, {6, 16, 26}, {27, 7, 17},
                                                   {18, 28, 8},  {9, 19, 29}};
        encoded.clear();
        // Writes the lowest six bits first, unlike Base64, which begins with the highest.
        auto put = [&](unsigned w, int n) {
            while (n-- > 0) {
                encoded += kCryptAlphabet[w & 0x3f];
                w >>= 6;
            }
        };
        for (const auto& g : order) put((unsigned(alt[g[0]]) << 16) | (unsigned(alt[g[1]]) << 8) | alt[g[2]], 4);
        put((unsigned(alt[31]) << 8) | alt[30], 3);
    }
    OPENSSL_cleanse(alt, sizeof alt);
    OPENSSL_cleanse(tmp, sizeof tmp);
    return ok;
}

#define PBKDF2_LOG(level, text) ::VykCore::LogString((level), __FILE__, __LINE__, "vy_pbkdf2_crypt", (text))

bool vy_pbkdf2_crypt(const SecretBytes& password, const wxString& saltText, int iterations, std::string& encoded)
{
    const EVP_MD* md = EVP_get_digestbyname("sha512");
    if (!md) {
        PBKDF2_LOG(wxLOG_Error, "Message Digest method is not found.");
        return false;
    }
    bool valid = false;
    const std::string salt = fromBase64String(saltText, &valid);
    // A longer salt is accepted, but only its first 32 bytes enter the hash, so salts that differ
    // after those give the same result.
    if (!valid || salt.size() < kPbkdf2SaltSize) {
        PBKDF2_LOG(wxLOG_Warning, "Incorrect salt length");
        return false;
    }
    // Tested before the derivation starts, because when verifying the count comes from the stored
    // text.
    if (iterations > kPbkdf2MaxIterations) {
        PBKDF2_LOG(wxLOG_Error, wxString::Format("Iteration count %d refused: at most %d iterations are allowed.",
                                                 iterations, kPbkdf2MaxIterations));
        return false;
    }
    unsigned char hash[kPbkdf2HashSize];
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), kPbkdf2SaltSize, iterations, md,
                          sizeof hash, hash) != 1) {
        PBKDF2_LOG(wxLOG_Error, "PKCS5_PBKDF2_HMAC() failed.");
        return false;
    }
    encoded = toBase64StringASCII(std::string(reinterpret_cast<const char*>(hash), sizeof hash));
    OPENSSL_cleanse(hash, sizeof hash);
    return true;
}

#undef PBKDF2_LOG

// The salt is read by algorithm: "5" takes the text's own bytes, "pbkdf2" decodes it as Base64. An
// unknown algorithm returns false, so a text that names one does not verify.
bool ComputeHash(const wxString& algorithm, int iterations, const wxString& salt, const wxString& password,
                 std::string& encoded)
{
    SecretBytes key;
    if (!Utf8Bytes(password, key)) return false;
    if (algorithm == "5") {
        SecretBytes saltBytes;
        return Utf8Bytes(salt, saltBytes) && ShaCrypt256(key, saltBytes, encoded);
    }
    if (algorithm == "pbkdf2") return vy_pbkdf2_crypt(key, salt, iterations, encoded);
    return false;
}

// Leading decimal number of text; 0 when it does not begin with a digit; saturates.
int LeadingNumber(const wxString& text)
{
    long long value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c.GetValue() - '0');
        // Tested after each digit, so value never exceeds ten times INT_MAX plus 9 and cannot
        // overflow a long long.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

bool DigestInto(const wxString& algorithm, wxInputStream& input, wxMemoryBuffer& result)
{
    CEvpMdCtx ctx;
    const EVP_MD* md = CEvpMdCtx::GetDigestByName(algorithm.utf8_str());
    if (!md || ctx.DigestInit(md) != 1) return false;
    unsigned char buffer[4096];
    while (input.IsOk() && !input.Eof()) {
        input.Read(buffer, sizeof buffer);
        const size_t n = input.LastRead();
        if (n > 0 && ::EVP_DigestUpdate(ctx.Get(), buffer, n) != 1) return false;
        if (n == 0 && input.IsOk()) break; // nothing more without an error: the end
    }
    // End of stream is the normal way out of the loop. Another error means that only part of the
    // input was hashed, so the digest is not given out.
    if (input.GetLastError() != wxSTREAM_NO_ERROR && input.GetLastError() != wxSTREAM_EOF) return false;
    wxMemoryBuffer digest = ctx.DigestFinal();
    if (digest.GetDataLen() == 0) return false;
    result.Clear();
    result.AppendData(digest.GetData(), digest.GetDataLen());
    return true;
}

} // namespace

bool MakeVyHashedPassword(const wxString& algorithm, int iterations, const wxString& salt, const wxString& password,
                          wxString& result)
{
    std::string encoded;
    if (!ComputeHash(algorithm, iterations, salt, password, encoded)) return false;
    wxString text = "$" + algorithm + "$";
    // A count of 0 leaves the field out: "$5$salt$hash" against "$pbkdf2$1000$salt$hash".
    // GetVyHashedPassword reads both forms.
    if (iterations != 0) text << iterations << "$";
    text << salt << "$" << wxString::FromUTF8(encoded.data(), encoded.size());
    result = text;
    return true;
}

bool GetVyHashedPassword(const wxString& text, wxString& algorithm, int& iterations, wxString& salt, wxString& hash)
{
    if (text.empty() || text[0] != '$') return false;
    // The text is split from the right. In "$pbkdf2$1000$SALT$HASH" last is 17 and second is 12,
    // which leaves "pbkdf2$1000" as group1, and its own last "$" parts the algorithm from the
    // count.
    const size_t last = text.rfind('$');
    if (last == 0) return false;
    const size_t second = text.rfind('$', last - 1);
    if (second == 0 || second == wxString::npos) return false;
    wxString group1 = text.Mid(1, second - 1);
    const size_t split = group1.rfind('$');
    if (split != wxString::npos) {
        iterations = LeadingNumber(group1.Mid(split + 1));
        group1.Truncate(split);
    }
    algorithm = group1;
    salt = text.Mid(second + 1, last - second - 1);
    hash = text.Mid(last + 1);
    return true;
}

bool VerifyVyHashedPassword(const wxString& text, const wxString& password)
{
    wxString algorithm, salt, hash;
    // Stays 0 when the text has no count field, since the split then leaves it alone.
    int iterations = 0;
    if (!GetVyHashedPassword(text, algorithm, iterations, salt, hash)) return false;
    std::string encoded;
    if (!ComputeHash(algorithm, iterations, salt, password, encoded)) return false;
    const wxScopedCharBuffer stored = hash.utf8_str();
    // The lengths are compared first because CRYPTO_memcmp reads encoded.size() bytes from both
    // sides.
    return stored.length() == encoded.size() && CRYPTO_memcmp(stored.data(), encoded.data(), encoded.size()) == 0;
}

bool Digest(const wxString& algorithm, wxInputStream& input, wxMemoryBuffer& result)
{
    return DigestInto(algorithm, input, result);
}

bool Digest(const wxString& algorithm, const wxString& text, wxMemoryBuffer& result)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (utf8.length() == 0 && !text.empty()) return false;
    // The stream reads the buffer in place, so utf8 must outlive it.
    wxMemoryInputStream input(utf8.data(), strnlen(utf8.data(), utf8.length()));
    return DigestInto(algorithm, input, result);
}

bool DigestFile(const wxString& algorithm, const wxString& path, wxMemoryBuffer& result)
{
    // A FIFO or a device is no file to digest: the open neither waits on one nor reads it.
    const int fd = VykPlatform::OpenRegularFile(path.utf8_str(), VykPlatform::Links::Follow);
    if (fd < 0) return false;
    wxLogNull quiet; // a read failure is reported by the result alone
    wxFileInputStream input(fd); // owns and closes fd
    return DigestInto(algorithm, input, result);
}

} // namespace VykCore
