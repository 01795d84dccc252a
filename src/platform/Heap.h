#pragma once
// The process heap.
#include "platform/Export.h"

namespace VykPlatform {

// Gives the free memory that the heap holds back to the system (after a large amount of it
// was freed at once, for example by a full collection of a big Lua state).
VYK_EXPORT void ReleaseFreeHeap();

} // namespace VykPlatform
