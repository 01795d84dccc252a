/*
 * Works on paths and descriptors through Linux system calls, turning each failure into false plus
 * an errno value. Public functions that take a path pass it through CheckPath first, then open or
 * examine it and hand the descriptor to helpers shared by several of them. The tree walks open the
 * root once and from there reach each entry by its name relative to the open parent folder; the
 * joined path strings serve reports and callbacks. A walk keeps going after a failure and
 * remembers it in an ok flag, which becomes its result. Errno is read or saved before another call
 * can overwrite it.
 */
#include "platform/FileSystem.h"
#include "platform/FdUtil.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace VykPlatform {

using FdUtil::Fail;

namespace {

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    // Any negative value means that nothing is owned, so a failed open can be wrapped directly and
    // tested with Ok.
    ~Fd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool Ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

// O_NOFOLLOW makes the open fail when the last component is a link, so a folder swapped for a link
// after its status was taken is not entered.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


// Avoids a doubled separator: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
std::string Join(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

FileTime TimeOf(const struct statx_timestamp& t)
{
    FileTime out;
    out.seconds = t.tv_sec;
    out.nanoseconds = t.tv_nsec;
    return out;
}

void FillStatus(const struct statx& sx, FileStatus& st)
{
    st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.inode = sx.stx_ino;
    st.specialDevice = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.size = sx.stx_size;
    st.mode = sx.stx_mode;
    st.links = sx.stx_nlink;
    st.uid = sx.stx_uid;
    st.gid = sx.stx_gid;
    st.accessed = TimeOf(sx.stx_atime);
    st.modified = TimeOf(sx.stx_mtime);
    st.changed = TimeOf(sx.stx_ctime);
    // A birth time of exactly zero is a file system that fills the field without recording it.
    st.hasBirth = (sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
    // Callers can use born without testing hasBirth, because the status change time stands in for
    // it.
    st.born = st.hasBirth ? TimeOf(sx.stx_btime) : st.changed;
}

// Name is taken relative to dirFd unless it is absolute. With AT_EMPTY_PATH and an empty name the
// descriptor itself is described, which CopyTree relies on.
bool StatAt(int dirFd, const char* name, int flags, FileStatus& st, int* error)
{
    struct statx sx;
    if (statx(dirFd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return Fail(error, errno);
    FillStatus(sx, st);
    return true;
}

// Reads every entry of an open folder (the descriptor stays open and is rewound first).
bool ListAt(int dirFd, std::vector<FolderEntry>& out, int* error)
{
    return FdUtil::ReadFolder(dirFd, true, out, error);
}

// The target of the link name in dirFd (AT_FDCWD: a path), however long, up to 1 MiB.
bool ReadLinkAt(int dirFd, const char* name, std::string& target, int* error)
{
    // The call cuts a long target without an error, so a completely filled buffer counts as
    // possibly cut and is retried at twice the size. A target of exactly 256 bytes therefore takes
    // a second round with 512; one of 255 is accepted at once.
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlinkat(dirFd, name, buf.data(), buf.size());
        if (n < 0) return Fail(error, errno);
        if (size_t(n) < buf.size()) {
            target.assign(buf.data(), size_t(n));
            return true;
        }
        if (buf.size() >= (1u << 20)) return Fail(error, ENAMETOOLONG);
        buf.resize(buf.size() * 2);
    }
}

// Copies from the current position of one descriptor to that of the other until the end of input.
// Both stay open, and after a failure the output may hold part of the data, which the caller has
// to discard.
bool CopyData(int from, int to, int* error)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, errno);
        if (n == 0) return true;
        if (!WriteAll(to, buf, size_t(n), error)) return false;
    }
}

// Opens a regular file below a folder for reading without following a link and without
// blocking on a FIFO; its status in st.
int OpenRegularAt(int dirFd, const char* name, struct stat& st, int* error)
{
    return FdUtil::OpenRegular(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, st, error);
}

// State of one copy: the device and inode of the destination root identify it wherever the walk
// meets it, and ok turns false at the first failure and never back.
struct TreeCopy {
    const TreeWalk& walk;
    uint64_t destDevice;
    uint64_t destInode;
    bool ok = true;

    void Failed(TreeStep step, const std::string& path, int error)
    {
        ok = false;
        if (walk.onError) walk.onError(walk.ctx, step, path, error);
    }

