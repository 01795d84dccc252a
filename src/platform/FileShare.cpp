// Shared-read opening over flock.
#include "platform/FileShare.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace VykPlatform {

int OpenDenyingWriters(const char* path, int* error, FileInfo* info)
{
    int err = 0;
    const int fd = OpenRegularFile(path, Links::Follow, &err, info);
    if (fd < 0) {
        if (error) *error = err;
        return -1;
    }
    int rc;
    do {
        // LOCK_NB makes a conflicting exclusive lock fail at once instead of waiting; only an
        // interrupted call is repeated.
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Saved before CloseFile, which may change errno, so the caller learns why the lock
        // failed.
        err = errno;
        CloseFile(fd);
        if (error) *error = err;
        return -1;
    }
    return fd;
}

} // namespace VykPlatform
