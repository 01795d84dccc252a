#include "platform/SysFacts.h"
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace VykPlatform {

bool ProcessIsElevated()
{
    return geteuid() == 0;
}

bool GetUname(UnameInfo& out)
{
    struct utsname u;
    if (uname(&u) != 0) return false;
    out.name = u.sysname;
    out.release = u.release;
    out.version = u.version;
    out.machine = u.machine;
    return true;
}

} // namespace VykPlatform
