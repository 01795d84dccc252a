/*
 * Offers file operations to callers that hold wxString paths, and leaves the system work to the
 * platform layer. Paths pass through PathBytes on their way there, and error codes come back
 * through an int. Many failures end as log records, written by LogSysError or ReportFileEvent;
 * others show only in the returned value. IsExecutable opens a file and leaves the header check to
 * FileIsExecutable, which borrows the descriptor. A mapping belongs to its CMappedFile object and
 * lasts until Unmap, the next Map or the object's end.
 */
#include "common/FileUtil.h"
#include <wx/convauto.h>
#include <wx/txtstrm.h>
#include <wx/wfstream.h>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include "common/StringUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/File.h"

namespace VykCore {

namespace fs = VykPlatform;

namespace {

// The path as the bytes the system sees; trailing separators are dropped (but for the root),
// so that a trailing "/" never makes a link be followed.
std::string PathBytes(const wxString& path)
{
    // "/a/b//" becomes "/a/b", while "/" and "//" both end as "/". An empty path stays empty.
    const wxScopedCharBuffer utf8 = path.utf8_str();
    std::string bytes(utf8.data(), utf8.length());
    while (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
    return bytes;
}

// An Error record whose text ends with the system's text for the error.
void LogSysError(const char* func, int error, const char* format, const std::string& arg)
{
    // An error of 0 is replaced by EIO, so that the record of a failure never ends with the text
    // for success.
    LogString(wxLOG_Error, __FILE__, __LINE__, func,
              DoSysErrStringUtf8(static_cast<unsigned long>(error ? error : EIO), format, arg.c_str()));
}

// The agent event of a file operation. The domain's event store is not part of this build yet:
// the event goes to the log as an Error record with its id and data.
void ReportFileEvent(int id, const wxString& data)
{
    LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::ReportFileEvent",
              wxString::Format("agent event %d: %s", id, data));
}

// Travels through the tree walk as its untyped ctx. It is a local of CopyDirectory or
// RemoveDirectoryW, so it lives exactly as long as the walk needs it.
struct TreeLog {
    const char* func;
    bool removing;
};

// Logs one failed step of a walk. Copying uses one wording for any step, removing tells entries
// from folders; there "%.200s" cuts the path after 200 bytes.
void OnTreeError(void* ctx, fs::TreeStep step, const std::string& path, int error)
{
    const TreeLog* log = static_cast<const TreeLog*>(ctx);
    if (!log->removing) {
        LogSysError(log->func, error, "CopyDirectory: %s: ", path);
        return;
    }
    if (step == fs::TreeStep::RemoveEntry)
        LogSysError(log->func, error, "RemoveFile: %.200s", path);
    else
        LogSysError(log->func, error, "RemoveDirectory: %.200s", path);
}

// Built byte by byte, so it works at unaligned positions and on any host byte order: 4D 5A gives
// 0x5A4D.
uint16_t U16(const unsigned char* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t U32(const unsigned char* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
    // would run into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Tells a PE image from the first n bytes of a file. Each read is preceded by a length check, so a
// short or cut-off file gives false.
bool IsPeImage(const unsigned char* h, size_t n)
{
    if (n < 64 || h[0] != 0x4D || h[1] != 0x5A) return false;
    const int32_t offset = int32_t(U32(h + 60));
    // The offset comes from the file, so it is bounded before it becomes a size_t. At the limit of
    // 759 the last field read ends at 759 + 94 = 853, inside the 1024 bytes FileIsExecutable
    // reads.
    if (offset < 0 || offset > 759) return false;
    const size_t at = size_t(offset);
    // Signature (4), machine (2), 14 bytes to the optional-header size (2) and flags (2), then
    // the optional header: its magic at +24, the subsystem at +92.
    if (at + 94 > n) return false;
    if (std::memcmp(h + at, "PE\0\0", 4) != 0) return false;
    const uint16_t machine = U16(h + at + 4);
    const uint16_t optionalSize = U16(h + at + 20);
    const uint16_t magic = U16(h + at + 24);
    // Each machine value goes with its own magic and minimum optional-header size. Either size
    // reaches past the subsystem, which ends 70 bytes into that header (24 + 70 = 94).
    if (machine == 0x014C) {
        if (optionalSize < 224 || magic != 0x010B) return false;
    } else if (machine == 0x8664) {
        if (optionalSize < 240 || magic != 0x020B) return false;
    } else {
        return false;
    }
    const uint16_t subsystem = U16(h + at + 92);
    return subsystem == 1 || subsystem == 2 || subsystem == 3 || subsystem == 7 || subsystem == 8;
}

// An ELF executable or shared object for the processor and word size of this build.
bool IsElfImage(const unsigned char* h, size_t n)
{
    // The last field read starts at 18 and takes two bytes, hence 20.
    if (n < 20 || std::memcmp(h, "\x7f" "ELF", 4) != 0) return false;
    const unsigned wantClass = sizeof(void*) == 8 ? 2 : 1;
    if (h[4] != wantClass || h[5] != 1 /* little-endian */ || h[6] != 1 /* version */) return false;
    // Type 3 has to be accepted for programs too: position-independent executables carry the same
    // type as shared objects.
    const uint16_t type = U16(h + 16);
    if (type != 2 && type != 3) return false;
#if defined(__x86_64__)
    return U16(h + 18) == 62;
#elif defined(__aarch64__)
    return U16(h + 18) == 183;
#elif defined(__i386__)
    return U16(h + 18) == 3;
#else
    // On other processors the machine field is not compared.
    return true;
#endif
}

// The mapping of this system.
class CMappedFileLinux : public CMappedFile {
public:
    CMappedFileLinux() = default;
    CMappedFileLinux(const CMappedFileLinux& other) : CMappedFile(other) {}
    CMappedFileLinux& operator=(const CMappedFileLinux& other)
    {
        // Without this test, assigning an object to itself would drop its own mapping.
        if (this != &other) {
            Unmap();
            CMappedFile::operator=(other);
        }
        return *this;
    }
    // The mapping has to go here: the base destructor asserts that m_pMemory is null, and by then
    // this part of the object no longer exists.
    ~CMappedFileLinux() override { Unmap(); }

    // Maps a whole file and returns its start, or null with size 0 after reporting the failure. An
    // object holds one mapping at a time, so the pointer from an earlier Map is invalid after this
    // call, even if it fails.
    const void* Map(const wxString& path, size_t& size) override
    {
        Unmap();
        size = 0;
        fs::FileMapping::Step step = fs::FileMapping::Step::Open;
        int error = 0;
        if (!m_mapping.Map(PathBytes(path), kLimit, &step, &error)) {
            const wxString why = wxString::FromUTF8(fs::FileErrorText(error).c_str());
            // The step that failed selects the event. The Extent event carries the path alone; the
            // others add the system's error text.
            switch (step) {
            case fs::FileMapping::Step::Open:
                ReportFileEvent(kAgentEventFileOpen, wxString::Format("%s|%s", path, why));
                break;
            case fs::FileMapping::Step::Size:
                ReportFileEvent(kAgentEventFileOperation, wxString::Format("GetFileSize|%s|%s", path, why));
                break;
            case fs::FileMapping::Step::Extent:
                ReportFileEvent(kAgentEventFileSize, path);
                break;
            case fs::FileMapping::Step::Map:
                ReportFileEvent(kAgentEventFileOperation, wxString::Format("MapViewOfFile|%s|%s", path, why));
                break;
            }
            Unmap();
            return nullptr;
        }
        size = size_t(m_mapping.Size());
        m_pMemory = m_mapping.Data();
        return m_pMemory;
    }

    bool Unmap() override
    {
        m_mapping.Unmap();
        // Cleared together with the mapping, so that m_pMemory never points at released pages.
        m_pMemory = nullptr;
        return true;
    }

private:
    static constexpr uint64_t kLimit = 0xFFFFFFFFull; // sizes are kept in 32 bits
    fs::FileMapping m_mapping;
};

} // namespace

// ---- folder trees and paths ----

bool CopyRegularFile(const wxString& source, const wxString& destination, bool overwrite)
{
    int error = 0;
    if (fs::CopyRegularFile(PathBytes(source), PathBytes(destination), overwrite, &error)) return true;
    // kNotRegularFile is the platform layer's own code, so errno gets EINVAL instead. Callers find
    // the reason in errno, as nothing is logged here.
    errno = error == fs::kNotRegularFile ? EINVAL : error;
    return false;
}

// The destination comes first, the reverse of CopyRegularFile.
bool CopyDirectory(const wxString& destination, const wxString& source)
{
    TreeLog log{"VykCore::CopyDirectory", false};
    fs::TreeWalk walk;
    walk.onError = &OnTreeError;
    walk.ctx = &log;
    return fs::CopyTree(PathBytes(destination), PathBytes(source), walk);
}

bool RemoveDirectoryW(const wxString& folder, bool contentsOnly)
{
    TreeLog log{"VykCore::RemoveDirectoryW", true};
    fs::TreeWalk walk;
    walk.onError = &OnTreeError;
    walk.ctx = &log;
    return fs::RemoveTree(PathBytes(folder), contentsOnly, walk);
}

void HandleLongPath(wxString&)
{
}

// True means that the stream was readable at the start, not that text was found: a blank first
// line gives true and an empty line.
bool ReadOneLine(wxInputStream& in, wxString& line)
{
    if (!in.IsOk() || in.Eof()) return false;
    wxTextInputStream text(in, " \t", wxConvAuto());
    line = text.ReadLine();
    return true;
}

bool ReadOneLine(const wxString& path, wxString& line)
{
    // Opened as a regular file only: a FIFO or a device never blocks the caller.
    const std::string bytes = PathBytes(path);
    if (fs::CheckPath(bytes) != 0) return false;
    const int fd = fs::OpenRegularFile(bytes.c_str(), fs::Links::Follow);
    if (fd < 0) return false;
    wxFileInputStream in(fd); // owns the descriptor from here on
    return ReadOneLine(in, line);
}

// ---- times ----

int64_t FileTimestampToJTime(int64_t fileTime)
{
    // File times count 100 ns steps, 10000 to the millisecond: kFileTimeTo1970 + 15000000 gives
    // 1500. Times before 1970 become 0.
    if (fileTime < kFileTimeTo1970) return 0;
    return (fileTime - kFileTimeTo1970) / 10000;
}

int64_t FileTimestampToJTimeWindows(int64_t fileTime)
{
    return FileTimestampToJTime(fileTime);
}

// Unlike the file-time conversion, negative times are not clamped; the division cuts toward zero,
// so 1999999 gives 1 and -1 gives 0.
int64_t FileTimestampToJTimeUnix(int64_t nanoseconds)
{
    return nanoseconds / 1000000;
}

// One second and 250 nanoseconds give 10000000 + 2 + kFileTimeTo1970; the remainder below 100 ns
// is lost.
int64_t ToFileTime(const fs::FileTime& time)
{
    // Times beyond the range of a file time (some 29,000 years) saturate.
    constexpr int64_t kMax = (INT64_MAX - kFileTimeTo1970) / 10000000 - 1;
    // The spare second at either end leaves room for the nanoseconds, so the sum below cannot
    // overflow.
    constexpr int64_t kMin = (INT64_MIN + kFileTimeTo1970) / 10000000 + 1;
    if (time.seconds > kMax) return INT64_MAX;
    if (time.seconds < kMin) return INT64_MIN;
    return time.seconds * 10000000 + int64_t(time.nanoseconds / 100) + kFileTimeTo1970;
}

bool GetFileTimestamps(const wxString& path, int64_t* lastAccess, int64_t* lastWrite, int64_t* creation,
                       uint64_t* size, fs::FileStatus* status)
{
    // Zeroed before the lookup, so that a failure leaves zeros in these four; *status is then left
    // as it was. Any of the pointers may be null.
    if (lastAccess) *lastAccess = 0;
    if (lastWrite) *lastWrite = 0;
    if (creation) *creation = 0;
    if (size) *size = 0;
    fs::FileStatus st;
    if (!fs::GetFileStatus(PathBytes(path), fs::Links::Follow, st)) return false;
    if (status) *status = st;
    if (lastAccess) *lastAccess = ToFileTime(st.accessed);
    if (lastWrite) *lastWrite = ToFileTime(st.modified);
    if (creation) *creation = ToFileTime(st.born);
    if (size) *size = st.size;
    return true;
}

// ---- program images ----

bool IsExecutable(const wxString& path)
{
    const std::string bytes = PathBytes(path);
    int error = fs::CheckPath(bytes);
    const int fd = error ? -1 : fs::OpenRegularFile(bytes.c_str(), fs::Links::Follow, &error);
    if (fd < 0) {
        // kNotRegularFile has no system text, so a second lookup turns it into EISDIR for a folder
        // and EINVAL for anything else.
        if (error == fs::kNotRegularFile) {
            fs::FileStatus st;
            error = fs::GetFileStatus(bytes, fs::Links::Follow, st) && st.IsFolder() ? EISDIR : EINVAL;
        }
        LogSysError("VykCore::IsExecutable", error, "Unable to open file %s", bytes);
        return false;
    }
    // The result is kept in a variable because FileIsExecutable leaves the descriptor open, and it
    // must be closed on either answer.
    const bool result = FileIsExecutable(path, fd);
    fs::CloseFile(fd);
    return result;
}

// Reads from offset 0; the path serves only the log record.
bool FileIsExecutable(const wxString& path, int fd)
{
    if (fd < 0) return false;
    unsigned char header[1024];
    size_t got = 0;
    int error = 0;
    if (!fs::ReadAt(fd, 0, header, sizeof header, &got, &error)) {
        LogSysError("VykCore::FileIsExecutable", error, "ReadFile() on %s", PathBytes(path));
        return false;
    }
    // The buffer is not initialised, so both tests get the number of bytes read and must not look
    // beyond it.
    return IsPeImage(header, got) || IsElfImage(header, got);
}

// ---- alternate data streams ----

bool FileGetAlternateStreams(const wxString&, wxArrayString& streams)
{
    // Streams are not looked up here: the list is emptied, so that no earlier entries pass for an
    // answer.
    streams.Clear();
    return false;
}

bool FileGetAlternateStreamInfo(const wxString&, int64_t* size, int64_t* allocationSize)
{
    if (size) *size = 0;
    if (allocationSize) *allocationSize = 0;
    return false;
}

// ---- replacing files ----

bool ReplaceFileW(const wxString& replacement, const wxString& target)
{
    const std::string from = PathBytes(replacement);
    const std::string to = PathBytes(target);
    // Asked before the rename, while the old target can still be seen. It only selects the wording
    // of the failure event.
    const bool existed = fs::CheckPath(to) == 0 && fs::PathExists(to.c_str());
    int error = 0;
    if (fs::RenamePath(from, to, true, &error)) return true;
    if (existed)
        ReportFileEvent(kAgentEventFileOperation,
                        wxString::Format("ReplaceFile|%s -> %s|%s", replacement, target,
                                         wxString::FromUTF8(fs::FileErrorText(error).c_str())));
    else
        ReportFileEvent(kAgentEventFileOperation,
                        wxString::Format("rename|%s -> %s|%d (%s)", replacement, target, error, ErrnoToString(error)));
    return false;
}

// ---- security ----

void SecureFileOrDirectory(const wxString& path, bool)
{
    // The bool parameter is ignored. A failure is logged but not returned;
    // IsSecuredFileOrDirectory can tell the outcome.
    const std::string bytes = PathBytes(path);
    int error = 0;
    if (!fs::RestrictToOwner(bytes, &error))
        LogSysError("VykCore::SecureFileOrDirectory", error, "SetNamedSecurityInfo Error on %s: ", bytes);
}

// False means either that the path is not restricted or that this could not be found out; only the
// second case is logged.
bool IsSecuredFileOrDirectory(const wxString& path)
{
    const std::string bytes = PathBytes(path);
    bool restricted = false;
    int error = 0;
    if (!fs::IsRestrictedToOwner(bytes, &restricted, &error)) {
        LogSysError("VykCore::IsSecuredFileOrDirectory", error, "Error accessing security information for %s",
                    bytes);
        return false;
    }
    return restricted;
}

bool SetInheritable(int fd, bool inherit)
{
    return fs::SetInheritable(fd, inherit);
}

// ---- mapping ----

CMappedFile* CMappedFile::Create()
{
    // The caller owns the object and may delete it through the base pointer, as the destructor is
    // virtual.
    return new CMappedFileLinux();
}

CMappedFile::~CMappedFile()
{
    // A derived class has to unmap in its own destructor, since a virtual Unmap called from here
    // would no longer reach it. With NDEBUG defined the check disappears.
    assert(m_pMemory == nullptr && "m_pMemory == 0");
}

} // namespace VykCore
