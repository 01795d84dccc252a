#pragma once
// Sleeping of the calling thread.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// Sleeps for ms milliseconds (the whole time: a signal that interrupts the sleep does not
// shorten it).
VYK_EXPORT void SleepMs(uint32_t ms);

} // namespace VykPlatform
