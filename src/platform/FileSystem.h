#pragma once
// The file system beyond single files: status with birth time, links, folder listings, folder
// trees walked without ever following a link, copies and renames that never leave a partial
// file in place of a good one, owner-only modes, close-on-exec, read-only mappings.
//
// Paths are byte strings (UTF-8 by convention). A path that is empty or holds a NUL byte is
// refused with ENOENT or EINVAL before any system call. Errors are errno values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/File.h"

namespace VykPlatform {

// The path separator and the longest path the system takes in one call.
constexpr char kPathSeparator = '/';
VYK_EXPORT long PathMax();

// EINVAL when the path holds a NUL byte, ENOENT when it is empty, else 0.
VYK_EXPORT int CheckPath(const std::string& path);

struct FileTime {
    int64_t seconds = 0;     // since 1970-01-01 UTC
    uint32_t nanoseconds = 0;
};

// What statx tells about a path.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t specialDevice = 0; // of a device file
    uint64_t size = 0;
    uint32_t mode = 0;          // type and permission bits (S_IFMT | 07777)
    uint64_t links = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    FileTime accessed;
    FileTime modified;
    FileTime changed;           // the status change
    FileTime born;              // the creation (birth); equal to `changed` where the file
    bool hasBirth = false;      // system does not record it (hasBirth false)
    bool IsFolder() const { return (mode & 0170000) == 0040000; }
    bool IsRegular() const { return (mode & 0170000) == 0100000; }
    bool IsLink() const { return (mode & 0170000) == 0120000; }
};

// The status of path itself (Links::Refuse: a link is described, not its target) or of what
// it leads to (Links::Follow). False with error set.
VYK_EXPORT bool GetFileStatus(const std::string& path, Links links, FileStatus& status, int* error = nullptr);

// The target of a symbolic link. False with error set (EINVAL when path is no link).
VYK_EXPORT bool ReadSymlink(const std::string& path, std::string& target, int* error = nullptr);

enum class EntryType { Unknown = 0, File = 1, Folder = 2, Link = 3, Other = 4 };
struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Unknown;
};
// The entries of a folder ("." and ".." left out) in the order the system lists them; a link
// is listed as a link. False with error set when the folder cannot be opened or read (the
// entries read until then stay in out).
VYK_EXPORT bool ListFolder(const std::string& path, std::vector<FolderEntry>& out, int* error = nullptr);

// Creates one folder (parents: every missing one, with the same mode). With parents, an
// existing folder counts as success. The process's umask applies, as it does to mkdir. False
// with error set.
VYK_EXPORT bool MakeFolder(const std::string& path, unsigned mode, bool parents, int* error = nullptr);

// ---- trees ----
// What went wrong at one entry of a tree walk.
enum class TreeStep {
    OpenFolder,   // a folder of the source could not be opened or listed (path: that folder)
    MakeFolder,   // a folder of the destination could not be made (path: that folder)
    CopyEntry,    // a file or link could not be copied (path: the source entry)
    RemoveEntry,  // a file or link could not be removed (path: the entry)
    RemoveFolder, // a folder could not be removed (path: the folder)
};
struct TreeWalk {
    // Told about every failure; the walk goes on with the next entry.
    void (*onError)(void* ctx, TreeStep step, const std::string& path, int error) = nullptr;
    // Told before each entry is handled (with the entry's path): lets a caller watch the walk.
    void (*onEntry)(void* ctx, const std::string& path) = nullptr;
    void* ctx = nullptr;
};

// Copies the tree at source into destination, a folder made here (mode 0700; it must not exist
// yet). Regular files are copied with their permission bits, links as links (their targets are
// never followed, not even a link given as source), folders recursively; other kinds of file
// (devices, FIFOs, sockets) are not copied and count as failed entries (ENOTSUP). Every folder
// is opened without following links, so nothing outside source is ever read and nothing outside
// destination written. True when the destination was made and every entry copied.
VYK_EXPORT bool CopyTree(const std::string& destination, const std::string& source, const TreeWalk& walk);

// Removes the tree at path: folders recursively, everything else (links too: the link, never
// its target) unlinked; unless contentsOnly, the folder itself at the end. A path that is not a
// folder (also a link to one) is left alone and gives true. True when every entry went.
VYK_EXPORT bool RemoveTree(const std::string& path, bool contentsOnly, const TreeWalk& walk);

// ---- single files ----
// Copies a regular file (links followed, as opening does): a temporary file in the destination's
// folder is written in full with the source's permission bits and flushed, then renamed over
// destination (replace) or put there only when nothing is (EEXIST otherwise). A failed copy
// leaves destination as it was. False with error set (kNotRegularFile for a folder, device...).
VYK_EXPORT bool CopyRegularFile(const std::string& source, const std::string& destination, bool replace,
                                int* error = nullptr);

// Removes one name that is not a folder (a link itself, never its target). Unlike RemoveFile,
// a name that is not there is a failure (ENOENT). False with error set.
VYK_EXPORT bool UnlinkPath(const std::string& path, int* error = nullptr);

// Renames from to to (replace: over what is there, atomically; otherwise only when nothing is
// there, EEXIST else). Across file systems (EXDEV) a regular file is copied as CopyRegularFile
// does and the original removed. False with error set.
VYK_EXPORT bool RenamePath(const std::string& from, const std::string& to, bool replace, int* error = nullptr);

// Restricts path to its owner: mode 0600 for a file, 0700 for a folder, the other bits
// cleared. A symbolic link is refused (ELOOP), never followed. False with error set.
VYK_EXPORT bool RestrictToOwner(const std::string& path, int* error = nullptr);
// Whether path (not followed when a link: a link is never restricted) grants nothing to its
// group and to others. False with error set when it cannot be told.
VYK_EXPORT bool IsRestrictedToOwner(const std::string& path, bool* restricted, int* error = nullptr);

// Reads up to n bytes at offset (not moving the file position) until n bytes or the end of the
// file; *got tells how many arrived. False with error set.
VYK_EXPORT bool ReadAt(int fd, uint64_t offset, void* out, size_t n, size_t* got, int* error = nullptr);
// Writes all n bytes at offset (not moving the file position), retrying interrupted and partial
// writes. False with error set.
VYK_EXPORT bool WriteAt(int fd, uint64_t offset, const void* data, size_t n, int* error = nullptr);
// The process's working folder. False with error set when it cannot be told.
VYK_EXPORT bool CurrentFolder(std::string& out, int* error = nullptr);

// Whether a descriptor is inherited by programs the process executes (close-on-exec cleared).
VYK_EXPORT bool SetInheritable(int fd, bool inherit, int* error = nullptr);
VYK_EXPORT bool IsInheritable(int fd, bool* inherit, int* error = nullptr);

// ---- read-only mappings ----
// A read-only private mapping of a whole regular file. Empty when nothing is mapped.
class VYK_EXPORT FileMapping {
public:
    FileMapping() = default;
    ~FileMapping() { Unmap(); }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    // The step that failed in Map: opening, the status (also: not a regular file), the size
    // (0 bytes, or more than maxSize), the mapping itself.
    enum class Step { Open, Size, Extent, Map };
    // Maps the whole file (anything mapped before is released first). False with the failed
    // step and the error (0 for Extent) set.
    bool Map(const std::string& path, uint64_t maxSize, Step* step = nullptr, int* error = nullptr);
    void Unmap();
    const void* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    void* m_data = nullptr;
    uint64_t m_size = 0;
};

} // namespace VykPlatform
