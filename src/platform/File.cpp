/*
 * Reads, writes, places and removes files by path, reporting failures as errno values or
 * kNotRegularFile. Reading goes through OpenRegularFile and then ReadAll. An atomic write fills a
 * temporary file, lets PlaceTemp move it onto the target and then flushes the folder, so that the
 * new name is on disk as well as the contents. PlaceFile follows the same order for a file that
 * already exists. The error pointers may be null, and the functions keep no state between calls.
 */
#include "platform/File.h"
#include "platform/FdUtil.h"
#include "platform/FolderAt.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace VykPlatform {

using FdUtil::Fail;

namespace {
// "/a/b.txt" gives "/a", "/b.txt" gives "/" and a bare "b.txt" gives ".", so the result can always
// be opened as a folder.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Flushes a folder's entries to disk; file systems that cannot flush a folder say EINVAL.
bool SyncFolder(const std::string& folder, int* error)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(error, errno);
    const bool ok = SyncFile(fd, error);
    close(fd);
    return ok;
}
} // namespace

std::string FileErrorText(int error)
{
    // This value is not an errno, so strerror has no text for it.
    if (error == kNotRegularFile) return "not a regular file";
    return std::strerror(error);
}

int OpenRegularFile(const char* path, Links links, int* error, FileInfo* info)
{
    if (!path || !*path) return FdUtil::FailFd(error, ENOENT);
    // Opened without blocking: a FIFO without a writer (or a device) must not wait.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    struct stat st;
    const int fd = FdUtil::OpenRegular(AT_FDCWD, path, flags, st, error);
    if (fd >= 0 && info) FdUtil::FillFileInfo(st, *info);
    return fd;
}

// Success with *got below n means the file ended early, so callers must check the count. On an
// error *got still tells how many bytes arrived before it.
bool ReadAll(int fd, void* out, size_t n, size_t* got, int* error)
{
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (got) *got = done;
            return Fail(error, errno);
        }
        if (r == 0) break;
        done += size_t(r);
    }
    if (got) *got = done;
    return true;
}

bool WriteAll(int fd, const void* data, size_t n, int* error)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(error, errno);
        // A write that takes nothing would otherwise repeat forever.
        if (w == 0) return Fail(error, EIO);
        p += w;
        n -= size_t(w);
    }
    return true;
}

void CloseFile(int fd)
{
    if (fd >= 0) close(fd);
}

int CreateFileForWrite(const char* path, unsigned mode, int* error)
{
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && error) *error = errno;
    return fd;
}

// Reads into a local string and swaps it into out only on success, so out keeps its old value on
// every failure.
bool ReadWholeFile(const char* path, std::string& out, size_t maxSize, Links links, int* error)
{
    FileInfo info;
    const int fd = OpenRegularFile(path, links, error, &info);
    if (fd < 0) return false;
    // Refuses early by the reported size; the check after the loop catches a file that grew or
    // reported too small a size.
    if (info.size > maxSize) {
        close(fd);
        return Fail(error, EFBIG);
    }
    // The file may change while it is read: read to its end, one byte past the limit at most.
    const size_t limit = maxSize < SIZE_MAX ? maxSize + 1 : maxSize;
    std::string content;
    // One byte more than the reported size lets the first pass see the end of the file: a 4-byte
    // file gets 5 bytes, reads 4 and stops.
    content.resize(info.size < limit ? size_t(info.size) + 1 : limit);
    size_t done = 0;
    for (;;) {
        size_t got = 0;
        if (!ReadAll(fd, &content[done], content.size() - done, &got, error)) {
            close(fd);
            return false;
        }
        done += got;
        if (done < content.size() || done >= limit) break;
        // Doubles without passing the limit or overflowing: with limit 11, a size of 4 becomes 8
        // and then 11.
        content.resize(content.size() < limit / 2 ? content.size() * 2 : limit);
    }
    close(fd);
    if (done > maxSize) return Fail(error, EFBIG);
    content.resize(done);
    out.swap(content);
    return true;
}

bool WriteFileAtomic(const char* path, const void* data, size_t size, unsigned mode, Existing existing, int* error)
{
    if (!path || !*path) return Fail(error, ENOENT);
    const std::string target(path);
    std::string temp;
    // The temporary name extends the target's own path, which keeps both in one folder, as rename
    // cannot cross file systems.
    const int fd = FdUtil::CreateTemp(AT_FDCWD, target, mode, temp, error);
    if (fd < 0) return false;
    // From here on every failure removes the temporary file. The umask may have taken bits
    // away from the mode asked for: fchmod gives them back.
    int problem = 0;
    bool ok = fchmod(fd, mode_t(mode)) == 0 || Fail(&problem, errno);
    ok = ok && WriteAll(fd, data, size, &problem);
    // Called even when ok is already false, since PlaceTemp also closes the descriptor and removes
    // the temporary file.
    if (!FdUtil::PlaceTemp(fd, ok, temp, path, existing == Existing::Replace, &problem)) return Fail(error, problem);
    // The file is already in place here; a false result from this step concerns only the flush of
    // the folder.
    return SyncFolder(FolderOf(target), error);
}

bool PathExists(const char* path, int* error)
{
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    if (path && lstat(path, &st) == 0) return true;
    return Fail(error, path ? errno : ENOENT);
}

bool RemoveFile(const char* path, int* error)
{
    if (!path) return Fail(error, ENOENT);
    if (unlink(path) == 0 || errno == ENOENT) return true;
    return Fail(error, errno);
}

bool ReplaceFile(const char* from, const char* target, int* error)
{
    return PlaceFile(from, target, Existing::Replace, error);
}

bool PlaceFile(const char* from, const char* target, Existing existing, int* error)
{
    if (!from || !target) return Fail(error, ENOENT);
    const int fd = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(error, errno);
    // EINVAL means that this file cannot be flushed at all, which is no reason to refuse the move.
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    // Kept because close may change errno before it is reported.
    const int saved = errno;
    close(fd);
    if (!synced) return Fail(error, saved);
    const bool placed =
        existing == Existing::Replace ? rename(from, target) == 0 : FdUtil::PlaceWithoutReplacing(from, target);
    if (!placed) return Fail(error, errno);
    return SyncFolder(FolderOf(target), error);
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and then
// "/a/b". Starting at position 1 keeps a leading slash from giving an empty name.
bool MakeFolders(const std::string& path, int* error)
{
    if (path.empty()) return Fail(error, ENOENT);
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        // EEXIST is accepted whatever is there; a plain file in the way shows up at a later mkdir
        // or at the final check.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(error, errno);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Fail(error, errno);
    return S_ISDIR(st.st_mode) || Fail(error, ENOTDIR);
}

std::string ExecutablePath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path without an error, so a completely filled buffer counts as unknown.
    // It also writes no terminating null, hence the explicit length below.
    if (n <= 0 || size_t(n) >= sizeof buf) return std::string();
    return std::string(buf, size_t(n));
}

std::string LibraryPath()
{
    Dl_info info;
    // The address of this very function leads dladdr to the module that contains it.
    if (!dladdr(reinterpret_cast<void*>(&LibraryPath), &info) || !info.dli_fname || !info.dli_fname[0])
        return std::string();
    char buf[PATH_MAX];
    // If the path cannot be resolved, the name recorded by the loader is returned as it is.
    if (!realpath(info.dli_fname, buf)) return info.dli_fname;
    return buf;
}

} // namespace VykPlatform
