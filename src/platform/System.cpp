/*
 * Copies two of uname's texts into info, which stays untouched on failure.
 */
#include "platform/System.h"
#include <sys/utsname.h>

namespace VykPlatform {

bool GetKernelInfo(KernelInfo& info)
{
    struct utsname u;
    if (uname(&u) != 0) return false;
    info.release = u.release;
    info.machine = u.machine;
    return true;
}

} // namespace VykPlatform
