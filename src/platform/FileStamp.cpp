#include "platform/FileStamp.h"
#include <sys/stat.h>

namespace VykPlatform {

bool StampFile(const char* path, FileStamp& out)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    out.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

} // namespace VykPlatform
