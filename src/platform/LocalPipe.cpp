/*
 * Maps pipe names to Unix domain sockets and wraps the socket calls so that failures come back as
 * a Windows code beside an errno. Both ends begin by turning the name into a socket address; the
 * server then binds, listens and accepts, while the client connects. The resulting descriptors are
 * non-blocking, so a read or write that cannot proceed returns 0 and the caller goes to the wait
 * function before trying again. No state is kept between calls: the descriptor belongs to the
 * caller until it is closed.
 */
#include "platform/LocalPipe.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Root.h"
#include "platform/Sleep.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VykPlatform {

namespace {

const char kPipePrefix[] = "\\\\.\\pipe\\";
const size_t kPipePrefixLen = sizeof kPipePrefix - 1;

// Returns false so that bool functions can fail in one statement; descriptor functions ignore the
// result and return -1 themselves.
bool Fail(PipeError& err, int sysErrno)
{
    err.sysErrno = sysErrno;
    err.code = WinErrorFromErrno(sysErrno);
    return false;
}

// For failures whose Windows code is chosen here instead of being derived from the errno.
bool FailCode(PipeError& err, uint32_t code, int sysErrno)
{
    err.sysErrno = sysErrno;
    err.code = code;
    return false;
}

// Folds only A to Z by hand, so the process locale has no influence: "\\.\PIPE\a" matches, while a
// name shorter than the nine prefix characters fails before any indexing.
bool PrefixMatches(const std::string& name)
{
    if (name.size() < kPipePrefixLen) return false;
    for (size_t i = 0; i < kPipePrefixLen; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kPipePrefix[i]) return false;
    }
    return true;
}

// The pipe folder below the root, made private when asked to make it.
bool PipeFolder(std::string& folder, bool make, PipeError& err)
{
    const std::string root = Root();
    if (root.empty()) return FailCode(err, kErrorPathNotFound, ENOENT);
    folder = root + "/pipe";
    if (!make) return true;
    // EEXIST is accepted because the folder normally survives from an earlier call; what exists is
    // then checked below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(err, errno);
    struct stat st;
    // lstat does not follow links, so a symbolic link named "pipe" ends in ENOTDIR even when it
    // points to a directory.
    if (lstat(folder.c_str(), &st) != 0) return Fail(err, errno);
    if (!S_ISDIR(st.st_mode)) return Fail(err, ENOTDIR);
    // mkdir leaves an existing folder's mode alone and the umask can remove bits from a new one,
    // so the mode is corrected here.
    if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) return Fail(err, errno);
    return true;
}

bool FillAddress(const std::string& pipeName, sockaddr_un& addr, PipeError& err, bool makeFolder)
{
    std::string path;
    if (!LocalPipeSocketPath(pipeName, path, err, makeFolder)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminator is copied too; it fits because LocalPipeSocketPath refuses paths that would
    // fill sun_path completely.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewSocket(PipeError& err)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail(err, errno);
    return fd;
}

} // namespace

bool LocalPipeSocketPath(const std::string& pipeName, std::string& socketPath, PipeError& err, bool makeFolder)
{
    // Cleared first, so a failed call leaves an empty path and not the previous one.
    socketPath.clear();
    if (!PrefixMatches(pipeName)) return FailCode(err, kErrorInvalidName, EINVAL);
    const std::string name = pipeName.substr(kPipePrefixLen);
    // The rest becomes a single file name: a slash would leave the folder, and a zero byte would
    // cut the path short once it is used as a C string.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return FailCode(err, kErrorInvalidName, EINVAL);
    std::string folder;
    if (!PipeFolder(folder, makeFolder, err)) return false;
    const std::string path = folder + "/" + name;
    // One byte is reserved for the terminator: with a 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return Fail(err, ENAMETOOLONG);
    socketPath = path;
    return true;
}

