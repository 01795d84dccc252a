/*
 * Keeps a secret XOR-masked in a malloc block and hands out unmasked copies on request. The assign
 * overloads bring their text to UTF-8 and end in Take, which replaces the old block with a newly
 * masked one. getContentsUtf8 unmasks into a new block, and getContentsBase64 decodes such a
 * block. A block handed out has to come back through FreeContents with its length, since the
 * object keeps no record of it. The text stream converts secrets in buffers of its own and wipes
 * them the same way.
 */
#include "common/SecureString.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "logging/Log.h"

namespace {

// Mask base: stored byte i is content byte i XOR low8(kMaskBase + i).
constexpr unsigned kMaskBase = 0x5A;

// XOR undoes itself, so the same call masks and unmasks, provided p is the start of the contents.
// Byte 0 uses 0x5A, so 'A' (0x41) is stored as 0x1B; at i = 166 the sum is 256 and its low byte 0.
void MaskInPlace(unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] ^= static_cast<unsigned char>(kMaskBase + i);
}

} // namespace

// Copies the masked bytes as they are, with no clear text in between. The size is set only once
// the block exists, so a failed allocation gives an empty string.
wxSecureString::wxSecureString(const wxSecureString& other)
{
    if (other.m_size == 0 || !other.m_data)
        return;
    m_data = static_cast<unsigned char*>(std::malloc(other.m_size));
    if (!m_data)
        return;
    std::memcpy(m_data, other.m_data, other.m_size);
    m_size = other.m_size;
}

// The argument is already a copy, so assigning a string to itself works. If that copy ran out of
// memory, it is empty and so is the left side afterwards.
wxSecureString& wxSecureString::operator=(wxSecureString other)
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    other.Scrub();
    return *this;
}

void wxSecureString::Scrub()
{
    if (m_data) {
        // Must come before free, while the block and its size are still known.
        OPENSSL_cleanse(m_data, m_size);
        std::free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
}

void wxSecureString::Take(const char* utf8, size_t len)
{
    // The old contents go first, so utf8 must not point into this object's own buffer, and a
    // failed allocation below leaves the string empty.
    Scrub();
    if (!utf8 || len == 0)
        return;
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(len + 1));
    if (!buf)
        return;
    std::memcpy(buf, utf8, len);
    // This zero byte stays unmasked and is not counted in m_size. A copied object has no such
    // byte, so the stored bytes must be read by length.
    buf[len] = 0;
    MaskInPlace(buf, len);
    m_data = buf;
    m_size = len;
}

void wxSecureString::assign(const char* utf8)
{
    Take(utf8, utf8 ? std::strlen(utf8) : 0);
}

void wxSecureString::assign(const wchar_t* text)
{
    if (!text || !*text) {
        // Empty text means "no secret": never keep the previous one behind.
        Scrub();
        return;
    }
    const size_t wlen = std::wcslen(text);
    // The first call only measures. Because wlen leaves out the terminator, need does too.
    const size_t need = wxConvUTF8.FromWChar(nullptr, 0, text, wlen);
    if (need == wxCONV_FAILED) {
        Scrub();
        return;
    }
    char* tmp = static_cast<char*>(std::malloc(need + 1));
    if (!tmp) {
        Scrub();
        return;
    }
    const size_t got = wxConvUTF8.FromWChar(tmp, need, text, wlen);
    if (got == wxCONV_FAILED)
        Scrub();
    else
        Take(tmp, got);
    // The clear UTF-8 text is wiped over its whole allocation, whichever branch was taken.
    FreeContents(tmp, need + 1);
}

void wxSecureString::assign(const wxString& text)
{
    // The overload called here measures with wcslen, so text after an embedded NUL is dropped.
    assign(text.wc_str());
}

void wxSecureString::getContentsUtf8(char*& out, size_t& len, bool) const
{
    out = nullptr;
    // Set before the checks, so a failed allocation gives a null out with a nonzero len; callers
    // must test out.
    len = static_cast<size_t>(m_size);
    if (m_size == 0 || !m_data)
        return;
    char* buf = static_cast<char*>(std::malloc(m_size + 1));
    if (!buf)
        return;
    std::memcpy(buf, m_data, m_size);
    MaskInPlace(reinterpret_cast<unsigned char*>(buf), m_size);
    buf[m_size] = 0;
    out = buf;
}

