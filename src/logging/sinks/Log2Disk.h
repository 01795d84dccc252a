#pragma once
// The log target of a worker thread: each record becomes one masked line appended to the log
// file of the thread's domain ("diag/NAME.log" below "app.path.work"); errors also go to the
// error file ("diag/NAME-err.log"). Both rotate by size.
#include <wx/log.h>
#include <wx/string.h>
#include <cstdint>
#include <string>
#include "platform/Export.h"
#include "logging/LogSensitive.h"

namespace VykCore {

class CLogFormatter;

// Settings from the domain (read at construction, then at most once a minute):
//   "app.background"     true: records are not echoed to the main thread's target (the
//                        host's console);
//   "app.log.name"       base name of the files (a plain name: no separator, no "..");
//   "app.path.work"      the work folder, whose "diag" folder holds the files;
//   "vyk.log.maxSize"    MiB after which the file rotates (1 to 100, default 10);
//   "vyk.log.maxFiles"   files kept, the current one included (2 to 100, default 5);
//   "vyk.log.format"     the line template (see CLogTemplate);
//   "vyk.log.sensitive"  false: passwords and tokens are not masked.
// Without a work folder there is no file: records are handed to the main thread's target.
// A file stays open between records of the thread until a rotation (by any thread), the next
// settings read, or its removal from the folder (then the line is written to a new file).
class VYK_EXPORT CLog2Disk : public wxLog {
public:
    CLog2Disk();
    ~CLog2Disk() override;
    CLog2Disk(const CLog2Disk&) = delete;
    CLog2Disk& operator=(const CLog2Disk&) = delete;

    // Records that could not be written to their file (since the library was loaded).
    static uint64_t LostRecords();
    // The current file's path (empty without a work folder).
    wxString FilePath(bool errorFile = false) const;
    int MaxSizeMiB() const { return m_maxSize; }
    int MaxFiles() const { return m_maxFiles; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

    void GetSettings(bool force);
    // True when the line reached the file.
    bool WriteAndRotate(const wxString& line, bool errorFile);

private:
    bool EnsureFolder();
    void CloseFiles();
    void Rotate(const wxString& base);
    // Echoes (unless background) through the main thread's target after the record.
    void Echo(const wxString& text);
    void Forward(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info);

    bool m_background = true;
    bool m_busy = false;
    wxString m_logName{"vy_agent"};
    wxString m_logFolder{"diag"};
    uint32_t m_lastSettingsRead = 0;
    wxString m_folder;            // the folder of the files; empty: no file
    int m_maxFiles = 5;
    int m_maxSize = 10;
    CLogSensitive m_sensitive{true};
    CLogFormatter* m_formatter;   // owned by the wxLog base
    wxString m_capture;           // records made while writing, written after the next line
    wxString m_echo;              // notes to echo once the record is done
    wxString m_refusedName, m_refusedFormat;   // reported once each
    wxString m_rotationError;                  // the last failed rename, reported once
    // Records lost since the last line that reached the file, and why.
    uint64_t m_lostSinceWrite = 0;
    wxString m_lostReason;
    // The open files (main, error), their paths and the rotation count when they were opened.
    int m_fds[2] = {-1, -1};
    std::string m_paths[2];
    uint64_t m_openedAt[2] = {0, 0};
    std::string m_bytes;          // the buffer of one write
};

} // namespace VykCore
