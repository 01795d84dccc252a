/*
 * Creates, reads, compares and prints 16-byte ids in structs the caller owns, with no state kept
 * between calls. New and Equals treat the struct as raw bytes, while Parse and toString go through
 * its numeric fields, so the text does not depend on the machine's byte order.
 */
#include "common/GuidUtil.h"
#include "common/Utf8Text.h"
#include "platform/Random.h"
#include <openssl/rand.h>
#include <cstdlib>
#include <cstring>

namespace VykCore {

void New(_GUID* guid)
{
    if (!guid) return;
    unsigned char bytes[sizeof(_GUID)];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The generator could not deliver: take the bytes from the kernel instead of
        // handing out a predictable id.
        if (!VykPlatform::RandomBytes(bytes, sizeof bytes)) abort();
    }
    memcpy(guid, bytes, sizeof bytes);
}

bool Parse(const wxString& text, _GUID* guid)
{
    if (!guid || text.length() != 36) return false;
    unsigned char nibbles[32];
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
        const wxUniChar::value_type c = text[i].GetValue();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const int d = HexDigitValue(c);
        if (d < 0) return false;
        nibbles[n++] = static_cast<unsigned char>(d);
    }
    // Folds hex digits into a number, highest first: the digits 1, a, 2, b give 0x1a2b. Offsets
    // count digits without hyphens, so the groups start at 0, 8, 12, 16 and 20.
    auto value = [&nibbles](size_t from, size_t count) {
        uint32_t v = 0;
        for (size_t i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
        return v;
    };
    guid->Data1 = value(0, 8);
    guid->Data2 = static_cast<uint16_t>(value(8, 4));
    guid->Data3 = static_cast<uint16_t>(value(12, 4));
    for (size_t i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(value(16 + 2 * i, 2));
    return true;
}

bool Equals(const _GUID* a, const _GUID* b)
{
    // Two null pointers are equal; a null and a real id are not.
    if (!a || !b) return a == b;
    return memcmp(a, b, sizeof(_GUID)) == 0;
}

void Copy(_GUID* dest, const _GUID* src)
{
    if (dest && src) memmove(dest, src, sizeof(_GUID));
}

void Clear(_GUID* guid)
{
    if (guid) memset(guid, 0, sizeof(_GUID));
}

wxString toString(const _GUID* g)
{
    if (!g) return wxString();
    return wxString::Format("%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned long)g->Data1,
                            unsigned(g->Data2), unsigned(g->Data3), unsigned(g->Data4[0]), unsigned(g->Data4[1]),
                            unsigned(g->Data4[2]), unsigned(g->Data4[3]), unsigned(g->Data4[4]),
                            unsigned(g->Data4[5]), unsigned(g->Data4[6]), unsigned(g->Data4[7]));
}

} // namespace VykCore
