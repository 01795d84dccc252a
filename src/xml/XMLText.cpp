/*
 * Converts the parser's UTF-8 to wxString and prepares document text for error logs. The overloads
 * for NUL-terminated text go through AssignParserText, which widens up to 256 ASCII bytes on the
 * stack and hands everything else to the strict decoder that takes a length. Scratch that may hold
 * a value is wiped after use. MaskForLog works apart from these, replacing characters one for one
 * so that positions in a message still match the document.
 */
#include "xml/XMLText.h"

#include "common/StringUtil.h"

#include <openssl/crypto.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace VykCore {

namespace {

// A colon counts as part of the name, so MaskForLog picks up a prefixed name whole and
// IsSecretName takes the prefix off.
bool IsNameChar(char c)
{
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '=' || c == '"' ||
             c == '\'' || c == '/');
}

// "x:Password" is compared as "Password". A name that is not valid UTF-8 converts to an empty text
// and matches nothing.
bool IsSecretName(const std::string& rawName, const wxArrayString& secrets)
{
    std::string local = rawName;
    const size_t colon = local.rfind(':');
    if (colon != std::string::npos)
        local = local.substr(colon + 1);
    const wxString name = wxString::FromUTF8(local.data(), local.size());
    for (size_t i = 0; i < secrets.size(); ++i)
        if (!name.empty() && name.IsSameAs(secrets[i], false))
            return true;
    return false;
}

} // namespace

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// With pw as a secret, pw = "ab" becomes pw = "**". The scan goes from each "=" back over blanks
// to the name, then forward to the quote.
std::string MaskForLog(const char* text, size_t len, const wxArrayString& secrets, bool dropLead)
{
    std::string s(text, len);
    // Secret values are found on the text as the parser saw it (any XML blank around "="),
    // before the blanks are made printable.
    if (!secrets.empty()) {
        for (size_t eq = s.find('='); eq != std::string::npos; eq = s.find('=', eq + 1)) {
            size_t end = eq;
            while (end > 0 && IsBlank(s[end - 1]))
                --end;
            size_t start = end;
            while (start > 0 && IsNameChar(s[start - 1]))
                --start;
            if (start == end || !IsSecretName(s.substr(start, end - start), secrets))
                continue;
            size_t q = eq + 1;
            while (q < s.size() && IsBlank(s[q]))
                ++q;
            if (q >= s.size() || (s[q] != '"' && s[q] != '\''))
                continue;
            const char quote = s[q];
            // A value with no closing quote is masked to the end of the text, as the excerpt may
            // stop inside it.
            size_t i = q + 1;
            for (; i < s.size() && s[i] != quote; ++i)
                s[i] = '*';
            eq = i < s.size() ? i : s.size() - 1;
        }
    }
    for (char& c : s) {
        if (c == '\t')
            c = '.';
        else if (c == '\r' || c == '\n')
            c = ' ';
    }
    if (dropLead) {
        // Without any "<" the whole text may be the tail of a value, so all of it becomes dots.
        const size_t lt = s.find('<');
        for (size_t i = 0; i < (lt == std::string::npos ? s.size() : lt); ++i)
            s[i] = '.';
    }
    return s;
}

void AssignParserUtf8(wxString& result, const char* utf8, size_t len)
{
    if (!utf8 || len == 0) {
        result.clear();
        return;
    }
    wchar_t local[256];
    // A sequence takes at least one byte for each character it gives, so len characters are
    // enough.
    wchar_t* out = len <= 256 ? local : new wchar_t[len];
    size_t n = 0;
    bool ok = true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    const unsigned char* end = p + len;
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            out[n++] = static_cast<wchar_t>(c);
            ++p;
            continue;
        }
        int extra;
        unsigned cp;
        // The bytes E2 82 AC start with cp = 2, then become 0x82 and 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            ok = false;
            break;
        }
        // p still stands on the lead byte, so a three-byte sequence with two bytes left fails
        // here.
        if (end - p <= extra) {
            ok = false;
            break;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest value each length may carry; C0 80 gives 0, below 0x80, and is refused as
        // overlong.
        static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ok = false;
            break;
        }
        out[n++] = static_cast<wchar_t>(cp);
        p += extra + 1;
    }
    if (ok)
        result.assign(out, n);
    else
        result.clear();
    if (out != local) {
        OPENSSL_cleanse(out, len * sizeof(wchar_t));
        delete[] out;
    } else {
        OPENSSL_cleanse(local, n * sizeof(wchar_t));
    }
}

namespace {

// Widens the bytes to characters while they are ASCII; returns how many were.
size_t WidenAscii(const unsigned char* p, size_t len, wchar_t* out)
{
    size_t n = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    // Sixteen bytes at a time. A set top bit means a byte that is not ASCII; the plain loop below
    // then takes the ASCII bytes in front of it.
    for (; n + 16 <= len; n += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        if (_mm_movemask_epi8(bytes) != 0)
            break;
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
        const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
        __m128i* to = reinterpret_cast<__m128i*>(out + n);
        _mm_storeu_si128(to, _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(hi, zero));
    }
#endif
    for (; n < len && p[n] < 0x80; ++n)
        out[n] = static_cast<wchar_t>(p[n]);
    return n;
}

// Takes NUL-terminated parser text that is short ASCII (names, most values) straight;
// anything else goes to the full conversion. `secret`: the copy on the stack is wiped.
void AssignParserText(wxString& result, const char* utf8, bool secret)
{
    if (!utf8) {
        result.clear();
        return;
    }
    const size_t len = std::strlen(utf8);
    if (len > 256) {
        AssignParserUtf8(result, utf8, len);
        return;
    }
    wchar_t local[256];
    const size_t n = WidenAscii(reinterpret_cast<const unsigned char*>(utf8), len, local);
    if (n == len)
        result.assign(local, n);
    if (secret)
        OPENSSL_cleanse(local, n * sizeof(wchar_t));
    // The strict decoder starts again from the first byte; the widened beginning is not used.
    if (n != len)
        AssignParserUtf8(result, utf8, len);
}

} // namespace

void AssignParserUtf8(wxString& result, const char* utf8)
{
    AssignParserText(result, utf8, true);
}

void AssignParserName(wxString& result, const char* utf8)
{
    AssignParserText(result, utf8, false);
}

wxString LogSafeText(const std::string& bytes)
{
    return BytesToWxStringKeepingBytes(bytes.data(), bytes.size());
}

} // namespace VykCore