    // Copies one regular file into a folder being made by this walk; a partial copy is removed.
    bool CopyFileAt(int srcDir, int dstDir, const char* name, int* error)
    {
        struct stat st;
        Fd in(OpenRegularAt(srcDir, name, st, error));
        if (!in.Ok()) return false;
        // O_EXCL refuses a name that already exists, so nothing is overwritten. The file stays
        // private to its owner with 0600 until its data is complete.
        const int out = openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) return Fail(error, errno);
        bool done = CopyData(in.Get(), out, error);
        // The mask drops the set-id and sticky bits: a source mode of 04755 arrives as 0755. Using
        // fchmod rather than the creation mode keeps the umask out of it.
        done = done && (fchmod(out, st.st_mode & 0777) == 0 || Fail(error, errno));
        // Closing can report a delayed write error, so it counts as part of the copy. An earlier
        // error is kept, as this one is recorded only when all went well before.
        if (close(out) != 0 && done) done = Fail(error, errno);
        // Reached only after this call created the name, so the removal cannot hit a file that was
        // there before.
        if (!done) unlinkat(dstDir, name, 0);
        return done;
    }

    // Recreates the link with the same target text. A relative target is not adjusted, so it is
    // resolved from the link's new place.
    bool CopyLinkAt(int srcDir, int dstDir, const char* name, int* error)
    {
        std::string target;
        if (!ReadLinkAt(srcDir, name, target, error)) return false;
        return symlinkat(target.c_str(), dstDir, name) == 0 || Fail(error, errno);
    }

    // Copies the entries of one open folder and calls itself for subfolders. The descriptors of
    // every level stay open until that level returns, so depth costs descriptors. If listing fails
    // part way, the entries already read are still copied.
    void CopyFolder(int srcDir, int dstDir, const std::string& srcPath, const std::string& dstPath)
    {
        std::vector<FolderEntry> entries;
        int error = 0;
        if (!ListAt(srcDir, entries, &error)) Failed(TreeStep::OpenFolder, srcPath, error);
        for (const FolderEntry& e : entries) {
            const std::string from = Join(srcPath, e.name);
            const std::string to = Join(dstPath, e.name);
            if (walk.onEntry) walk.onEntry(walk.ctx, from);
            FileStatus st;
            if (!StatAt(srcDir, e.name.c_str(), AT_SYMLINK_NOFOLLOW, st, &error)) {
                Failed(TreeStep::CopyEntry, from, error);
                continue;
            }
            if (st.IsFolder()) {
                // The destination itself, when it lies inside the source: not copied into itself.
                if (st.device == destDevice && st.inode == destInode) continue;
                // The source folder is opened before its counterpart is made, so one that cannot
                // be opened leaves no empty folder in the destination.
                Fd child(openat(srcDir, e.name.c_str(), kFolderFlags));
                if (!child.Ok()) {
                    Failed(TreeStep::OpenFolder, from, errno);
                    continue;
                }
                // The source folder's mode is not carried over. Owner access is needed here to
                // open the new folder and fill it.
                if (mkdirat(dstDir, e.name.c_str(), 0700) != 0) {
                    Failed(TreeStep::MakeFolder, to, errno);
                    continue;
                }
                Fd made(openat(dstDir, e.name.c_str(), kFolderFlags));
                if (!made.Ok()) {
                    Failed(TreeStep::MakeFolder, to, errno);
                    continue;
                }
                CopyFolder(child.Get(), made.Get(), from, to);
            } else if (st.IsRegular()) {
                if (!CopyFileAt(srcDir, dstDir, e.name.c_str(), &error)) Failed(TreeStep::CopyEntry, from, error);
            } else if (st.IsLink()) {
                if (!CopyLinkAt(srcDir, dstDir, e.name.c_str(), &error)) Failed(TreeStep::CopyEntry, from, error);
            } else {
                Failed(TreeStep::CopyEntry, from, ENOTSUP);
            }
        }
    }
};

// State of one removal. An entry that has vanished by the time it is handled counts as removed, so
// ENOENT leaves ok unchanged.
struct TreeRemove {
    const TreeWalk& walk;
    bool ok = true;

    void Failed(TreeStep step, const std::string& path, int error)
    {
        ok = false;
        if (walk.onError) walk.onError(walk.ctx, step, path, error);
    }

