#pragma once
// UTF-8 bytes to and from text (wxString). The byte codec is the platform layer's
// (platform/Utf8Codec.h); its functions are here under the library's names too.
#include <string>
#include <wx/string.h>
#include "platform/Utf8Codec.h"

namespace VykCore {
using VykPlatform::EncodeUtf8;
using VykPlatform::FindInvalidUtf8;
using VykPlatform::HexDigitValue;
using VykPlatform::IsValidUtf8;

// Reads the bytes as UTF-8 into text; false (text untouched) when they are not legal UTF-8.
inline bool DecodeUtf8(const char* bytes, size_t length, wxString& text)
{
    if (!IsValidUtf8(bytes, length)) return false;
    text = wxString::FromUTF8Unchecked(bytes, length);
    return true;
}

// The UTF-8 bytes that the platform layer reports, as text: every byte sequence kept whole,
// an embedded NUL too.
inline wxString TextFromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

} // namespace VykCore
