#pragma once
// Properties of memory pages; memory for secrets.
#include <cstddef>
#include "platform/Export.h"

namespace VykPlatform {

// The size of a memory page in bytes.
VYK_EXPORT size_t PageSize();

// Leaves the pages that hold [p, p + n) out of core dumps (every page the range touches, so
// whatever else shares them is left out too). False when the system refused; nothing
// changes for n == 0.
VYK_EXPORT bool ExcludeFromCoreDump(void* p, size_t n);

// n bytes on pages of their own, left out of core dumps before anything is stored in them;
// null when they cannot be had. For secrets: each allocation takes whole pages.
VYK_EXPORT void* AllocateUndumped(size_t n);
// Wipes and returns what AllocateUndumped gave for the same n.
VYK_EXPORT void FreeUndumped(void* p, size_t n);

} // namespace VykPlatform
