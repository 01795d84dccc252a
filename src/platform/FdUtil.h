#pragma once
// Pieces the file stand-ins (File, FileSystem, FolderAt, AppendFile) share: the error helpers,
// opening a regular file without blocking. Internal to src/platform/: not exported, not for
// callers above.
#include <sys/stat.h>
#include "platform/File.h"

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

} // namespace FdUtil
} // namespace VykPlatform
