#pragma once
// What the running system tells about itself.
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

struct KernelInfo {
    std::string release;   // "6.1.0-18-amd64"
    std::string machine;   // "x86_64", "aarch64", "i686"...
};
// The running kernel's release and machine; false when the system does not tell.
VYK_EXPORT bool GetKernelInfo(KernelInfo& info);

} // namespace VykPlatform
