#pragma once
// Pieces the file stand-ins (File, FileSystem, FolderAt, AppendFile) share: the error helpers,
// opening a regular file without blocking, exclusive temporary files and putting them in place,
// reading a folder's entries. Internal to src/platform/: not exported, not for callers above.
#include <sys/stat.h>
#include <string>
#include <vector>
#include "platform/File.h"
#include "platform/FileSystem.h"

namespace VykPlatform {
namespace FdUtil {

// Sets *error (when asked for) and gives false.
inline bool Fail(int* error, int value)
{
    if (error) *error = value;
    return false;
}

// Sets *error (when asked for) and gives -1, the failed descriptor.
inline int FailFd(int* error, int value)
{
    if (error) *error = value;
    return -1;
}

// Opens name (relative to dirfd, or AT_FDCWD) with flags | O_NONBLOCK, so that a FIFO without a
// writer or a device never makes the open wait; anything but a regular file is refused with
// kNotRegularFile, and the descriptor is put back in blocking mode. mode: the permissions of a
// file that flags (O_CREAT) make. Its status in st. Returns the descriptor, or -1 with error set.
int OpenRegular(int dirfd, const char* name, int flags, struct stat& st, int* error, unsigned mode = 0);

// What fstat told, as FileInfo has it.
void FillFileInfo(const struct stat& st, FileInfo& info);

// Creates "NAME.new.PID.N" (name relative to dirfd, or AT_FDCWD) exclusively, never through a
// link, for writing (close-on-exec, mode as the umask leaves it). Returns the descriptor with
// tempName set, or -1 with error set (EEXIST after 100 names taken).
int CreateTemp(int dirfd, const std::string& name, unsigned mode, std::string& tempName, int* error);

// Renames temp to target only where nothing is at target (EEXIST otherwise); where the file
// system has no exclusive rename, a hard link and the removal of temp do the same.
bool PlaceWithoutReplacing(const char* temp, const char* target);

// Finishes a temporary file whose contents are written (ok false: they were not, problem set):
// flushes and closes fd, then renames temp over target (replace) or puts it there only where
// nothing is (EEXIST otherwise). The temporary file is removed on every failure. False with
// *problem set.
bool PlaceTemp(int fd, bool ok, const std::string& temp, const char* target, bool replace, int* problem);

// Reads the entries of an open folder ("." and ".." left out) into out, in the order the system
// lists them; a link is a link, an entry whose kind the listing does not tell is looked up
// without following it (Unknown when that fails). dup: the listing reads through a duplicate of
// dirfd (its position shared, rewound first) rather than a fresh open of dirfd's ".". False with
// error set when the folder cannot be read (the entries read until then stay in out).
bool ReadFolder(int dirfd, bool dup, std::vector<FolderEntry>& out, int* error);

} // namespace FdUtil
} // namespace VykPlatform
