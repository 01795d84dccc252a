#pragma once
// One-line description of the platform the library runs on.
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {
// Fields separated by ";": the system name, kernel major, minor and patch version, an empty
// service-pack field, the processor architecture ("x86_64", "i386", "ia64", "aarch64" or
// "unknown"), suite mask, product type and product info (0 each: Linux has none of them).
// Never fails; at worst the system name alone.
VYK_EXPORT wxString GetPlatformString();
} // namespace VykCore
