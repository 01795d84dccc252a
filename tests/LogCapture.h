#pragma once
// A log target for tests: keeps every record that reaches it, with its level and
// record information, and is the process-wide target while it lives.
#include <wx/log.h>
#include <string>
#include <vector>

struct CapturedRecord {
    wxLogLevel level;
    wxString msg;
    std::string file;
    int line;
    std::string func;
    bool hasMask;
    wxString mask;
    bool hasTime;
    wxUIntPtr time;
};

class CLogCapture : public wxLog {
public:
    CLogCapture() { m_previous = wxLog::SetActiveTarget(this); }
    ~CLogCapture() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<CapturedRecord> records;

    // Records whose message contains the text.
    size_t Count(const wxString& text) const
    {
        size_t n = 0;
        for (const CapturedRecord& r : records)
            if (r.msg.Contains(text)) ++n;
        return n;
    }
    // Whether a record's message is exactly the text.
    bool Has(const wxString& text) const
    {
        for (const CapturedRecord& r : records)
            if (r.msg == text) return true;
        return false;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        CapturedRecord r{level, msg, info.filename ? info.filename : "", info.line,
                         info.func ? info.func : "", false, wxString(), false, 0};
        r.hasMask = info.GetStrValue("wx.trace_mask", &r.mask);
        r.hasTime = info.GetNumValue("vyk.log_time", &r.time);
        records.push_back(r);
    }

private:
    wxLog* m_previous;
};

// Sets the active trace masks for a test and clears them afterwards.
struct CTraceMasks {
    explicit CTraceMasks(std::initializer_list<const char*> masks)
    {
        wxLog::ClearTraceMasks();
        for (const char* m : masks) wxLog::AddTraceMask(m);
    }
    ~CTraceMasks() { wxLog::ClearTraceMasks(); }
};
