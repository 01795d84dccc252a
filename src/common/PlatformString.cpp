/*
 * Builds the platform line from the kernel's release and machine strings, or gives the bare system
 * name when they cannot be had.
 */
#include "common/PlatformString.h"
#include "platform/System.h"
#include <cstdio>

namespace VykCore {

wxString GetPlatformString()
{
    VykPlatform::KernelInfo kernel;
    if (!VykPlatform::GetKernelInfo(kernel)) return "Linux";
    unsigned major = 0, minor = 0, patch = 0;
    // Numbers that do not parse stay 0: "6.1-rc3" gives 6, 1 and 0.
    std::sscanf(kernel.release.c_str(), "%u.%u.%u", &major, &minor, &patch);
    const std::string& machine = kernel.machine;
    const char* arch = "unknown";
    if (machine == "x86_64")
        arch = "x86_64";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        arch = "i386";
    else if (machine == "ia64")
        arch = "ia64";
    else if (machine == "aarch64")
        arch = "aarch64";
    return wxString::Format("Linux;%u;%u;%u;;%s;0;0;0", major, minor, patch, arch);
}

} // namespace VykCore
