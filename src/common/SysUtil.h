#pragma once
// Small system facts and services: pid files, a process's image path, the processor count,
// the tick count and the current time.
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {
// The system tick count in milliseconds, 32 bits, wrapping after about 49.7 days.
VYK_EXPORT unsigned int SystemTickCount();
// Milliseconds since 1970-01-01 UTC.
VYK_EXPORT long long TimeNowMillis();

// WriteThisPidToFile with the calling process's id.
VYK_EXPORT bool WritePidFile(const wxString& path);
// Writes the pid file: the id in decimal and CR LF, put in place atomically (a temporary file
// renamed over path, mode 0644). Pid 0 writes nothing and gives true. False when the file
// cannot be written, and when path is a symbolic link (which is left alone).
VYK_EXPORT bool WriteThisPidToFile(unsigned long pid, const wxString& path);
// The first unsigned decimal number of the file after optional white space; 0 when the file
// cannot be read (a link is not followed) or holds no number.
VYK_EXPORT unsigned long ReadPidFile(const wxString& path);
// The full path of the program the process runs (not its command line); a null string, after
// an error record, on failure.
VYK_EXPORT wxString GetCommandLineW(unsigned long pid);
// The number of logical processors.
VYK_EXPORT int GetNumberOfCores();
} // namespace VykCore
