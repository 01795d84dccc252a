#pragma once
// Kernel-backed event objects: manual or auto reset, waitable with a timeout and,
// through their descriptor, with poll beside sockets.
#include <cstdint>
#include <memory>
#include "platform/Export.h"

namespace VykPlatform {

// Timeout value that waits without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class VYK_EXPORT VykEvent {
public:
    // Throws std::system_error when the kernel refuses a descriptor.
    explicit VykEvent(bool manualReset, bool initiallySet = false);
    ~VykEvent();
    VykEvent(const VykEvent&) = delete;
    VykEvent& operator=(const VykEvent&) = delete;

    void Set();
    void Reset();
    // True when the event was (or became) signalled within timeoutMs; an auto-reset
    // event is consumed by the waiter that reports true.
    bool Wait(uint32_t timeoutMs);
    bool IsSet() const;   // peeks without consuming
    bool IsManualReset() const { return m_manual; }
    // Readable while the event is signalled. For auto-reset events call Consume()
    // after poll reports the descriptor readable.
    int Fd() const { return m_fd; }
    // Takes the signal of an auto-reset event; true when it was signalled.
    bool Consume();

private:
    int m_fd;
    bool m_manual;
};

using VykEventPtr = std::shared_ptr<VykEvent>;

} // namespace VykPlatform
