#pragma once
// UTF-8 and hex-digit primitives shared by the text functions and the Lua string adapters
// (library-internal).
#include <cstddef>
#include <cstdint>

namespace VykPlatform {

// Writes the UTF-8 form of a code point into out (up to 4 bytes) and returns its
// length; 0 for a surrogate or a value above U+10FFFF, which have no UTF-8 form.
size_t EncodeUtf8(uint32_t codePoint, char out[4]);
// The offset of the first byte of the first illegal sequence, or length when all of
// it is legal UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
size_t FindInvalidUtf8(const char* bytes, size_t length);
inline bool IsValidUtf8(const char* bytes, size_t length) { return FindInvalidUtf8(bytes, length) == length; }

// The value of an ASCII hex digit, -1 for any other character.
inline int HexDigitValue(uint32_t c)
{
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

} // namespace VykPlatform
