#pragma once
// System utilities of the host: programs run with their output captured, process lookups
// by program path, ending processes, the host facts (BIOS UUID, manufacturer, install and
// boot times), elevation and deletion at the next restart.
#include <wx/datetime.h>
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <list>
#include "platform/Export.h"

namespace VykCore {

// One process of a lookup.
struct VYK_EXPORT ProcessInfo {
    uint32_t processId = 0;
    uint32_t parentProcessId = 0;
};

// The wait of Execute for the program to end once its output has ended.
constexpr unsigned long kExecuteWaitMs = 60000;
// The most output of a program that Execute keeps (bytes as the program wrote them).
constexpr size_t kExecuteMaxOutput = 8u << 20;

// Runs program (a full path) with the argument text, split into arguments by the Windows
// command-line rules and never handed to a shell. Standard output and standard error are
// captured into output (strict UTF-8: a chunk that is not UTF-8 adds nothing); standard input
// is the caller's. True when the program ran, ended within waitMs after its output ended and
// returned 0. A start failure sets error (a Windows code) and errorText; a non-zero exit, a
// program still running after the wait (left running, reaped when it ends) gives false with
// error 0 and no text. The output ends when the pipe ends, or, when processes the program
// left running hold it open, a second after the program itself ended with nothing more.
// Output beyond kExecuteMaxOutput bytes is not read: output keeps the first bytes up to that
// bound (whole characters), the pipe is closed (a program still writing to it gets a broken
// pipe), error is ERROR_GEN_FAILURE with the text of EFBIG, and the wait follows as usual.
VYK_EXPORT bool Execute(const wxString& program, const wxString& arguments, wxString& output, unsigned long& error,
                        wxString& errorText, unsigned long waitMs = kExecuteWaitMs);

// Starts a command line (the program is its first argument, looked up in PATH when it has no
// folder) without waiting. Returns the process id, or -1 when it could not start (logged).
VYK_EXPORT long AsyncExecute(const wxString& commandLine);

// Ends a process at once. On false, *lastError (when given) holds the Windows code.
// (Linux cannot give a process another's exit code: the process ends by SIGKILL.)
VYK_EXPORT bool KillProcess(unsigned long processId, int exitCode, unsigned long* lastError = nullptr);

// The full path of a process's program; path is assigned only on success.
VYK_EXPORT bool GetProcessPath(unsigned long processId, wxString& path);

// The first process whose program path equals imagePath (Linux paths compare exactly).
VYK_EXPORT bool GetProcess(const wxString& imagePath, ProcessInfo& info, unsigned int timeoutMs);
// Every such process, appended to processes; true when the list is not empty afterwards.
// Past the deadline (timeoutMs; 0xFFFFFFFF for none) the entries this call appended are
// removed again and the result is false; entries the caller had put there stay.
VYK_EXPORT bool GetProcesses(const wxString& imagePath, std::list<ProcessInfo>& processes, unsigned int timeoutMs);

// Number of running processes whose program file name equals name ignoring case.
VYK_EXPORT unsigned long GetProcessCount(const wxString& name);
// Whether a running process's program file name equals name exactly.
VYK_EXPORT bool IsProcessRunning(const wxString& name);

// Host facts, read through QueryWMI in "ROOT\CIMV2".
VYK_EXPORT bool GetBiosUuid(wxString& uuid);
VYK_EXPORT bool GetSystemManufacturer(wxString& manufacturer);
// Cached for the life of the process after the first successful read.
VYK_EXPORT bool GetSystemInstallTime(wxDateTime& when);
VYK_EXPORT bool GetLastBootTime(wxDateTime& when);

// Reverses the byte order (digit pairs) of one group of a UUID text in place.
VYK_EXPORT void SwapUuidByteOrder(wxString& group);

// Whether the current process runs with administrative rights.
VYK_EXPORT bool IsCurrentProcessElevated();

// The registry value in which deletions at the next restart are recorded: pairs of the path
// and an empty text (a REG_MULTI_SZ under the Session Manager key), as the system keeps them.
VYK_EXPORT extern const char* const kPendingFileRenameKey;
VYK_EXPORT extern const char* const kPendingFileRenameValue;

// Schedules the file, or the folder when path ends with a separator, for deletion at the next
// restart; with rename it is first moved to its name plus ".old" and that is scheduled.
// 0, or the Windows error code (3 when nothing is at the path).
VYK_EXPORT uint32_t DeleteOnReboot(const wxString& path, bool rename);

} // namespace VykCore
