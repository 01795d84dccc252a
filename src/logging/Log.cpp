/*
 * Builds log records that carry an origin and a microsecond time, and passes them to wxWidgets.
 * LogString and LogTrace both end in DoLogString, which bounds the text with BoundLogMessage
 * before wxLog::OnLog gets it. The mask tests are a separate step: LogTrace does not run them, so
 * a caller asks first, as VYK_TRACE does.
 */
#include "logging/Log.h"
#include <wx/thread.h>
#include "logging/LogSensitive.h"
#include "platform/Clock.h"
#include <string>

namespace VykCore {

const wxString VYK_KEY_TIME("vyk.log_time");
const wxString VYK_KEY_TIME_USEC("vyk.log_usec");

int64_t LogTraceTimestamp()
{
    return VykPlatform::WallClockMicros();
}

namespace {

size_t Utf8Bytes(wchar_t c)
{
    const uint32_t v = uint32_t(c);
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

size_t Utf8Bytes(const wxString& text)
{
    size_t n = 0;
    for (const wchar_t c : text.ToStdWstring()) n += Utf8Bytes(c);
    return n;
}

// Room kept for the mark: "...[cut " and " bytes]" around at most 20 digits.
constexpr size_t kMarkRoom = 40;

} // namespace

// The result refers to message or to storage, so both must outlive its use.
const wxString& BoundLogMessage(const wxString& message, wxString& storage)
{
    // Each character is at most four bytes: most messages are known to fit without a count.
    if (message.length() <= kMaxLogRecordBytes / 4 || Utf8Bytes(message) <= kMaxLogRecordBytes) return message;
    // Masked before the cut: an occurrence of a secret that the cut would separate from its
    // key (or from the key's value) can no longer show a part of it.
    static const CLogSensitive masker(true);
    wxString masked;
    const wxString& text = masker.HideSensitiveDetails(message, masked) ? masked : message;
    const std::wstring& chars = text.ToStdWstring();
    size_t total = 0;
    for (const wchar_t c : chars) total += Utf8Bytes(c);
    // Masking can shorten the text enough to fit; it is then kept whole, without a mark.
    if (total <= kMaxLogRecordBytes) {
        storage = text;
        return storage;
    }
    // Counts whole characters into 12288 - 40 = 12248 bytes. For 5000 characters of three bytes
    // each, 4082 are kept (12246 bytes) and the mark reports 15000 - 12246 = 2754 bytes cut.
    size_t kept = 0, count = 0;
    while (count < chars.size() && kept + Utf8Bytes(chars[count]) <= kMaxLogRecordBytes - kMarkRoom)
        kept += Utf8Bytes(chars[count++]);
    storage = wxString(chars.data(), count);
    storage << wxString::Format("...[cut %zu bytes]", total - kept);
    return storage;
}

void DoLogString(unsigned long level, const wxString* traceMask, const char* file, int line, const char* func,
                 const wxString& text)
{
    wxString storage;
    const wxString& message = BoundLogMessage(text, storage);
    wxLogRecordInfo info(file, line, func, nullptr);
    // One clock reading feeds all the time fields, so they cannot disagree.
    const int64_t usec = LogTraceTimestamp();
    info.timestampMS = usec / 1000;
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = time_t(usec / 1000000);
#endif
    info.threadId = wxThread::GetCurrentId();
    if (traceMask) info.StoreValue("wx.trace_mask", *traceMask);
    info.StoreValue(VYK_KEY_TIME, wxUIntPtr(usec));
    wxLog::OnLog(static_cast<wxLogLevel>(level), message, info);
}

void LogString(unsigned long level, const char* file, int line, const char* func, const wxString& text)
{
    DoLogString(level, nullptr, file, line, func, text);
}

void LogTrace(const wxString& mask, const char* file, int line, const char* func, const wxString& text)
{
    DoLogString(wxLOG_Info, &mask, file, line, func, text);
}

static bool LogTraceMaskMatches(const wxString& mask)
{
    // The active entry is the pattern and mask is the plain text, so wildcards work only in the
    // active entries.
    for (const wxString& active : wxLog::GetTraceMasks()) {
        if (mask.Matches(active)) return true;
    }
    return false;
}

bool AnyTraceMaskActive()
{
    return !wxLog::GetTraceMasks().empty();
}

bool LogTraceIsEnabled(const wxString& mask)
{
    if (!wxLog::IsEnabled()) return false;
    return LogTraceMaskMatches(mask);
}

bool LogTraceIsEnabled(const wchar_t* mask)
{
    if (!AnyTraceMaskActive()) return false;
    return LogTraceIsEnabled(wxString(mask));
}

bool CurrentThreadHasLogger()
{
    if (wxThread::IsMain()) return true;
    // The thread's own target is read by swapping it out and back. Nothing may log between the two
    // calls, as the thread has no target of its own there.
    wxLog* old = wxLog::SetThreadActiveTarget(nullptr);
    wxLog::SetThreadActiveTarget(old);
    return old != nullptr;
}

} // namespace VykCore
