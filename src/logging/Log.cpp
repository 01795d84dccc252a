#include "logging/Log.h"
#include <wx/thread.h>
#include "platform/Clock.h"

namespace VykCore {

const wxString VYK_KEY_TIME("vyk.log_time");
const wxString VYK_KEY_TIME_USEC("vyk.log_usec");

int64_t LogTraceTimestamp()
{
    return VykPlatform::WallClockMicros();
}

void DoLogString(unsigned long level, const wxString* traceMask, const char* file, int line, const char* func,
                 const wxString& message)
{
    wxLogRecordInfo info(file, line, func, nullptr);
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
    for (const wxString& active : wxLog::GetTraceMasks()) {
        if (mask.Matches(active)) return true;
    }
    return false;
}

bool LogTraceIsEnabled(const wxString& mask)
{
    if (!wxLog::IsEnabled()) return false;
    return LogTraceMaskMatches(mask);
}

bool LogTraceIsEnabled(const wchar_t* mask)
{
    return LogTraceIsEnabled(wxString(mask));
}

bool CurrentThreadHasLogger()
{
    if (wxThread::IsMain()) return true;
    wxLog* old = wxLog::SetThreadActiveTarget(nullptr);
    wxLog::SetThreadActiveTarget(old);
    return old != nullptr;
}

} // namespace VykCore
