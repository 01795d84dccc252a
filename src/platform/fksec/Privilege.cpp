/*
 * Maps privilege names onto Linux capabilities and reads or changes the calling thread's
 * capability sets through the capget and capset system calls. The constructor resolves the name
 * once in a fixed table; queries and set() then start from the stored capability number. A
 * negative number means that no capability stands behind the name, and its state then lives in a
 * per-thread set of names instead of the kernel. No capability state is kept in the object, so
 * using it on another thread reports and changes that thread's state.
 */
#include "platform/fksec/Privilege.h"
#include "platform/Errors.h"
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <set>

namespace VykPlatform {
namespace fksec {

namespace {
struct Row {
    const char* name;
    int capability;
};
// Several names share one capability: disabling SeTcbPrivilege also turns off
// SeManageVolumePrivilege, because both are the effective bit of CAP_SYS_ADMIN. A -1 marks a name
// without a capability.
const Row kPrivileges[] = {
    {"SeAssignPrimaryTokenPrivilege", CAP_SETUID},
    {"SeAuditPrivilege", CAP_AUDIT_WRITE},
    {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {"SeChangeNotifyPrivilege", -1},
    {"SeCreateGlobalPrivilege", -1},
    {"SeDebugPrivilege", CAP_SYS_PTRACE},
    {"SeImpersonatePrivilege", CAP_SETUID},
    {"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
    {"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
    {"SeLoadDriverPrivilege", CAP_SYS_MODULE},
    {"SeLockMemoryPrivilege", CAP_IPC_LOCK},
    {"SeManageVolumePrivilege", CAP_SYS_ADMIN},
    {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
    {"SeShutdownPrivilege", CAP_SYS_BOOT},
    {"SeSystemEnvironmentPrivilege", CAP_SYS_ADMIN},
    {"SeSystemtimePrivilege", CAP_SYS_TIME},
    {"SeTakeOwnershipPrivilege", CAP_FOWNER},
    {"SeTcbPrivilege", CAP_SYS_ADMIN},
    {"SeTimeZonePrivilege", CAP_SYS_TIME},
};

// Holds the disabled names only, so a thread that has changed nothing sees these privileges as
// enabled.
thread_local std::set<std::string> t_disabledWithoutCapability;

bool GetCaps(__user_cap_data_struct data[2])
{
    __user_cap_header_struct header;
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;   // the calling thread
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct data[2])
{
    __user_cap_header_struct header;
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return syscall(SYS_capset, &header, data) == 0;
}

bool Bit(const __user_cap_data_struct data[2], int cap, bool effective)
{
    // Version 3 of the interface splits each set into 32-bit words. CAP_SYS_PTRACE is 19, so it is
    // bit 19 of word 0; a capability of 32 or more would be in word 1.
    const uint32_t word = effective ? data[cap / 32].effective : data[cap / 32].permitted;
    return (word >> (cap % 32)) & 1u;
}
} // namespace

// -2 means "not found" and is kept apart from the table's -1, which is a valid entry.
priv::priv(const std::string& name) : m_name(name), m_capability(-2)
{
    for (const Row& r : kPrivileges)
        if (name == r.name) m_capability = r.capability;
    if (m_capability == -2) throw ex(kErrorNoSuchPrivilege, "A specified privilege does not exist.");
}

bool priv::isHeld() const
{
    if (m_capability < 0) return true;
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    return GetCaps(data) && Bit(data, m_capability, false);
}

bool priv::isEnabled() const
{
    if (m_capability < 0) return !t_disabledWithoutCapability.count(m_name);
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    return GetCaps(data) && Bit(data, m_capability, true);
}

bool priv::set(bool enabled)
{
    const bool before = isEnabled();
    if (m_capability < 0) {
        if (enabled)
            t_disabledWithoutCapability.erase(m_name);
        else
            t_disabledWithoutCapability.insert(m_name);
        return before;
    }
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    // The current sets are read first because capset replaces them as a whole; what is written
    // back differs in one effective bit only.
    if (!GetCaps(data)) {
        const SystemError e = SystemErrorFromErrno(errno);
        throw ex(e.code, e.text);
    }
    // Tested here because the kernel refuses an effective bit outside the permitted set; the
    // caller gets 1300 instead of a code made from errno.
    if (enabled && !Bit(data, m_capability, false))
        throw ex(kErrorNotAllAssigned, "Not all privileges or groups referenced are assigned to the caller.");
    const uint32_t mask = 1u << (m_capability % 32);
    if (enabled)
        data[m_capability / 32].effective |= mask;
    else
        data[m_capability / 32].effective &= ~mask;
    if (!SetCaps(data)) {
        const SystemError e = SystemErrorFromErrno(errno);
        throw ex(e.code, e.text);
    }
    return before;
}

bool priv::enable()
{
    return set(true);
}

bool priv::disable()
{
    return set(false);
}

} // namespace fksec
} // namespace VykPlatform
