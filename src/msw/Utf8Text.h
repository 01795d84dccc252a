#pragma once
// The UTF-8 bytes that the platform layer reports, as text: every byte sequence kept whole,
// an embedded NUL too.
#include <string>
#include <wx/string.h>

namespace VykCore {

inline wxString TextFromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

} // namespace VykCore
