#pragma once
// File and folder operations: copying and removing folder trees (never through a symbolic
// link), file times as milliseconds since 1970 ("jTime"), the first line of a file, the test
// for a program image, replacing one file by another, restricting a file or folder to its
// owner and checking that, the inheritance of a descriptor, and read-only mappings of a whole
// file. Paths are UTF-8 text; a path holding a NUL character never reaches the system.
#include <wx/arrstr.h>
#include <wx/stream.h>
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"
#include "platform/FileSystem.h"

namespace VykCore {

// ---- folder trees and paths ----
// Copies the source tree into destination, a folder made here (0700, no missing parents
// made; an existing destination fails). Files keep their permission bits, symbolic links are
// copied as links, folders recursively; nothing outside the source is read and nothing outside
// the destination written. Each failure is logged ("CopyDirectory: %s: "); true only when the
// destination was made and every entry copied.
VYK_EXPORT bool CopyDirectory(const wxString& destination, const wxString& source);
// Copies one regular file (links followed) as destination, with its permission bits, all or
// nothing; an existing destination is replaced only with overwrite. Anything but a regular
// file as the source (a FIFO, a device, a folder) is refused without reading from it. False
// with errno set (EINVAL for a source that is not a regular file).
VYK_EXPORT bool CopyRegularFile(const wxString& source, const wxString& destination, bool overwrite);
// Removes the tree (contentsOnly: the folder itself stays). A symbolic link is removed as a
// link, never followed; a path that is not a folder gives true at once. Failures are logged
// ("RemoveFile: %.200s", "RemoveDirectory: %.200s"); true only when everything went.
VYK_EXPORT bool RemoveDirectoryW(const wxString& folder, bool contentsOnly = false);
// Paths need no long-path form on this system: left as they are.
VYK_EXPORT void HandleLongPath(wxString& path);

// One line without its line end: false when the stream is not good or at its end. The
// encoding is detected (a byte-order mark, else UTF-8).
VYK_EXPORT bool ReadOneLine(wxInputStream& in, wxString& line);
// The first line of the file; false when it cannot be opened.
VYK_EXPORT bool ReadOneLine(const wxString& path, wxString& line);

// ---- times ----
// Distance from 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr int64_t kFileTimeTo1970 = 116444736000000000LL;
// A file time (100-nanosecond units since 1601) as milliseconds since 1970; 0 before 1970.
VYK_EXPORT int64_t FileTimestampToJTime(int64_t fileTime);
VYK_EXPORT int64_t FileTimestampToJTimeWindows(int64_t fileTime);
// Nanoseconds since 1970 as milliseconds, truncated toward zero.
VYK_EXPORT int64_t FileTimestampToJTimeUnix(int64_t nanoseconds);
// A time of the file system as a file time (100-nanosecond units since 1601).
VYK_EXPORT int64_t ToFileTime(const VykPlatform::FileTime& time);
// The last access, last write and creation times of path (links followed) as file times and
// its size; every given output is set to 0 first, and status (when given) receives the whole
// status. The creation time is the birth time where the file system records one, otherwise
// the status-change time. False when the path cannot be looked up.
VYK_EXPORT bool GetFileTimestamps(const wxString& path, int64_t* lastAccess, int64_t* lastWrite, int64_t* creation,
                                  uint64_t* size, VykPlatform::FileStatus* status = nullptr);

// ---- program images ----
// Whether the file is a program image (see FileIsExecutable); a file that cannot be opened
// logs "Unable to open file %s" and gives false.
VYK_EXPORT bool IsExecutable(const wxString& path);
// The header test on an open file (read from its start, at most 1024 bytes): a PE image
// ("MZ", a new header at 0..759 with "PE\0\0", machine 0x014C with an optional header of at
// least 224 bytes and magic 0x010B, or 0x8664 with at least 240 and magic 0x020B; subsystem 1,
// 2, 3, 7 or 8), or an ELF image of this system's kind (executable or shared object). The path
// serves only the log line ("ReadFile() on %s").
VYK_EXPORT bool FileIsExecutable(const wxString& path, int fd);

// ---- alternate data streams ----
// This system's files have no alternate data streams: both report none (false, outputs
// emptied or 0).
VYK_EXPORT bool FileGetAlternateStreams(const wxString& path, wxArrayString& streams);
VYK_EXPORT bool FileGetAlternateStreamInfo(const wxString& path, int64_t* size, int64_t* allocationSize);

// ---- replacing files ----
// Puts replacement in place of target, atomically (over an existing target too; across file
// systems the file is copied to a temporary beside the target first, so a good target is never
// left half-written). Failures are reported as agent event 3006 and give false.
VYK_EXPORT bool ReplaceFileW(const wxString& replacement, const wxString& target);

// ---- security ----
// Restricts a file (0600) or folder (0700) to its owner; a symbolic link is refused, never
// followed. The flag is not used on this system. Failures are logged.
VYK_EXPORT void SecureFileOrDirectory(const wxString& path, bool flag = false);
// Whether path grants nothing to its group and others (a link: false); a path that cannot be
// looked up logs "Error accessing security information for %s" and gives false.
VYK_EXPORT bool IsSecuredFileOrDirectory(const wxString& path);
// Sets whether a descriptor is inherited by programs the process runs (close-on-exec).
VYK_EXPORT bool SetInheritable(int fd, bool inherit);

// ---- read-only mapping of a whole file ----
class VYK_EXPORT CMappedFile {
public:
    // A new mapping object with nothing mapped; the caller deletes it.
    static CMappedFile* Create();
    CMappedFile() = default;
    // A copy holds the same address but owns nothing: only the object that mapped unmaps.
    CMappedFile(const CMappedFile& other) : m_pMemory(other.m_pMemory) {}
    CMappedFile& operator=(const CMappedFile& other)
    {
        m_pMemory = other.m_pMemory;
        return *this;
    }
    virtual ~CMappedFile();
    // The address of a read-only view of the whole file (anything mapped before released
    // first), or null; size receives its size in bytes (0 on failure). Failures are reported
    // as agent events (3007: cannot be opened, 3603: empty or 4 GiB or more, 3006: others).
    virtual const void* Map(const wxString& path, size_t& size) = 0;
    // Releases what this object mapped; always true.
    virtual bool Unmap() = 0;

    const void* m_pMemory = nullptr;
};

// Agent-event ids of the file functions.
constexpr int kAgentEventFileOperation = 3006;
constexpr int kAgentEventFileOpen = 3007;
constexpr int kAgentEventFileSize = 3603;

} // namespace VykCore
