#pragma once
// The state of the Windows Installer as the agent's upgrade scripts see it: the outcome of an
// installation read from its log and the agent's registry values, and whether the installer is
// free to start a new installation.
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykCore {

// The agent's key and its reboot manager's subkey (values "DelayUpgrade" and "RebootStatus").
VYK_EXPORT extern const char* const kAgentUpgradeKey;
VYK_EXPORT extern const char* const kAgentRebootMgrKey;
// The installer's installation-in-progress key, its rollback policy key and execution mutex.
VYK_EXPORT extern const char* const kInstallerInProgressKey;
VYK_EXPORT extern const char* const kInstallerRollbackKey;
VYK_EXPORT extern const char* const kInstallerMutexName;

// ERROR_INSTALL_ALREADY_RUNNING and the system's text for it.
constexpr uint32_t kErrorInstallAlreadyRunning = 1618;
VYK_EXPORT const char* InstallAlreadyRunningText();

enum class InstallLogState { Read, InProgress, Failed };

struct InstallLog {
    InstallLogState state = InstallLogState::Failed;
    int error = 0;       // errno of a failed open
    std::string text;    // the log, UTF-8, each line sanitised for XML and ended by "\n"
    std::string status;  // "ok", "reboot" or "delayupgrade" when read
};

// Reads the log at path (bytes as given, no conversion). A log that a writer still holds
// (an exclusive lock on it) is InProgress with an empty text; a path holding a NUL fails with
// EINVAL; anything but a regular file fails too.
VYK_EXPORT InstallLog ReadInstallLog(const std::string& path);

// The text of a log file's bytes: the encoding from a byte-order mark (UTF-8, UTF-16 or UTF-32
// of either order), else UTF-8 when the bytes are valid UTF-8, else ISO-8859-1; lines end at
// "\r\n", "\n" or "\r"; each line sanitised for XML and ended by "\n". UTF-8.
VYK_EXPORT std::string DecodeInstallLog(const std::string& bytes);

// The outcome the log and the registry tell: "delayupgrade" when both agent keys exist,
// "DelayUpgrade" is 1 and "RebootStatus" non-zero; otherwise "reboot" when the log reports a
// scheduled or initiated restart or error 1903, else "ok".
VYK_EXPORT std::string InstallStatus(const std::string& logText);

// Whether the installer may run a new installation: not while its in-progress or rollback key
// exists, nor while another holder owns its mutex for longer than timeoutMs. False with the
// message (the text of error 1618, or the mutex failure).
VYK_EXPORT bool InstallerIsFree(uint32_t timeoutMs, std::string& message);

} // namespace VykCore
