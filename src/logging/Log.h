#pragma once
// Log records with source position and microsecond time, and the trace idiom.
#include <wx/string.h>
#include <wx/log.h>
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"

namespace VykCore {

// Key of the record's UTC time in microseconds since 1970 (numeric value).
VYK_EXPORT extern const wxString VYK_KEY_TIME;   // "vyk.log_time"
VYK_EXPORT extern const wxString VYK_KEY_TIME_USEC; // "vyk.log_usec" (for the host)

// The most UTF-8 bytes one record's message holds. A longer message has its passwords and
// tokens masked first (whatever the targets' masking setting), then is cut at a character
// boundary and ends with the mark "...[cut N bytes]" (N: the bytes left out), all within
// the bound; so neither a cut nor a target's line limit can expose part of a secret or lose the mark.
constexpr size_t kMaxLogRecordBytes = 12 * 1024;

// The message as a record holds it: message itself when it fits, else the masked, cut copy
// made in storage.
VYK_EXPORT const wxString& BoundLogMessage(const wxString& message, wxString& storage);

// Builds one record (level, optional trace mask, origin, message bounded as above) and hands
// it to the calling thread's log target. Never fails.
VYK_EXPORT void DoLogString(unsigned long level, const wxString* traceMask, const char* file, int line,
                            const char* func, const wxString& message);
VYK_EXPORT void LogString(unsigned long level, const char* file, int line, const char* func, const wxString& text);
// Emits a trace record at level 5; does not test the mask itself.
VYK_EXPORT void LogTrace(const wxString& mask, const char* file, int line, const char* func, const wxString& text);
// False when logging is disabled; otherwise whether the mask matches an active trace
// mask (the active entries may hold the wildcards "*" and "?").
VYK_EXPORT bool LogTraceIsEnabled(const wchar_t* mask);
VYK_EXPORT bool LogTraceIsEnabled(const wxString& mask);
// Whether any trace mask is active at all (without one, no mask matches): the cheap test
// before a mask is made into text and compared.
VYK_EXPORT bool AnyTraceMaskActive();
VYK_EXPORT int64_t LogTraceTimestamp();
VYK_EXPORT bool CurrentThreadHasLogger();

} // namespace VykCore

// Trace idiom: the text is formatted only when the mask is enabled.
#define VYK_TRACE(mask, ...)                                                                 \
    do {                                                                                     \
        if (::VykCore::AnyTraceMaskActive() && ::VykCore::LogTraceIsEnabled(wxString(mask))) \
            ::VykCore::LogTrace(wxString(mask), __FILE__, __LINE__, __PRETTY_FUNCTION__,     \
                                wxString::Format(__VA_ARGS__));                              \
    } while (0)

// A record at a level (0 FatalError ... 7 Trace) with the library's source position.
#define VYK_LOG(level, ...)                                                                   \
    ::VykCore::LogString((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, wxString::Format(__VA_ARGS__))