bool wxSecureString::getContentsBase64(unsigned char*& out, size_t& len) const
{
    out = nullptr;
    len = 0;
    if (m_size == 0 || !m_data)
        return false;
    char* clear = nullptr;
    size_t clearLen = 0;
    getContentsUtf8(clear, clearLen);
    // The encoded size is enough room: four Base64 characters give at most three bytes, so the 8
    // of "c2VjcmV0" decode to the 6 of "secret". No terminator is added.
    unsigned char* result = static_cast<unsigned char*>(std::malloc(m_size));
    if (!clear || !result) {
        FreeContents(clear, clearLen + 1);
        std::free(result);
        return false;
    }

    // Drops errors left by earlier OpenSSL calls, so that the loop below logs those of this
    // decoding.
    ERR_clear_error();
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* src = BIO_new_mem_buf(clear, static_cast<int>(clearLen));
    unsigned char chunk[512];
    if (b64 && src) {
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
        BIO* chain = BIO_push(b64, src);
        // The chain now owns both BIOs. Clearing the pointers keeps the two BIO_free calls below
        // from freeing them again; those calls serve the case where just one BIO was created.
        src = nullptr;
        b64 = nullptr;
        int n;
        while ((n = BIO_read(chain, chunk, sizeof chunk)) > 0) {
            // A decoded text is never longer than its Base64 form.
            if (len + static_cast<size_t>(n) > m_size)
                n = static_cast<int>(m_size - len);
            std::memcpy(result + len, chunk, static_cast<size_t>(n));
            len += static_cast<size_t>(n);
            if (len == m_size)
                break;
        }
        BIO_free_all(chain);
    }
    BIO_free(b64);
    BIO_free(src);

    unsigned long e;
    // Decoding errors are logged but do not change the result: the function still returns true,
    // with len telling how many bytes were decoded.
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        VYK_LOG(wxLOG_Warning, "Base64 decode OpenSSL %.256s", text);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    FreeContents(clear, clearLen + 1);
    out = result;
    return true;
}

void wxSecureString::FreeContents(void* p, size_t len)
{
    if (!p)
        return;
    OPENSSL_cleanse(p, len);
    std::free(p);
}

void wxSecureString::Cleanse(void* p, size_t len)
{
    if (p)
        OPENSSL_cleanse(p, len);
}

wxSecureTextOutputStream::wxSecureTextOutputStream(wxOutputStream& s, wxEOL mode, const wxMBConv& conv)
    : wxTextOutputStream(s, mode, conv)
{
}

wxSecureTextOutputStream::~wxSecureTextOutputStream() = default;

void wxSecureTextOutputStream::Write(const void* bytes, size_t count)
{
    m_output.Write(bytes, count);
}

void wxSecureTextOutputStream::WriteString(const wxString& text)
{
    const size_t n = text.length();
    size_t lineFeeds = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        if (*it == wxT('\n'))
            ++lineFeeds;
    // Room for every character, a line feed possibly doubled, and the end.
    const size_t room = n + lineFeeds + 1;
    // For "a", line feed, "b" in DOS mode the room is 3 + 1 + 1 = 5, which is exactly filled by a,
    // CR, LF, b and the zero.
    wchar_t* wide = static_cast<wchar_t*>(std::malloc(room * sizeof(wchar_t)));
    if (!wide)
        return;
    size_t w = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wchar_t c = static_cast<wchar_t>(*it);
        if (c != L'\n') {
            wide[w++] = c;
            continue;
        }
        // wxEOL_NATIVE does not arrive here, as the base class constructor replaces it with the
        // platform's own mode.
        switch (m_mode) {
        case wxEOL_UNIX:
            wide[w++] = L'\n';
            break;
        case wxEOL_MAC:
            wide[w++] = L'\r';
            break;
        case wxEOL_DOS:
            wide[w++] = L'\r';
            wide[w++] = L'\n';
            break;
        default:
            wxFAIL_MSG(wxT("unknown EOL mode"));
            wide[w++] = L'\n';
            break;
        }
    }
    wide[w] = 0;

    const size_t need = m_conv->FromWChar(nullptr, 0, wide, w);
    if (need != wxCONV_FAILED) {
        char* bytes = static_cast<char*>(std::malloc(need + 1));
        if (bytes) {
            const size_t got = m_conv->FromWChar(bytes, need, wide, w);
            if (got != wxCONV_FAILED) {
                bytes[got < need ? got : need] = 0;
                m_output.Write(bytes, std::strlen(bytes));
            }
            wxSecureString::FreeContents(bytes, need + 1);
        }
    }
    for (size_t i = 0; i < w; ++i)
        wide[i] = L' ';
    // The wipe covers the room allocated, not just the characters used.
    wxSecureString::FreeContents(wide, room * sizeof(wchar_t));
}
