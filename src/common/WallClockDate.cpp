/*
 * Turns the platform clock's milliseconds into the framework's dates.
 */
#include "common/WallClockDate.h"
#include "platform/Clock.h"

namespace VykCore {

namespace {
int64_t WholeSecondsMs(int64_t ms)
{
    // Rounds down, not toward zero: -1500 gives -1 - 1 = -2, so -2000 ms.
    const int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    return s * 1000;
}
} // namespace

wxDateTime WallClockDateTime()
{
    return wxDateTime(wxLongLong(WholeSecondsMs(VykPlatform::WallClockMillis())));
}

wxDateTime WallClockDateTimeMs()
{
    return wxDateTime(wxLongLong(VykPlatform::WallClockMillis()));
}

wxDateTime WallClockToday()
{
    return WallClockDateTime().ResetTime();
}

} // namespace VykCore
