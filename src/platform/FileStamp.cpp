/*
 * Fills a stamp from one stat or fstat call through FromStat; when that call fails, out keeps what
 * it held.
 */
#include "platform/FileStamp.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VykPlatform {

namespace {

void FromStat(const struct stat& st, FileStamp& out)
{
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. The cast comes
    // before the product, which is therefore computed in 64 bits.
    out.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

} // namespace

bool StampFile(const char* path, FileStamp& out)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    FromStat(st, out);
    return true;
}

bool StampReadableFile(const char* path, FileStamp& out, bool* stamped)
{
    *stamped = false;
    if (!path) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        FromStat(st, out);
        *stamped = true;
    }
    close(fd);
    return true;
}

} // namespace VykPlatform
