#pragma once
// Waiting on one socket (any descriptor number) until it is readable and/or writable.
#include "platform/Export.h"

namespace VykPlatform {

struct SocketWaitResult {
    int result = 0;         // > 0 ready, 0 timed out, < 0 the wait itself failed
    int sysError = 0;       // errno of a failed wait (result < 0)
    int pendingError = 0;   // the socket's SO_ERROR when it became ready and reading it worked
    bool exception = false; // urgent (out-of-band) data or an invalid descriptor
};

// Waits with poll (so descriptors above 1023 work) for at most timeoutSec whole seconds
// (a negative timeout counts as 0: the wait is always bounded). A signal that interrupts
// the wait does not lengthen it. With neither flag the call fails with EINVAL.
VYK_EXPORT SocketWaitResult WaitSocket(int fd, bool forRead, bool forWrite, int timeoutSec);

} // namespace VykPlatform
