#include "platform/FdUtil.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace VykPlatform {
namespace FdUtil {

int OpenRegular(int dirfd, const char* name, int flags, struct stat& st, int* error, unsigned mode)
{
    const int fd = openat(dirfd, name, flags | O_NONBLOCK, mode_t(mode));
    if (fd < 0) return FailFd(error, errno);
    int problem = 0;
    if (fstat(fd, &st) != 0) {
        problem = errno;
    } else if (!S_ISREG(st.st_mode)) {
        problem = kNotRegularFile;
    } else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) problem = errno;
    }
    if (problem) {
        close(fd);
        return FailFd(error, problem);
    }
    return fd;
}

void FillFileInfo(const struct stat& st, FileInfo& info)
{
    info.size = uint64_t(st.st_size);
    info.permissions = uint32_t(st.st_mode & 07777);
    info.owner = uint32_t(st.st_uid);
    info.ownedByMe = st.st_uid == geteuid();
}

} // namespace FdUtil
} // namespace VykPlatform
