#pragma once
// Properties of memory pages.
#include <cstddef>
#include "platform/Export.h"

namespace VykPlatform {

// Leaves the pages that hold [p, p + n) out of core dumps (every page the range touches, so
// whatever else shares them is left out too). False when the system refused; nothing
// changes for n == 0.
VYK_EXPORT bool ExcludeFromCoreDump(void* p, size_t n);

} // namespace VykPlatform