    // The listing is collected in full before anything is unlinked, so removals do not disturb the
    // reading. Subfolders are emptied first because a folder can only be removed when empty.
    void RemoveContents(int dir, const std::string& path)
    {
        std::vector<FolderEntry> entries;
        int error = 0;
        if (!ListAt(dir, entries, &error)) Failed(TreeStep::OpenFolder, path, error);
        for (const FolderEntry& e : entries) {
            const std::string full = Join(path, e.name);
            if (walk.onEntry) walk.onEntry(walk.ctx, full);
            FileStatus st;
            if (!StatAt(dir, e.name.c_str(), AT_SYMLINK_NOFOLLOW, st, &error)) {
                if (error != ENOENT) Failed(TreeStep::RemoveEntry, full, error); // gone already
                continue;
            }
            if (st.IsFolder()) {
                Fd child(openat(dir, e.name.c_str(), kFolderFlags));
                if (child.Ok())
                    RemoveContents(child.Get(), full);
                else if (errno != ENOENT)
                    Failed(TreeStep::OpenFolder, full, errno);
                // Tried even when the folder could not be opened, since an empty one can still be
                // removed; the failed opening stays recorded in ok.
                if (unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    Failed(TreeStep::RemoveFolder, full, errno);
            } else if (unlinkat(dir, e.name.c_str(), 0) != 0 && errno != ENOENT) {
                Failed(TreeStep::RemoveEntry, full, errno);
            }
        }
    }
};

} // namespace

long PathMax()
{
    return PATH_MAX;
}

int CheckPath(const std::string& path)
{
    if (path.empty()) return ENOENT;
    // The system calls receive c_str(), which ends at the first NUL, so a name of "a", NUL, "b"
    // would silently act on "a".
    if (path.find('\0') != std::string::npos) return EINVAL;
    return 0;
}

bool GetFileStatus(const std::string& path, Links links, FileStatus& status, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    return StatAt(AT_FDCWD, path.c_str(), links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0, status, error);
}

bool ReadSymlink(const std::string& path, std::string& target, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    return ReadLinkAt(AT_FDCWD, path.c_str(), target, error);
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Ok()) return Fail(error, errno);
    return ListAt(dir.Get(), out, error);
}

bool MakeFolder(const std::string& path, unsigned mode, bool parents, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    const mode_t m = mode_t(mode & 07777);
    if (parents) {
        // Makes each leading part in turn and skips repeated separators: "/a//b/c" tries "/a",
        // then "/a//b", and the full path follows below. Starting at 1 leaves out the root slash.
        for (size_t pos = 1; pos < path.size(); ++pos) {
            if (path[pos] != '/' || path[pos - 1] == '/') continue;
            const std::string part = path.substr(0, pos);
            // An existing name is accepted here without looking at its type; if it is a plain
            // file, the mkdir of the next part fails.
            if (mkdir(part.c_str(), m) != 0 && errno != EEXIST) return Fail(error, errno);
        }
        if (mkdir(path.c_str(), m) != 0) {
            // Saved because the status call below may change errno. That call follows links, so a
            // link to a folder also counts as an existing folder.
            const int e = errno;
            FileStatus st;
            if (e == EEXIST && StatAt(AT_FDCWD, path.c_str(), 0, st, nullptr) && st.IsFolder()) return true;
            return Fail(error, e);
        }
    } else if (mkdir(path.c_str(), m) != 0) {
        return Fail(error, errno);
    }
    return true;
}

bool CopyTree(const std::string& destination, const std::string& source, const TreeWalk& walk)
{
    auto failed = [&walk](TreeStep step, const std::string& path, int error) {
        if (walk.onError) walk.onError(walk.ctx, step, path, error);
        return false;
    };
    if (const int bad = CheckPath(source)) return failed(TreeStep::OpenFolder, source, bad);
    if (const int bad = CheckPath(destination)) return failed(TreeStep::MakeFolder, destination, bad);
    // Opening the source first means a missing or refused source leaves no destination behind.
    // Once the walk has begun, a failure does not undo what was copied.
    Fd src(open(source.c_str(), kFolderFlags));
    if (!src.Ok()) return failed(TreeStep::OpenFolder, source, errno);
    if (mkdir(destination.c_str(), 0700) != 0) return failed(TreeStep::MakeFolder, destination, errno);
    Fd dst(open(destination.c_str(), kFolderFlags));
    FileStatus st;
    int error = 0;
    if (!dst.Ok()) return failed(TreeStep::MakeFolder, destination, errno);
    // The identity is taken from the open descriptor rather than the path, so it belongs to the
    // very folder that gets filled.
    if (!StatAt(dst.Get(), "", AT_EMPTY_PATH, st, &error)) return failed(TreeStep::MakeFolder, destination, error);
    TreeCopy copy{walk, st.device, st.inode};
    copy.CopyFolder(src.Get(), dst.Get(), source, destination);
    return copy.ok;
}

