// Named mutexes over lock files below the platform root.
#include "platform/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/Clock.h"
#include "platform/Root.h"
#include "platform/Sleep.h"

namespace VykPlatform {

namespace {

const size_t kMaxName = 200;
const uint32_t kPollMs = 10;

// The name without a Windows namespace prefix, or "" when it is not acceptable.
std::string CleanName(const std::string& name)
{
    std::string n = name;
    // At most one prefix is removed: "Global\Local\x" keeps a backslash and is refused below.
    for (const char* prefix : {"Global\\", "Local\\"}) {
        const std::string p(prefix);
        if (n.compare(0, p.size(), p) == 0) {
            n.erase(0, p.size());
            break;
        }
    }
    // Refusing a leading dot rules out "." and "..", and '/' is not among the accepted characters,
    // so a name stays one entry in the mutex folder.
    if (n.empty() || n.size() > kMaxName || n[0] == '.') return std::string();
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return std::string();
    }
    return n;
}

SystemError CodeError(uint32_t code, const char* text) { return SystemError{code, 0, text}; }

// err is written only on failure. O_CLOEXEC matters for locking: a program started by exec would
// otherwise inherit the open file and keep its flock alive after this process closed it.
int OpenLockFile(const std::string& path, int* err)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) *err = errno;
    return fd;
}

// Returns 0 or an errno value. With LOCK_NB, EWOULDBLOCK means that another open file holds a
// conflicting lock.
int Lock(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? errno : 0;
}

} // namespace

std::string NamedMutex::LockPath(const std::string& name)
{
    const std::string clean = CleanName(name);
    if (clean.empty()) return std::string();
    return RootPath("mutex/" + clean);
}

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Open(const std::string& name, SystemError* error)
{
    // Closing first means a failed Open leaves the object closed, since the members are set only
    // after every step has succeeded.
    Close();
    const std::string clean = CleanName(name);
    if (clean.empty()) {
        if (error) *error = CodeError(kErrorInvalidParameter, "The mutex name is not valid.");
        return false;
    }
    const std::string folder = RootPath("mutex");
    if (folder.empty()) {
        if (error) *error = CodeError(kErrorPathNotFound, "No platform root is set.");
        return false;
    }
    // EEXIST is the usual case after the first use. Only the last folder level is made, so the
    // root itself must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = SystemErrorFromErrno(errno);
        return false;
    }
    int err = 0;
    const int presence = OpenLockFile(folder + "/" + clean + ".open", &err);
    // Skipped when the presence file failed, so err still holds the errno of that first failure.
    const int owner = presence < 0 ? -1 : OpenLockFile(folder + "/" + clean, &err);
    if (owner < 0) {
        if (presence >= 0) ::close(presence);
        if (error) *error = SystemErrorFromErrno(err);
        return false;
    }
    // Nobody else has it open when the presence file can be locked exclusively; the lock is
    // then turned into the shared one every handle holds.
    err = Lock(presence, LOCK_EX | LOCK_NB);
    // The first opener gets the exclusive lock and sees a new mutex; a second one meets the first
    // one's shared lock, gets EWOULDBLOCK and sees an existing one.
    const bool existed = err == EWOULDBLOCK;
    // This call may block, but only while another opener holds its exclusive probe lock, which it
    // soon turns into a shared one.
    if ((err != 0 && !existed) || (err = Lock(presence, LOCK_SH)) != 0) {
        ::close(owner);
        ::close(presence);
        if (error) *error = SystemErrorFromErrno(err);
        return false;
    }
    m_presence = presence;
    m_owner = owner;
    m_existed = existed;
    return true;
}

MutexWait NamedMutex::Wait(uint32_t timeoutMs, SystemError* error)
{
    if (m_owner < 0) {
        if (error) *error = CodeError(kErrorInvalidHandle, "The mutex is not open.");
        return MutexWait::Failed;
    }
    // Ownership is not counted: after repeated Waits a single Release gives the mutex up.
    if (m_owned) return MutexWait::Acquired;
    const uint64_t start = MonotonicMillis();
    // flock has no timeout, so the lock is polled. With timeoutMs = 25 and exact sleeps the pauses
    // are 10, 10 and 5 ms, followed by a last try. UINT32_MAX is an ordinary limit here, about
    // 49.7 days, not an endless wait.
    for (;;) {
        const int err = Lock(m_owner, LOCK_EX | LOCK_NB);
        if (err == 0) {
            m_owned = true;
            return MutexWait::Acquired;
        }
        if (err != EWOULDBLOCK) {
            if (error) *error = SystemErrorFromErrno(err);
            return MutexWait::Failed;
        }
        const uint64_t waited = MonotonicMillis() - start;
        if (waited >= timeoutMs) return MutexWait::TimedOut;
        const uint64_t left = timeoutMs - waited;
        SleepMs(uint32_t(left < kPollMs ? left : kPollMs));
    }
}

bool NamedMutex::Release()
{
    if (!m_owned) return false;
    m_owned = false;
    return Lock(m_owner, LOCK_UN) == 0;
}

void NamedMutex::Close()
{
    Release();
    if (m_owner >= 0) ::close(m_owner);
    if (m_presence >= 0) ::close(m_presence);
    // Resetting the descriptors makes a second Close harmless, which the destructor needs after an
    // explicit one. With the presence file closed, its shared lock is gone and a later opener may
    // see the mutex as new.
    m_owner = m_presence = -1;
    m_existed = false;
}

} // namespace VykPlatform
