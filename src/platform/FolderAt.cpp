/*
 * Opens, lists and changes files relative to an open folder descriptor, so later changes to that
 * folder's path do not redirect the work. Functions that return a descriptor hand it to the caller
 * to close; the others give false and an errno value on failure. Directory reading, opening of
 * regular files and temporary names come from FdUtil, whose results are converted here into this
 * interface's types.
 */
#include "platform/FolderAt.h"
#include "platform/FdUtil.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace VykPlatform {

using FdUtil::Fail;
using FdUtil::FailFd;

namespace {

ItemKind KindOf(EntryType type)
{
    switch (type) {
    case EntryType::File: return ItemKind::File;
    case EntryType::Folder: return ItemKind::Folder;
    case EntryType::Link: return ItemKind::Link;
    // An entry whose type the listing left Unknown is also reported as Other.
    default: return ItemKind::Other;
    }
}

// Accepts exactly one path component. A slash or ".." would let a name lead out of the folder it
// is looked up in.
bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
} // namespace

int OpenFolder(const char* path, Links links, int* error)
{
    if (!path || !*path) return FailFd(error, ENOENT);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int fd = open(path, flags);
    if (fd < 0) return FailFd(error, errno);
    return fd;
}

int OpenFolderBeneath(int dirfd, const std::vector<std::string>& components, bool create, int* error)
{
    // Works on a duplicate because the loop closes each folder after stepping below it; the
    // caller's dirfd stays open. With no components the duplicate itself is returned.
    int current = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return FailFd(error, errno);
    for (const std::string& name : components) {
        if (!PlainName(name)) {
            close(current);
            return FailFd(error, EINVAL);
        }
        int next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is fine: another process made the name in between, and the second open
            // decides whether it is a folder.
            if (mkdirat(current, name.c_str(), 0700) != 0 && errno != EEXIST) {
                const int saved = errno;
                close(current);
                return FailFd(error, saved);
            }
            next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Close may change errno, so the reason for a failed open is saved first. For {"a", "b"}
        // this closes the duplicate after opening a, then a after opening b.
        const int saved = errno;
        close(current);
        if (next < 0) return FailFd(error, saved);
        current = next;
    }
    return current;
}

int OpenRegularFileAt(int dirfd, const char* name, int* error, FileInfo* info)
{
    if (!name || !*name) return FailFd(error, ENOENT);
    struct stat st;
    const int fd = FdUtil::OpenRegular(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, st, error);
    if (fd >= 0 && info) FdUtil::FillFileInfo(st, *info);
    return fd;
}

bool ListFolder(int dirfd, std::vector<FolderItem>& items, int* error)
{
    items.clear();
    std::vector<FolderEntry> entries;
    const bool ok = FdUtil::ReadFolder(dirfd, false, entries, error);
    items.reserve(entries.size());
    for (FolderEntry& e : entries) {
        FolderItem item;
        item.name = std::move(e.name);
        item.kind = KindOf(e.type);
        items.push_back(std::move(item));
    }
    // After a failure, items keeps the entries read so far, unsorted.
    if (!ok) return false;
    std::sort(items.begin(), items.end(), [](const FolderItem& a, const FolderItem& b) { return a.name < b.name; });
    return true;
}

bool FileModified(int fd, int64_t& seconds, int* error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(error, errno);
    seconds = int64_t(st.st_mtime);
    return true;
}

int CreateTempFileAt(int dirfd, const std::string& name, unsigned mode, std::string& tempName, int* error)
{
    return FdUtil::CreateTemp(dirfd, name, mode, tempName, error);
}

bool SyncFile(int fd, int* error)
{
    // EINVAL means the descriptor's kind does not support syncing, which is not counted as a
    // failure.
    if (fsync(fd) != 0 && errno != EINVAL) return Fail(error, errno);
    return true;
}

bool SetModeAndModified(int fd, unsigned mode, int64_t seconds, int* error)
{
    if (fchmod(fd, mode_t(mode & 07777)) != 0) return Fail(error, errno);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is, so only the modification time is set, in whole seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0) return Fail(error, errno);
    return true;
}

bool RenameAt(int dirfd, const char* from, const char* to, bool sync, int* error)
{
    if (renameat(dirfd, from, dirfd, to) != 0) return Fail(error, errno);
    // The rename has already happened here, so false from a failed sync does not mean the old name
    // is still in place.
    if (sync && fsync(dirfd) != 0 && errno != EINVAL && errno != EBADF) return Fail(error, errno);
    return true;
}

bool RemoveFileAt(int dirfd, const char* name, int* error)
{
    // A name that is already gone counts as removed.
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
    return Fail(error, errno);
}

} // namespace VykPlatform
