/*
 * Collects log records by standing in for the active wxLog target from construction to
 * destruction. Nested grabbers must end in reverse order, since each puts back the target it
 * found.
 */
#include "logging/LogGrabber.h"
#include <wx/intl.h>
#include <wx/thread.h>

namespace VykCore {

CLogGrabber::CLogGrabber(wxString& capture, bool replaceBars, bool passOn)
    : m_passOn(passOn), m_replaceBars(replaceBars), m_capture(capture), m_previous(nullptr),
      m_onMainThread(wxThread::IsMain())
{
    m_previous = m_onMainThread ? wxLog::SetActiveTarget(this) : wxLog::SetThreadActiveTarget(this);
}

CLogGrabber::~CLogGrabber()
{
    // Uses the thread kind noted at construction, so the grabber must be destroyed on the thread
    // that created it.
    if (m_onMainThread)
        wxLog::SetActiveTarget(m_previous);
    else
        wxLog::SetThreadActiveTarget(m_previous);
}

void CLogGrabber::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    if (msg.empty()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_capture.empty()) m_capture += '\n';
        if (level == wxLOG_FatalError || level == wxLOG_Error)
            m_capture += _("Error: ");
        else if (level == wxLOG_Warning)
            m_capture += _("Warning: ");
        if (m_replaceBars) {
            wxString text(msg);
            text.Replace("|", "!");
            m_capture += text;
        } else {
            m_capture += msg;
        }
    }
    // Outside the lock, and with the original text: replaced bars affect the capture only.
    if (m_passOn && m_previous) m_previous->LogRecord(level, msg, info);
}

} // namespace VykCore