int LocalPipeOpen(const std::string& pipeName, PipeError& err)
{
    sockaddr_un addr;
    // The client does not create the folder; if it is missing, connect reports the error.
    if (!FillAddress(pipeName, addr, err, false)) return -1;
    const int fd = NewSocket(err);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    // Saved before close, which may overwrite errno.
    const int e = errno;
    close(fd);
    // A listener whose queue of waiting connections is full: the pipe is busy.
    if (e == EAGAIN || e == EWOULDBLOCK) {
        err.code = kErrorPipeBusy;
        err.sysErrno = e;
        return -1;
    }
    // A socket file that nobody listens on is a pipe that nobody serves.
    if (e == ECONNREFUSED) {
        err.code = kErrorFileNotFound;
        err.sysErrno = e;
        return -1;
    }
    Fail(err, e);
    return -1;
}

int LocalPipeListen(const std::string& pipeName, int backlog, PipeError& err)
{
    sockaddr_un addr;
    if (!FillAddress(pipeName, addr, err, true)) return -1;
    struct stat st;
    // bind fails with EADDRINUSE when the path exists, so an old socket file is removed first. Any
    // other kind of file is kept and reported as EEXIST.
    if (lstat(addr.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            Fail(err, EEXIST);
            return -1;
        }
        unlink(addr.sun_path);
    }
    const int fd = NewSocket(err);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        Fail(err, errno);
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPipeAccept(int listener, PipeError& err)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        Fail(err, errno);
        return -1;
    }
}

long LocalPipeRead(int fd, void* buffer, size_t size, PipeError& err)
{
    for (;;) {
        const ssize_t n = recv(fd, buffer, size, 0);
        if (n > 0) return long(n);
        if (n == 0) {
            // recv also returns 0 for a zero-sized request, which must not be taken for the end of
            // the stream.
            if (size == 0) return 0;
            Fail(err, EPIPE);   // the other end closed the pipe
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // A reset is folded into EPIPE, so callers see one code for a lost peer.
        Fail(err, errno == ECONNRESET ? EPIPE : errno);
        return -1;
    }
}

long LocalPipeWrite(int fd, const void* data, size_t size, PipeError& err)
{
    for (;;) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        Fail(err, errno == ECONNRESET ? EPIPE : errno);
        return -1;
    }
}

// Builds a poll set of one or two entries and remembers their positions, since either may be
// absent.
PipeWaitResult LocalPipeWait(int fd, bool forWrite, const VykEvent* cancel, int32_t timeoutMs, PipeError& err)
{
    struct pollfd p[2];
    nfds_t count = 0;
    int cancelAt = -1;
    int fdAt = -1;
    if (cancel) {
        cancelAt = int(count);
        p[count++] = {cancel->Fd(), POLLIN, 0};
    }
    if (fd >= 0) {
        fdAt = int(count);
        p[count++] = {fd, short(forWrite ? POLLOUT : POLLIN), 0};
    }
    if (count == 0) {
        if (timeoutMs > 0) SleepMs(uint32_t(timeoutMs));
        return PipeWaitResult::Ready;
    }
    const bool unlimited = timeoutMs < 0;
    const uint64_t deadline = unlimited ? 0 : MonotonicMillis() + uint64_t(timeoutMs);
    for (;;) {
        int wait = -1;
        if (!unlimited) {
            const uint64_t now = MonotonicMillis();
            // The remaining time is recomputed on each pass, so signals do not lengthen the wait:
            // with a deadline of 1500, an interruption at 1200 leaves 300.
            wait = now >= deadline ? 0 : int(deadline - now);
        }
        const int rc = poll(p, count, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Fail(err, errno);
            return PipeWaitResult::Failed;
        }
        if (rc > 0) {
            if (cancelAt >= 0 && (p[cancelAt].revents & POLLIN)) return PipeWaitResult::Cancelled;
            // A hang-up or an error shows in the next read or write, which reports it.
            if (fdAt >= 0 && p[fdAt].revents) return PipeWaitResult::Ready;
        }
        // Only a poll with zero wait ends in a timeout; a longer one that expires loops back, and
        // the descriptors are checked once more when the deadline has passed.
        if (rc == 0 && wait == 0) {
            Fail(err, ETIMEDOUT);
            return PipeWaitResult::TimedOut;
        }
    }
}

bool LocalPipeClose(int fd)
{
    if (fd < 0) return true;
    return close(fd) == 0;
}

} // namespace VykPlatform
