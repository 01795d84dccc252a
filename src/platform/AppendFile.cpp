/*
 * Thin wrappers over POSIX file calls that turn a failure into false or -1 plus an errno value in
 * the optional error. A descriptor from OpenAppend goes to AppendOnce, whose size and removed
 * results come from that descriptor, while the path functions look at whatever the name holds now.
 * No state is kept between calls, and closing the descriptor is left to the caller.
 */
#include "platform/AppendFile.h"
#include "platform/FdUtil.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace VykPlatform {

using FdUtil::Fail;

int OpenAppend(const char* path, unsigned mode, int* error)
{
    if (!path || !*path) return FdUtil::FailFd(error, ENOENT);
    mode &= 0777;
    // Opened without blocking: a FIFO without a reader must not hang the caller.
    struct stat st;
    int problem = 0;
    const int fd = FdUtil::OpenRegular(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, st,
                                       &problem, mode);
    if (fd < 0) {
        // A FIFO without reader answers ENXIO: it is not a file to log to.
        return FdUtil::FailFd(error, problem == ENXIO ? kNotRegularFile : problem);
    }
    // Only surplus bits count: with mode 0640, an existing 0644 file leaves 0004 and is narrowed,
    // while 0600 leaves 0 and keeps its bits. A failing fchmod is ignored, as the descriptor can
    // be appended to either way.
    if ((st.st_mode & 0777 & ~mode) != 0 && st.st_uid == geteuid()) (void)fchmod(fd, mode);
    return fd;
}

bool AppendOnce(int fd, const void* data, size_t n, uint64_t* sizeAfter, int* error, bool* removed)
{
    if (!WriteAll(fd, data, n, error)) return false;
    if (sizeAfter || removed) {
        struct stat st;
        if (fstat(fd, &st) != 0) return Fail(error, errno);
        if (sizeAfter) *sizeAfter = uint64_t(st.st_size);
        if (removed) *removed = st.st_nlink == 0;
    }
    return true;
}

bool FileSizeAt(const char* path, uint64_t* size, int* error)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0) return Fail(error, path ? errno : ENOENT);
    if (!S_ISREG(st.st_mode)) return Fail(error, kNotRegularFile);
    if (size) *size = uint64_t(st.st_size);
    return true;
}

bool RenamePath(const char* from, const char* to, int* error)
{
    if (!from || !to) return Fail(error, ENOENT);
    return rename(from, to) == 0 || Fail(error, errno);
}

bool IsFolder(const char* path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool RestrictToOwner(const char* path, int* error)
{
    if (!path) return Fail(error, ENOENT);
    return RestrictToOwner(std::string(path), error);
}

} // namespace VykPlatform
