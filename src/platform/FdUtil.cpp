/*
 * Shared helpers over file descriptors that turn a failed system call into a false or -1 result
 * plus an errno value. A file is replaced in two stages: CreateTemp makes a uniquely named file
 * beside the target, the caller writes it, and PlaceTemp flushes, closes and renames it.
 * OpenRegular and ReadFolder serve the reading side. Errno is copied before any cleanup call that
 * could overwrite it.
 */
#include "platform/FdUtil.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VykPlatform {
namespace FdUtil {

namespace {
// Tells apart the temporary names of one process; the process id in the name separates processes.
std::atomic<unsigned> g_tempCounter{0};

EntryType TypeOfMode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return EntryType::File;
    case S_IFDIR: return EntryType::Folder;
    case S_IFLNK: return EntryType::Link;
    default: return EntryType::Other;
    }
}
} // namespace

// Puts temp in place as target without replacing anything there.
bool PlaceWithoutReplacing(const char* temp, const char* target)
{
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
    // Only these two errors lead to the fallback; others, such as EEXIST, stay in errno for the
    // caller to read.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: link() never replaces either.
    if (link(temp, target) != 0) return false;
    // Both names now refer to the same file, so removing temp leaves target intact.
    unlink(temp);
    return true;
}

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
        // The non-blocking flag was only for the open; callers get a descriptor whose reads wait
        // as usual.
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

int CreateTemp(int dirfd, const std::string& name, unsigned mode, std::string& tempName, int* error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For example, "a.txt" in process 1234 with the counter at 7 gives "a.txt.new.1234.7". A
        // name already taken leads to the next number.
        tempName = name + ".new." + std::to_string(getpid()) + "." + std::to_string(g_tempCounter.fetch_add(1));
        const int fd =
            openat(dirfd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
        if (fd >= 0) return fd;
        if (errno != EEXIST) return FailFd(error, errno);
    }
    return FailFd(error, EEXIST);
}

bool PlaceTemp(int fd, bool ok, const std::string& temp, const char* target, bool replace, int* problem)
{
    // Flushed before the rename, so that target does not come to name contents that have not
    // reached the disk.
    ok = ok && (fsync(fd) == 0 || Fail(problem, errno));
    // The descriptor is closed even when an earlier step failed, but a close error is recorded
    // only if there was none before it.
    if (close(fd) != 0 && ok) ok = Fail(problem, errno);
    if (ok) {
        ok = replace ? rename(temp.c_str(), target) == 0 : PlaceWithoutReplacing(temp.c_str(), target);
        if (!ok) Fail(problem, errno);
    }
    if (!ok) unlink(temp.c_str());
    return ok;
}

bool ReadFolder(int dirfd, bool dup, std::vector<FolderEntry>& out, int* error)
{
    // A duplicate shares its read position with dirfd, while a fresh open of "." has its own.
    // Either way closedir below closes the copy and leaves dirfd open.
    const int copy = dup ? fcntl(dirfd, F_DUPFD_CLOEXEC, 0) : openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return Fail(error, errno);
    DIR* d = fdopendir(copy);
    if (!d) {
        const int saved = errno;
        close(copy);
        return Fail(error, saved);
    }
    if (dup) rewinddir(d);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) ok = Fail(error, errno);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        FolderEntry entry;
        entry.name = e->d_name;
        switch (e->d_type) {
        case DT_REG: entry.type = EntryType::File; break;
        case DT_DIR: entry.type = EntryType::Folder; break;
        case DT_LNK: entry.type = EntryType::Link; break;
        // Some file systems do not fill in d_type, so the kind comes from the entry's own status.
        case DT_UNKNOWN: {
            struct stat st;
            entry.type =
                fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? TypeOfMode(st.st_mode) : EntryType::Unknown;
            break;
        }
        default: entry.type = EntryType::Other; break;
        }
        out.push_back(std::move(entry));
    }
    closedir(d);
    return ok;
}

} // namespace FdUtil
} // namespace VykPlatform
