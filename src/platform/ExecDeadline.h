#pragma once
// Runs a piece of interpreter code with a bound on its wall-clock time.
//
// The code runs on the calling thread. When the deadline passes while the thread is executing
// inside the named module (the interpreter's own machine code, found from one address in it),
// the run is abandoned: control returns to RunWithDeadline, which reports the overrun. While
// the thread is anywhere else (the C library, our own callbacks, the allocator) the escape
// waits and is retried a millisecond later, so no lock of the C library and no half-done
// update of ours is ever left behind. The abandoned interpreter state must not be touched
// again: its memory is to be thrown away whole by the caller.
//
// Each thread that runs code here gets one timer and one real-time signal number of its own
// (SIGRTMIN + 7, handled here). The timer is not disarmed after a run, so that runs in quick
// succession cost no system call: up to timeoutMs after the last run the thread may receive
// that signal once more, which interrupts a blocking call of the thread with EINTR.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

enum class DeadlineResult { Completed, Expired, Unavailable };

// The executable range of the loaded module that holds address; false when none is found.
VYK_EXPORT bool ModuleCodeRange(const void* address, uintptr_t& begin, uintptr_t& end);

// Calls fn(context) with the deadline armed. Completed: fn returned. Expired: fn was abandoned
// after timeoutMs. Unavailable: the timer could not be set up (fn is not called).
// Not reentrant on one thread.
VYK_EXPORT DeadlineResult RunWithDeadline(void (*fn)(void*), void* context, uint32_t timeoutMs,
                                          uintptr_t codeBegin, uintptr_t codeEnd);

// Marks a stretch of the run's callbacks (native code called by the interpreter, which may
// call back into it) where no escape may happen; nests. No effect outside RunWithDeadline.
VYK_EXPORT void DeadlineHold();
VYK_EXPORT void DeadlineRelease();

} // namespace VykPlatform
