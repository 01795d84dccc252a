#pragma once
// The file an archive is written into. A failed write is remembered and every later write
// discarded while the zip stream is told that all went well: the framework's zip stream, once a
// write has failed under it, can crash when it is closed or destroyed. Whoever writes checks
// Failed() (or the result of Close) instead of the zip stream's state.
#include <wx/file.h>
#include <wx/stream.h>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

class VYK_EXPORT CZipFileSink : public wxOutputStream {
public:
    // Writes into the open descriptor, which the sink closes.
    explicit CZipFileSink(int fd);
    // Creates or truncates the file at path; a file that cannot be opened leaves the sink not
    // IsOk().
    explicit CZipFileSink(const wxString& path);
    ~CZipFileSink() override;

    // A write or seek failed (or the file could not be opened).
    bool Failed() const { return m_failed; }
    int Descriptor() const { return m_file.fd(); }
    // Closes the file: false when anything failed.
    bool Close() override;
    bool IsSeekable() const override { return true; }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override { return m_position; }

private:
    wxFile m_file;
    wxFileOffset m_position = 0;
    wxFileOffset m_end = 0;
    bool m_failed = false;
};

} // namespace VykCore
