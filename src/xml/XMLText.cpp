#include "xml/XMLText.h"

#include "common/StringUtil.h"

#include <openssl/crypto.h>

namespace VykCore {

namespace {

bool IsNameChar(char c)
{
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '=' || c == '"' ||
             c == '\'' || c == '/');
}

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

// Takes NUL-terminated parser text whose leading run is short ASCII (names, most values)
// in the one pass that finds its end; anything else goes to the full conversion.
// `secret`: the copy on the stack is wiped.
void AssignParserText(wxString& result, const char* utf8, bool secret)
{
    if (!utf8) {
        result.clear();
        return;
    }
    wchar_t local[256];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    size_t n = 0;
    for (; n < 256; ++n) {
        const unsigned c = p[n];
        if (c == 0 || c >= 0x80)
            break;
        local[n] = static_cast<wchar_t>(c);
    }
    const bool done = n < 256 && p[n] == 0;
    if (done)
        result.assign(local, n);
    if (secret)
        OPENSSL_cleanse(local, n * sizeof(wchar_t));
    if (!done)
        AssignParserUtf8(result, utf8, n + std::strlen(utf8 + n));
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
