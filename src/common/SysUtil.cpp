#include "common/SysUtil.h"
#include "platform/Clock.h"

namespace VykCore {

unsigned int SystemTickCount()
{
    return static_cast<unsigned int>(VykPlatform::MonotonicMillis() & 0xFFFFFFFFu);
}

long long TimeNowMillis()
{
    return VykPlatform::WallClockMillis();
}

} // namespace VykCore