bool RemoveTree(const std::string& path, bool contentsOnly, const TreeWalk& walk)
{
    if (CheckPath(path) != 0) return true; // nothing of that name can be a folder
    FileStatus st;
    // A path whose status cannot be read is treated like one that is no folder: nothing is done
    // and the result is true.
    if (!StatAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st, nullptr) || !st.IsFolder()) return true;
    TreeRemove remove{walk};
    Fd dir(open(path.c_str(), kFolderFlags));
    if (dir.Ok())
        remove.RemoveContents(dir.Get(), path);
    else
        remove.Failed(TreeStep::OpenFolder, path, errno);
    // If an entry inside could not be removed, this fails as well, so onError hears of the entry
    // and then of the folder.
    if (!contentsOnly && rmdir(path.c_str()) != 0) remove.Failed(TreeStep::RemoveFolder, path, errno);
    return remove.ok;
}

bool CopyRegularFile(const std::string& source, const std::string& destination, bool replace, int* error)
{
    if (const int bad = CheckPath(source)) return Fail(error, bad);
    if (const int bad = CheckPath(destination)) return Fail(error, bad);
    FileInfo info;
    Fd in(OpenRegularFile(source.c_str(), Links::Follow, error, &info));
    if (!in.Ok()) return false;
    // Spares the copying when the name is already taken. The replace flag still goes to PlaceTemp,
    // because the name may appear while the data is being written.
    if (!replace && PathExists(destination.c_str())) return Fail(error, EEXIST);
    std::string temp;
    const int out = FdUtil::CreateTemp(AT_FDCWD, destination, 0600, temp, error);
    if (out < 0) return false;
    int problem = 0;
    bool ok = CopyData(in.Get(), out, &problem);
    ok = ok && (fchmod(out, mode_t(info.permissions & 0777)) == 0 || Fail(&problem, errno));
    // PlaceTemp is called after a failed copy too, with ok telling it the outcome, and the
    // descriptor is not used here afterwards. The first error found is gathered in problem and
    // passed to the caller.
    return FdUtil::PlaceTemp(out, ok, temp, destination.c_str(), replace, &problem) || Fail(error, problem);
}

bool UnlinkPath(const std::string& path, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    return unlink(path.c_str()) == 0 || Fail(error, errno);
}

// Tries a plain rename first and copies only when the two names lie on different file systems.
bool RenamePath(const std::string& from, const std::string& to, bool replace, int* error)
{
    if (const int bad = CheckPath(from)) return Fail(error, bad);
    if (const int bad = CheckPath(to)) return Fail(error, bad);
    int rc;
    if (replace) {
        rc = rename(from.c_str(), to.c_str());
    } else {
        rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        // EINVAL can also mean a folder being moved into itself; the plain rename then fails with
        // the same error, so nothing is hidden.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the exclusive rename.
            if (PathExists(to.c_str())) return Fail(error, EEXIST);
            rc = rename(from.c_str(), to.c_str());
        }
    }
    if (rc == 0) return true;
    // At this point errno comes from whichever rename ran last.
    if (errno != EXDEV) return Fail(error, errno);
    // Another file system: a regular file is copied, then the original removed.
    FileStatus st;
    if (!StatAt(AT_FDCWD, from.c_str(), AT_SYMLINK_NOFOLLOW, st, error)) return false;
    if (!st.IsRegular()) return Fail(error, EXDEV);
    if (!CopyRegularFile(from, to, replace, error)) return false;
    // If the original cannot be removed, the result is false although the finished copy is already
    // in place, so both names exist.
    return unlink(from.c_str()) == 0 || Fail(error, errno);
}

