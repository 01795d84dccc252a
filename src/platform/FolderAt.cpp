#include "platform/FolderAt.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace VykPlatform {

namespace {
bool Fail(int* error, int value)
{
    if (error) *error = value;
    return false;
}

int FailFd(int* error, int value)
{
    if (error) *error = value;
    return -1;
}

ItemKind KindOf(mode_t mode)
{
    if (S_ISREG(mode)) return ItemKind::File;
    if (S_ISDIR(mode)) return ItemKind::Folder;
    if (S_ISLNK(mode)) return ItemKind::Link;
    return ItemKind::Other;
}

bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::atomic<unsigned> g_counter{0};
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
    int current = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return FailFd(error, errno);
    for (const std::string& name : components) {
        if (!PlainName(name)) {
            close(current);
            return FailFd(error, EINVAL);
        }
        int next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(current, name.c_str(), 0700) != 0 && errno != EEXIST) {
                const int saved = errno;
                close(current);
                return FailFd(error, saved);
            }
            next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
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
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FailFd(error, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int saved = errno;
        close(fd);
        return FailFd(error, saved);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return FailFd(error, kNotRegularFile);
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (info) {
        info->size = uint64_t(st.st_size);
        info->permissions = uint32_t(st.st_mode & 07777);
        info->owner = uint32_t(st.st_uid);
        info->ownedByMe = st.st_uid == geteuid();
    }
    return fd;
}

bool ListFolder(int dirfd, std::vector<FolderItem>& items, int* error)
{
    items.clear();
    const int copy = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return Fail(error, errno);
    DIR* dir = fdopendir(copy);
    if (!dir) {
        const int saved = errno;
        close(copy);
        return Fail(error, saved);
    }
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        FolderItem item;
        item.name = e->d_name;
        switch (e->d_type) {
        case DT_REG: item.kind = ItemKind::File; break;
        case DT_DIR: item.kind = ItemKind::Folder; break;
        case DT_LNK: item.kind = ItemKind::Link; break;
        case DT_UNKNOWN: {
            struct stat st;
            item.kind = fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOf(st.st_mode) : ItemKind::Other;
            break;
        }
        default: item.kind = ItemKind::Other; break;
        }
        items.push_back(std::move(item));
        errno = 0;
    }
    const int saved = errno;
    closedir(dir);
    if (saved != 0) return Fail(error, saved);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = name + ".new." + std::to_string(getpid()) + "." + std::to_string(g_counter++);
        const int fd = openat(dirfd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return FailFd(error, errno);
    }
    return FailFd(error, EEXIST);
}

bool SyncFile(int fd, int* error)
{
    if (fsync(fd) != 0 && errno != EINVAL) return Fail(error, errno);
    return true;
}

bool SetModeAndModified(int fd, unsigned mode, int64_t seconds, int* error)
{
    if (fchmod(fd, mode_t(mode & 07777)) != 0) return Fail(error, errno);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0) return Fail(error, errno);
    return true;
}

bool RenameAt(int dirfd, const char* from, const char* to, bool sync, int* error)
{
    if (renameat(dirfd, from, dirfd, to) != 0) return Fail(error, errno);
    if (sync && fsync(dirfd) != 0 && errno != EINVAL && errno != EBADF) return Fail(error, errno);
    return true;
}

bool RemoveFileAt(int dirfd, const char* name, int* error)
{
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
    return Fail(error, errno);
}

} // namespace VykPlatform
