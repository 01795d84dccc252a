/*
 * Writes zip entries through one path: strings, memory, encrypted strings and local files are each
 * turned into an input stream and end in AddFromStreamInternal, which starts the entry, copies the
 * content or a note in its place, and closes the entry. An archive made from a path owns a
 * CZipFileSink, which hides write failures from the zip stream, so an entry counts as added only
 * after SinkFailed has been asked as well. The caller adds entries one after another and then
 * calls Close, whose result tells whether the archive was written.
 */
#include "zip/ZipOutputStream.h"
#include "common/WallClockDate.h"

#include <openssl/crypto.h>
#include <vector>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/txtstrm.h>
#include <wx/wfstream.h>
#include "common/IDomain.h"
#include "zip/ZipFileSink.h"
#include "common/crypto/SymmKeyOp.h"
#include "logging/Log.h"
#include "platform/File.h"
#include "platform/FolderAt.h"
#include "zip/Zip.h"

namespace VykCore {

const size_t CZipOutputStream::s_BufSize = 4096;
const wchar_t* const CZipOutputStream::s_Trace = L"ZipOutputStream";

namespace {
bool ShuttingDown()
{
    const IDomain* dom = IDomain::Current();
    return dom && dom->ShouldExit(0);
}
// Whether the file under a zip stream failed to take what was written (see ZipFileSink.h).
bool SinkFailed(const wxZipOutputStream& zip)
{
    const CZipFileSink* sink = dynamic_cast<const CZipFileSink*>(zip.GetFilterOutputStream());
    return sink && sink->Failed();
}

} // namespace

CZipOutputStream::CZipOutputStream(wxOutputStream& stream, uint64_t maxFileSize, int level, bool closeStream)
    : wxZipOutputStream(stream, level, wxConvUTF8), m_stream(&stream), m_maxFileSize(maxFileSize),
      m_closeStream(closeStream)
{
}

// The base class gets a pointer and so owns and deletes the sink; given a reference, as above, it
// leaves the stream to the caller. The null m_stream tells Close which case it has.
CZipOutputStream::CZipOutputStream(const wxString& path, uint64_t maxFileSize, int level)
    : wxZipOutputStream(new CZipFileSink(path), level, wxConvUTF8), m_stream(nullptr),
      m_maxFileSize(maxFileSize), m_closeStream(false)
{
    // A file that could not be created makes a stream that is not ok from the start.
    if (SinkFailed(*this)) m_lasterror = wxSTREAM_WRITE_ERROR;
}

CZipOutputStream::~CZipOutputStream() = default;

wxString CZipOutputStream::EntryName(const wxString& subfolder, const wxString& name) const
{
    wxString result;
    // Empty parts add no separator: a default folder "logs", no subfolder and the name "a.txt"
    // give "logs/a.txt" where the separator is a slash.
    for (const wxString* part : {&m_defaultFolder, &subfolder, &name}) {
        if (part->empty()) continue;
        if (!result.empty()) result += wxFileName::GetPathSeparator();
        result += *part;
    }
    return result;
}

bool CZipOutputStream::AddFromStream(wxInputStream& in, bool isText, const wxString& entryName,
                                     const wxString& subfolder)
{
    CZipEntryUtf8* entry = new CZipEntryUtf8(EntryName(subfolder, entryName), WallClockDateTime());
    entry->SetIsText(isText);
    return AddFromStreamInternal(*this, in, entry, m_maxFileSize, wxEmptyString, 0);
}

bool CZipOutputStream::AddFromString(const wxString& text, const wxString& entryName, const wxString& subfolder)
{
    wxStringInputStream in(text);
    return AddFromStream(in, true, entryName, subfolder);
}

bool CZipOutputStream::AddFromMemory(const void* data, size_t length, const wxString& entryName,
                                     const wxString& subfolder)
{
    wxMemoryInputStream in(data, length);
    return AddFromStream(in, false, entryName, subfolder);
}

bool CZipOutputStream::AddFromLocalFile(const wxString& localPath, bool isText, const wxString& subfolder,
                                        bool resultIfMissing)
{
    const wxScopedCharBuffer path = localPath.utf8_str();
    int error = 0;
    // Only ENOENT counts as missing. After another error the open is tried, and when that fails
    // the result is false whatever resultIfMissing says.
    if (!VykPlatform::PathExists(path.data(), &error) && error == ENOENT) return resultIfMissing;
    VykPlatform::FileInfo info;
    const int fd = VykPlatform::OpenRegularFile(path.data(), VykPlatform::Links::Follow, &error, &info);
    if (fd < 0) {
        VYK_LOG(wxLOG_Error, "Cannot open '%s' to add it to the zip: %s", localPath,
                wxString::FromUTF8(VykPlatform::FileErrorText(error).c_str()));
        return false;
    }
    wxFileInputStream in(fd); // owns the descriptor from here
    int64_t modified = 0;
    VykPlatform::FileModified(fd, modified);
    const wxString name = EntryName(subfolder, wxFileName(localPath).GetFullName());
    CZipEntryUtf8* entry = new CZipEntryUtf8(name, wxDateTime(time_t(modified)));
    // Keeps the nine permission bits and drops set-user-id, set-group-id and sticky: 04755 is
    // stored as 0755.
    entry->SetMode(int(info.permissions & 0777));
    entry->SetIsText(isText);
    VYK_TRACE(s_Trace, "Adding contents of '%s' to zip as '%s'", localPath, name);
    return AddFromStreamInternal(*this, in, entry, m_maxFileSize, localPath, modified);
}

bool CZipOutputStream::AddEncryptedString(const wxString& text, const wxString& entryName, const wxString& subfolder)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    std::vector<char> plain(utf8.data(), utf8.data() + utf8.length());
    OPENSSL_cleanse(utf8.data(), utf8.length());
    wxMemoryOutputStream container;
    const bool wrapped = Crypt_SymmKeyOp(plain.data(), plain.size(), container, true, false, 2);
    // Wiped before the result is looked at, so the plain bytes do not outlive a failed wrapping
    // either. Unlike a memset just before the memory is freed, OPENSSL_cleanse is not optimized
    // away.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    if (!wrapped) return false;
    wxMemoryInputStream in(container);
    return AddFromStream(in, false, entryName, subfolder);
}

