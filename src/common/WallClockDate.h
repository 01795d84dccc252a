#pragma once
// The wall clock as the framework's dates, read through the platform's clock.
#include <wx/datetime.h>
#include "platform/Export.h"

namespace VykCore {
// Now, to the second (as the framework's own Now gives it).
VYK_EXPORT wxDateTime WallClockDateTime();
// Now, to the millisecond (as the framework's UNow gives it).
VYK_EXPORT wxDateTime WallClockDateTimeMs();
// The start of today in local time (as the framework's Today gives it).
VYK_EXPORT wxDateTime WallClockToday();
} // namespace VykCore
