/*
 * Turns one code point into bytes and scans byte runs for the first illegal sequence, with no
 * shared state. The scan accepts just the sequences the encoder can write, so both must keep the
 * same limits.
 */
#include "platform/Utf8Codec.h"

namespace VykPlatform {

size_t EncodeUtf8(uint32_t c, char out[4])
{
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return 0;
    if (c < 0x10000) {
        // U+20AC becomes E2 82 AC.
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF) return 0;
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

size_t FindInvalidUtf8(const char* bytes, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) n = 3;
        else if (b >= 0xF0 && b <= 0xF4) n = 4;
        else return i; // a trailing byte, an overlong lead (C0, C1) or above F4
        // Must come before p[i + 1] is read; a sequence cut off by the end counts as illegal.
        if (length - i < n) return i;
        const unsigned char b1 = p[i + 1];
        // The second byte's range shuts out overlong forms, surrogates and values above U+10FFFF:
        // ED A0 80 (U+D800) fails as A0 > 9F.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;
        if (b1 < lo || b1 > hi) return i;
        for (size_t k = 2; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
        }
        i += n;
    }
    return length;
}

} // namespace VykPlatform
