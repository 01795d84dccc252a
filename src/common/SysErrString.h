#pragma once
// Message texts that end with a system error code and the system's text for it.
#include <wx/string.h>
#include <cstdarg>
#include "platform/Export.h"

namespace VykCore {

// The formatted text followed by " (error %#lx: %s)" with the code and the system's
// message for it. A code of 0 stands for the calling thread's last system error, taken
// before the arguments are formatted. When formatting fails the text comes back without
// the suffix. Never logs, never fails.
// The code is the system's error number (errno). The wide forms follow the host's
// printf conventions: %s and %c take wide text, %hs and %hc narrow text, I64 marks a
// 64-bit argument. The narrow forms take %s as UTF-8 text and read the result as UTF-8.
VYK_EXPORT wxString SysErrStringV(unsigned long code, const wchar_t* format, va_list args);
VYK_EXPORT wxString SysErrStringVUtf8(unsigned long code, const char* format, va_list args);
VYK_EXPORT wxString DoSysErrString(unsigned long code, const wchar_t* format, ...);
VYK_EXPORT wxString DoSysErrStringUtf8(unsigned long code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace VykCore
