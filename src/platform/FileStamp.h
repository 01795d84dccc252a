#pragma once
// What tells one state of a file from another without reading it: its identity (device,
// inode), size and the change times the kernel keeps.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0; // nanoseconds since 1970 (wall clock)
    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
               changedNs == o.changedNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The stamp of the file a path names (symbolic links followed); false when there is none.
VYK_EXPORT bool StampFile(const char* path, FileStamp& out);

// Whether the file can be opened for reading (as the C library's fopen with "r" tells); its
// stamp from the same opening goes to out, and *stamped tells whether it could be taken.
VYK_EXPORT bool StampReadableFile(const char* path, FileStamp& out, bool* stamped);

} // namespace VykPlatform