bool CZipOutputStream::AddFromStreamInternal(wxZipOutputStream& zip, wxInputStream& in, wxZipEntry* entry,
                                             uint64_t maxFileSize, const wxString& localPath, int64_t lastModified)
{
    if (!entry) return false;
    if (!zip.IsOk() || SinkFailed(zip)) {
        // A stream that failed takes no further entry (the framework's zip stream asserts and
        // breaks its state when asked to).
        VYK_LOG(wxLOG_Error, "Cannot add zip entry '%s': the zip stream has failed", entry->GetName());
        delete entry;
        return false;
    }
    VYK_TRACE(s_Trace, "Compressing and adding data for zip entry '%s'", entry->GetName());
    // Copied now because PutNextEntry takes the entry over and it must not be touched afterwards.
    const wxString entryName = entry->GetName();
    const wxFileOffset length = in.GetLength();
    bool readFailed = false;
    // The limit itself still fits: with 100, a content of 100 bytes is copied and one of 101 is
    // replaced. An input that cannot tell its length is copied.
    if (length == wxInvalidOffset || uint64_t(length) <= maxFileSize) {
        if (!zip.PutNextEntry(entry)) return false;
        std::vector<char> buffer(s_BufSize);
        while (in.IsOk()) {
            in.Read(buffer.data(), buffer.size());
            const size_t got = in.LastRead();
            // The last bytes can arrive together with the end of the input, so they are written
            // before the state is looked at: 10000 bytes come as 4096, 4096 and 1808.
            if (got > 0) zip.Write(buffer.data(), got);
            if (!zip.IsOk() || ShuttingDown()) break;
        }
        // A content that could not be read to its end is no whole entry.
        readFailed = in.GetLastError() == wxSTREAM_READ_ERROR;
        if (readFailed) VYK_LOG(wxLOG_Error, "Cannot read the content of zip entry '%s'", entryName);
    } else {
        // These must be set before PutNextEntry takes the entry. The note is text even when the
        // content was binary, and writing it well counts as success.
        entry->SetIsText(true);
        entry->SetComment("Content too large");
        if (!zip.PutNextEntry(entry)) return false;
        wxTextOutputStream text(zip, wxEOL_DOS, wxConvUTF8);
        text << wxString::Format("File '%s' is too large (%s bytes).\nIt has been omitted from the report.\n",
                                 entryName, wxString::Format("%lld", static_cast<long long>(length)));
        if (!localPath.empty()) {
            text << "Local path: " << localPath << "\n";
            text << "Last modified: " << wxString::Format("%lld", static_cast<long long>(lastModified)) << "\n";
        }
    }
    // Closed also after a break or a read error, so a partial entry can stay in the archive while
    // the result is false.
    const bool closed = zip.CloseEntry();
    return closed && zip.IsOk() && !SinkFailed(zip) && !ShuttingDown() && !readFailed;
}

bool CZipOutputStream::IsGood() const
{
    return IsOk() && !SinkFailed(*this);
}

bool CZipOutputStream::Close()
{
    // The base class writes the central directory here, so it has to run before the stream below
    // is closed.
    bool ok = wxZipOutputStream::Close() && !SinkFailed(*this);
    if (ok && m_stream && m_closeStream) ok = m_stream->Close();
    if (!m_stream) {
        CZipFileSink* sink = dynamic_cast<CZipFileSink*>(GetFilterOutputStream());
        if (sink && !sink->Close()) ok = false;
    }
    return ok;
}

} // namespace VykCore
