#pragma once
// A zip writer that builds an archive entry by entry from streams, strings, memory, local files
// and encrypted strings, with a largest content per entry: a larger content is replaced by a
// short text that says so. Names are UTF-8 (flagged as such), joined from an optional default
// folder, a subfolder and the entry's own name.
#include <cstdint>
#include <wx/stream.h>
#include <wx/string.h>
#include <wx/zipstrm.h>
#include "platform/Export.h"

namespace VykCore {

class VYK_EXPORT CZipOutputStream : public wxZipOutputStream {
public:
    static const size_t s_BufSize;     // 4096: each read when an entry's content is copied
    static const wchar_t* const s_Trace; // "ZipOutputStream"

    // Writes into the caller's stream, which stays the caller's; with closeStream, Close closes
    // it too.
    CZipOutputStream(wxOutputStream& stream, uint64_t maxFileSize, int level = -1, bool closeStream = false);
    // Writes the file at path (created or truncated).
    CZipOutputStream(const wxString& path, uint64_t maxFileSize, int level = -1);
    ~CZipOutputStream() override;

    void SetDefaultFolder(const wxString& folder) { m_defaultFolder = folder; }
    uint64_t GetMaxFileSize() const { return m_maxFileSize; }
    // True while the archive can take entries: the zip stream is good and, for a stream over a
    // file of its own, that file has not failed.
    bool IsGood() const;

    bool AddFromStream(wxInputStream& in, bool isText, const wxString& entryName,
                       const wxString& subfolder = wxEmptyString);
    bool AddFromString(const wxString& text, const wxString& entryName, const wxString& subfolder = wxEmptyString);
    bool AddFromMemory(const void* data, size_t length, const wxString& entryName,
                       const wxString& subfolder = wxEmptyString);
    // Adds a local file under its own name; when its status cannot be read, nothing is added
    // and resultIfMissing is the result.
    bool AddFromLocalFile(const wxString& localPath, bool isText, const wxString& subfolder = wxEmptyString,
                          bool resultIfMissing = false);
    // Adds the text's UTF-8 bytes wrapped in the symmetric container (format 2).
    bool AddEncryptedString(const wxString& text, const wxString& entryName,
                            const wxString& subfolder = wxEmptyString);

    // Starts the entry (handed over; null gives false) and copies the input into it, or, when
    // the input is longer than maxFileSize, a text that says the content was left out. False
    // when the entry could not be written whole (also when the domain is shutting down).
    static bool AddFromStreamInternal(wxZipOutputStream& zip, wxInputStream& in, wxZipEntry* entry,
                                      uint64_t maxFileSize, const wxString& localPath, int64_t lastModified);

    bool Close() override;

private:
    wxString EntryName(const wxString& subfolder, const wxString& name) const;

    wxOutputStream* m_stream;
    uint64_t m_maxFileSize;
    wxString m_defaultFolder;
    bool m_closeStream;
};

} // namespace VykCore
