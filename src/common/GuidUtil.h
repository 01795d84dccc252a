#pragma once
// GUID functions. The text form is 36 lower-case characters
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" without braces; the first two bytes of Data4
// form the fourth group, the other six the fifth.
#include <wx/string.h>
#include "platform/Export.h"
#include "platform/GuidStruct.h"

namespace VykCore {

using VykPlatform::_GUID;
using VykPlatform::GUID;

// Fills the 16 bytes from the cryptographic random generator (no version or variant bits).
VYK_EXPORT void New(_GUID* guid);
// Reads the text form; false (GUID untouched) unless it is exactly 36 characters with
// "-" at offsets 8, 13, 18 and 23 and hex digits everywhere else. Braces are refused.
VYK_EXPORT bool Parse(const wxString& text, _GUID* guid);
VYK_EXPORT bool Equals(const _GUID* a, const _GUID* b);
VYK_EXPORT void Copy(_GUID* dest, const _GUID* src);
VYK_EXPORT void Clear(_GUID* guid);
// The text form; empty for a null pointer.
VYK_EXPORT wxString toString(const _GUID* guid);

} // namespace VykCore
