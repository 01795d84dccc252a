#pragma once
// Files that grow by appends (log files): opened for one record at a time, each record
// appended with one write, renamed when they rotate.
//
// Errors are errno values, or kNotRegularFile (platform/File.h) for a path that is not a
// regular file; FileErrorText renders them.
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// Opens path for appending (write-only, close-on-exec), creating it with mode when missing. A
// symbolic link as the last component is refused (ELOOP), so is anything that is not a regular
// file (never blocking on a FIFO). An existing file owned by us whose permissions grant more
// than mode is narrowed to mode. Returns the descriptor, or -1 with error set.
VYK_EXPORT int OpenAppend(const char* path, unsigned mode, int* error = nullptr);
// Appends the n bytes with one write call (continued only when the system writes part of it,
// retried when interrupted), then tells the file's size and whether the file has been removed
// from its folder meanwhile (its last name gone: what was written is in no file). False with
// error set.
VYK_EXPORT bool AppendOnce(int fd, const void* data, size_t n, uint64_t* sizeAfter = nullptr, int* error = nullptr,
                           bool* removed = nullptr);
// The size of the regular file at path (links not followed). False with error set.
VYK_EXPORT bool FileSizeAt(const char* path, uint64_t* size, int* error = nullptr);
// Renames from to to, replacing to. False with error set.
VYK_EXPORT bool RenamePath(const char* from, const char* to, int* error = nullptr);
// Whether path is a folder (links not followed).
VYK_EXPORT bool IsFolder(const char* path);
// Restricts a file or folder to its owner: mode 0600 for a file, 0700 for a folder (a link is
// refused, ELOOP). The same as RestrictToOwner in platform/FileSystem.h. False with error set.
VYK_EXPORT bool RestrictToOwner(const char* path, int* error = nullptr);

} // namespace VykPlatform