bool RestrictToOwner(const std::string& path, int* error)
{
    if (const int bad = CheckPath(path)) return Fail(error, bad);
    // O_PATH needs no read permission on the file itself. Together with O_NOFOLLOW it opens a link
    // as a link instead of failing, which is why the type is tested below.
    Fd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Ok()) return Fail(error, errno);
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return Fail(error, errno);
    if (S_ISLNK(st.st_mode)) return Fail(error, ELOOP);
    const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
    // The descriptor names the very file checked above: changing it through /proc cannot be
    // diverted by a link put in place meanwhile.
    char proc[64];
    // fchmod does not accept an O_PATH descriptor, so the mode is changed through the descriptor's
    // name in /proc.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.Get());
    if (chmod(proc, mode) == 0) return true;
    if (errno != ENOENT) return Fail(error, errno);
    // No /proc: open the file itself (never through a link) and change it there.
    Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. Unlike the
    // first opening, this one needs read permission.
    if (!file.Ok()) return Fail(error, errno);
    return fchmod(file.Get(), mode) == 0 || Fail(error, errno);
}

bool IsRestrictedToOwner(const std::string& path, bool* restricted, int* error)
{
    // Set first, so a failure never leaves an old true value behind.
    if (restricted) *restricted = false;
    FileStatus st;
    if (!GetFileStatus(path, Links::Refuse, st, error)) return false;
    // Only the group and other bits matter: 0700 & 077 is 0, so restricted; 0640 & 077 is 040, so
    // not.
    if (restricted) *restricted = !st.IsLink() && (st.mode & 077) == 0;
    return true;
}

// Reaching the end of the file is a success with a smaller count: asking for 10 bytes where 6
// remain gives true and 6. After an error, got still tells how many bytes arrived before it.
bool ReadAt(int fd, uint64_t offset, void* out, size_t n, size_t* got, int* error)
{
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    bool ok = true;
    while (done < n) {
        const ssize_t r = pread(fd, p + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = Fail(error, errno);
            break;
        }
        if (r == 0) break;
        done += size_t(r);
    }
    if (got) *got = done;
    return ok;
}

bool WriteAt(int fd, uint64_t offset, const void* data, size_t n, int* error)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = pwrite(fd, p + done, n - done, off_t(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(error, errno);
        // A write that makes no progress would repeat forever, so it is turned into an error.
        if (w == 0) return Fail(error, EIO);
        done += size_t(w);
    }
    return true;
}

bool CurrentFolder(std::string& out, int* error)
{
    std::string buffer(256, '\0');
    for (;;) {
        // ERANGE means the buffer is too small, and it doubles until the path fits or the size has
        // passed 1 MiB. Assigning from c_str() drops the unused rest of the buffer.
        if (getcwd(&buffer[0], buffer.size())) {
            out.assign(buffer.c_str());
            return true;
        }
        if (errno != ERANGE || buffer.size() > (1u << 20)) return Fail(error, errno);
        buffer.resize(buffer.size() * 2);
    }
}

bool SetInheritable(int fd, bool inherit, int* error)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return Fail(error, errno);
    // Changes only the close-on-exec bit and keeps the other descriptor flags as read.
    const int wanted = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    return fcntl(fd, F_SETFD, wanted) == 0 || Fail(error, errno);
}

bool IsInheritable(int fd, bool* inherit, int* error)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return Fail(error, errno);
    if (inherit) *inherit = (flags & FD_CLOEXEC) == 0;
    return true;
}

bool FileMapping::Map(const std::string& path, uint64_t maxSize, Step* step, int* error)
{
    // Releasing first means that any failure below leaves the object empty, not holding the
    // previous file.
    Unmap();
    auto failed = [step, error](Step s, int e) {
        if (step) *step = s;
        return Fail(error, e);
    };
    if (const int bad = CheckPath(path)) return failed(Step::Open, bad);
    // O_NONBLOCK keeps a FIFO from stalling the open before its type can be refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed(Step::Open, errno);
    // The descriptor closes on return; the mapping stays valid without it.
    Fd file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return failed(Step::Size, errno);
    if (!S_ISREG(st.st_mode)) return failed(Step::Size, kNotRegularFile);
    // Zero is refused because mmap rejects an empty length. The limit is inclusive: with maxSize
    // 8, a file of 8 bytes passes and one of 9 does not.
    if (st.st_size <= 0 || uint64_t(st.st_size) > maxSize) return failed(Step::Extent, 0);
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return failed(Step::Map, errno);
    m_data = p;
    m_size = uint64_t(st.st_size);
    return true;
}

// Clearing both fields makes a repeated call harmless, as happens when the destructor runs after
// an explicit Unmap.
void FileMapping::Unmap()
{
    if (m_data) munmap(m_data, size_t(m_size));
    m_data = nullptr;
    m_size = 0;
}

} // namespace VykPlatform
