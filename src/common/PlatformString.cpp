#include "common/PlatformString.h"
#include <sys/utsname.h>
#include <cstdio>
#include <cstring>

namespace VykCore {

wxString GetPlatformString()
{
    struct utsname u;
    if (uname(&u) != 0) return "Linux";
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    const char* arch = "unknown";
    if (!std::strcmp(u.machine, "x86_64"))
        arch = "x86_64";
    else if (u.machine[0] == 'i' && !std::strcmp(u.machine + 2, "86"))
        arch = "i386";
    else if (!std::strcmp(u.machine, "ia64"))
        arch = "ia64";
    else if (!std::strcmp(u.machine, "aarch64"))
        arch = "aarch64";
    return wxString::Format("Linux;%u;%u;%u;;%s;0;0;0", major, minor, patch, arch);
}

} // namespace VykCore
