#pragma once
// A log target that captures the calling thread's records into a string.
#include <wx/log.h>
#include <wx/string.h>
#include <mutex>
#include "platform/Export.h"

namespace VykCore {

// Installs itself as the calling thread's active target (on the main thread the
// process-wide one) and puts the previous target back when destroyed; grabbers nest.
// Each record becomes one line of the capture string ("Error: " / "Warning: "
// before errors and warnings); the capture string must outlive the grabber.
class VYK_EXPORT CLogGrabber : public wxLog {
public:
    CLogGrabber(wxString& capture, bool replaceBars = false, bool passOn = false);
    ~CLogGrabber() override;
    CLogGrabber(const CLogGrabber&) = delete;
    CLogGrabber& operator=(const CLogGrabber&) = delete;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    bool m_passOn;
    bool m_replaceBars;
    std::recursive_mutex m_lock;
    wxString& m_capture;
    wxLog* m_previous;
    bool m_onMainThread;
};

} // namespace VykCore
