#pragma once
// Small facts about processes and the machine: a process's image path, the processor count,
// whether the process runs with administrative rights, and uname's texts.
#include <cstdint>
#include <string>
#include "platform/Export.h"
#include "platform/HostNames.h"

namespace VykPlatform {

// The full path of the program a process runs (/proc/PID/exe). False with error (an errno
// value: ENOENT no such process, EACCES not allowed to look) otherwise.
VYK_EXPORT bool ProcessImagePath(unsigned long pid, std::string& out, int* error = nullptr);
// The number of logical processors online: ProcessorCount() of platform/HostNames.h.
// Whether the process has administrative rights (effective user root).
VYK_EXPORT bool ProcessIsElevated();

struct UnameInfo {
    std::string name, release, version, machine;
};
VYK_EXPORT bool GetUname(UnameInfo& out);

} // namespace VykPlatform
