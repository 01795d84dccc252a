#pragma once
// Small facts about the process and the machine: whether the process runs with administrative
// rights, and uname's texts. (Image paths: Process.h; the processor count: HostNames.h.)
#include <cstdint>
#include <string>
#include "platform/Export.h"
#include "platform/HostNames.h"

namespace VykPlatform {

// Whether the process has administrative rights (effective user root).
VYK_EXPORT bool ProcessIsElevated();

struct UnameInfo {
    std::string name, release, version, machine;
};
VYK_EXPORT bool GetUname(UnameInfo& out);

} // namespace VykPlatform
