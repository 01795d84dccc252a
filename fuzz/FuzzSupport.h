#pragma once
// Shared set-up of the fuzz targets: the framework once, and a log target that takes every
// record (the library's records go straight to the active target) and prints nothing, so that
// the messages of refused inputs do not drown the run.
#include <wx/init.h>
#include <wx/log.h>

namespace VykFuzz {

class DiscardLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

inline void QuietFramework()
{
    static wxInitializer init;
    static bool done = false;
    if (done) return;
    done = true;
    delete wxLog::SetActiveTarget(new DiscardLog);
}

} // namespace VykFuzz
