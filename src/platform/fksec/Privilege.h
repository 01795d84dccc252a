#pragma once
// Privileges of the security kit. A privilege name stands for the Linux capability that grants
// the same power (SeDebugPrivilege: CAP_SYS_PTRACE, SeBackupPrivilege: CAP_DAC_READ_SEARCH,
// ...); it is held when the capability is in the calling thread's permitted set and enabled
// when it is in its effective set. Enabling and disabling change the calling thread only.
// A few privileges have no capability behind them (SeChangeNotifyPrivilege): they are always
// held, and their state is the calling thread's own.
#include <string>
#include "platform/Export.h"
#include "platform/fksec/fksec.h"

namespace VykPlatform {
namespace fksec {

constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;

class VYK_EXPORT priv {
public:
    // Looks the privilege up by name; throws ex (1313) when there is no such privilege.
    explicit priv(const std::string& name);
    const std::string& name() const { return m_name; }
    // Enables it and returns whether it was enabled before; throws ex (1300) when the thread
    // does not hold it, or with the system's code when the change fails.
    bool enable();
    // Disables it and returns whether it was enabled before.
    bool disable();
    // Sets the given state and returns the previous one.
    bool set(bool enabled);
    bool isEnabled() const;
    bool isHeld() const;

private:
    std::string m_name;
    int m_capability;   // -1: none behind it
};

} // namespace fksec
} // namespace VykPlatform
