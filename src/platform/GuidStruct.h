#pragma once
// The 16-byte GUID structure of the platform, laid out as the host expects it.
#include <cstdint>

namespace VykPlatform {

struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef _GUID GUID;
static_assert(sizeof(_GUID) == 16, "GUID must be 16 bytes");

} // namespace VykPlatform
