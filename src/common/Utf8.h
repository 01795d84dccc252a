#pragma once
// The UTF-8 primitives of the platform layer under the library's names.
#include "platform/Utf8.h"

namespace VykCore {
using VykPlatform::DecodeUtf8;
using VykPlatform::EncodeUtf8;
using VykPlatform::FindInvalidUtf8;
using VykPlatform::HexDigitValue;
using VykPlatform::IsValidUtf8;
} // namespace VykCore
