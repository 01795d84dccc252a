#pragma once
// Identity of threads: the kernel's id, a handle by which another thread reads a thread's CPU
// time, its name for the system tools. No system thread type crosses this interface.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// The kernel's id of the calling thread (what ps and /proc show).
VYK_EXPORT uint64_t CurrentThreadId();

// A live thread, as far as reading its CPU time goes. Valid until the thread ends.
struct ThreadHandle {
    uint64_t value = 0;
};
// The calling thread's handle.
VYK_EXPORT ThreadHandle CurrentThreadHandle();
// CPU time (kernel plus user) of a live thread in ms, 0 when unavailable.
VYK_EXPORT uint64_t ThreadCpuMs(ThreadHandle thread);
// CPU time of the calling thread in ms, 0 when unavailable.
VYK_EXPORT uint64_t CurrentThreadCpuMs();
// Names the calling thread for the system tools (cut to what the kernel keeps).
VYK_EXPORT void SetCurrentThreadName(const char* name);

} // namespace VykPlatform
