/*
 * Starts, waits for, ends and lists processes on Linux while reporting Windows error codes and
 * splitting command lines by Windows rules. SpawnProcess hands back a pid and, if asked, the read
 * end of an output pipe, which ReadPipe or ChildOutputReader drains. Each child must be collected
 * once: WaitChild does so itself, and on a timeout, or through DetachChild, the child passes to
 * the shared Reaper. Its background thread sleeps in poll until such a child ends. Process details
 * of others come from /proc.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Clock.h"
#include "platform/Errors.h"

extern char** environ;

namespace VykPlatform {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Arguments from position i on by the runtime's rules.
void SplitFrom(const std::string& s, size_t i, std::vector<std::string>& out)
{
    const size_t n = s.size();
    for (;;) {
        while (i < n && IsBlank(s[i])) ++i;
        // Trailing blanks end the list without adding an empty argument, while a pair of quotes
        // with nothing between them does add one.
        if (i >= n) return;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(s[i]))) {
            if (s[i] == '\\') {
                size_t slashes = 0;
                while (i < n && s[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // Backslashes are special only in front of a quote, where each pair gives one.
                // Three and a quote give a backslash and a literal quote; two and a quote give a
                // backslash, and the quote then opens or closes quoting.
                if (i < n && s[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                    // an even count leaves the quote to act below
                } else {
                    // No quote follows, so all are kept and a path such as C:\dir\file comes
                    // through unchanged.
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (s[i] == '"') {
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"'; // "" inside quotes: a literal quote, quoting goes on
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += s[i++];
        }
        out.push_back(std::move(arg));
    }
}

// Gives a descriptor that poll reports as readable once the process has ended, or -1 with errno
// set. As long as a child hasn't been collected its pid can't be reused, so the descriptor is sure
// to mean that child.
int PidfdOpen(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Collects the children nobody waits for. One thread for the process, started on first use;
// it polls a pidfd per child (or, where pidfds are missing, looks every half second).
class Reaper {
public:
    static Reaper& Instance()
    {
        // Never destroyed on purpose: the detached thread may still use it while static objects
        // are being torn down at exit.
        static Reaper* reaper = new Reaper; // lives as long as the process
        return *reaper;
    }

    void Add(int pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_children.push_back({pid, PidfdOpen(pid)});
        if (!m_started) {
            m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            try {
                std::thread(&Reaper::Run, this).detach();
                m_started = true;
            } catch (...) {
                // without the thread, children are collected on the next Add
            }
        }
        if (m_wake >= 0) {
            // The thread polls a list it copied earlier. This wakes it so that it copies the list
            // again, now with the new child.
            const uint64_t one = 1;
            ssize_t w = write(m_wake, &one, sizeof one);
            (void)w;
        }
        if (!m_started) SweepLocked(true);
    }

    // Children handed over but not yet collected; one that has ended still counts until the next
    // sweep removes it.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_children.size();
    }

private:
    struct Child {
        // pidfd is -1 where none could be opened. The list owns the descriptor, and SweepLocked
        // closes it when the child is removed.
        int pid;
        int pidfd;
    };

    // Reaps every child that has ended (all of them when `all`, else those marked ready).
    void SweepLocked(bool all, const std::vector<int>* ready = nullptr)
    {
        // The caller must hold m_mutex. Each pid is asked for by itself, not with -1, so children
        // that other code is still waiting for keep their exit status.
        for (size_t i = 0; i < m_children.size();) {
            Child& c = m_children[i];
            // Without a pidfd nothing can announce the end of the child, so it is checked on every
            // sweep.
            bool look = all || c.pidfd < 0;
            if (!look && ready)
                for (int pid : *ready)
                    if (pid == c.pid) look = true;
            bool gone = false;
            if (look) {
                int status = 0;
                pid_t r;
                do {
                    r = waitpid(c.pid, &status, WNOHANG);
                } while (r < 0 && errno == EINTR);
                // ECHILD means the child was already collected elsewhere or isn't ours; without
                // this case it would stay in the list forever.
                gone = r == c.pid || (r < 0 && errno == ECHILD);
            }
            if (gone) {
                if (c.pidfd >= 0) close(c.pidfd);
                // The last child fills the gap, so i stays where it is and the moved one is
                // checked next.
                m_children[i] = m_children.back();
                m_children.pop_back();
            } else {
                ++i;
            }
        }
    }

    void Run()
    {
        std::vector<pollfd> fds;
        std::vector<int> pids;
        for (;;) {
            bool needLook = false;
            {
                // The list is copied under the lock but polled without it; otherwise Add would
                // block until some child ended.
                std::lock_guard<std::mutex> lock(m_mutex);
                fds.clear();
                pids.clear();
                fds.push_back({m_wake, POLLIN, 0});
                // Keeps pids and fds in step: entry 0 is the wake descriptor. Pids are remembered
                // rather than positions, because the list may change while poll runs.
                pids.push_back(0);
                for (const Child& c : m_children) {
                    if (c.pidfd >= 0) {
                        fds.push_back({c.pidfd, POLLIN, 0});
                        pids.push_back(c.pid);
                    } else {
                        needLook = true;
                    }
                }
            }
            const int n = poll(fds.data(), fds.size(), needLook ? 500 : -1);
            // Pauses so that a poll that keeps failing doesn't turn the loop into a busy one.
            if (n < 0 && errno != EINTR) SleepAWhile();
            if (fds[0].revents & POLLIN) {
                // Reading resets the counter, however many Adds raised it; left unread, it would
                // make each poll return at once.
                uint64_t v;
                ssize_t r = read(m_wake, &v, sizeof v);
                (void)r;
            }
            std::vector<int> ready;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) ready.push_back(pids[i]);
            std::lock_guard<std::mutex> lock(m_mutex);
            SweepLocked(false, &ready);
        }
    }

    static void SleepAWhile()
    {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }

    std::mutex m_mutex;
    std::vector<Child> m_children;
    int m_wake = -1;
    bool m_started = false;
};

// A normal exit gives its code and a signal gives 128 plus its number, as shells do: SIGKILL (9)
// becomes 137. A program that itself exits with 137 looks the same.
int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool ReadSmallFile(const std::string& path, std::string& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[1024];
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // A read error also ends the loop and still returns true with what was read so far, so
        // callers must check the content.
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
        // Limits the size to 65536 bytes plus at most one buffer.
        if (out.size() > 65536) break;
    }
    close(fd);
    return true;
}

} // namespace

std::vector<std::string> SplitArguments(const std::string& arguments)
{
    std::vector<std::string> out;
    SplitFrom(arguments, 0, out);
    return out;
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> out;
    const size_t n = commandLine.size();
    size_t i = 0;
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) return out;
    std::string program;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(commandLine[i]))) {
        // In the program name quotes only group and backslashes are ordinary: "/opt/my app/run" -x
        // gives /opt/my app/run and -x. SplitFrom applies the fuller rules to the rest.
        if (commandLine[i] == '"')
            quoted = !quoted;
        else
            program += commandLine[i];
        ++i;
    }
    out.push_back(std::move(program));
    SplitFrom(commandLine, i, out);
    return out;
}

// Returns kErrorSuccess with the pid, and with outputFd when output is captured; on failure child
// stays reset and no descriptor is left open. The caller then owns both: the pid must go to
// WaitChild or DetachChild, and the descriptor must be closed.
uint32_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv, bool captureOutput,
                      ChildProcess& child, int* errnoOut)
{
    child = ChildProcess();
    auto fail = [&](int err) -> uint32_t {
        if (errnoOut) *errnoOut = err;
        return WinErrorFromErrno(err);
    };
    // An embedded zero byte would cut the C string short and start a different program; the
    // arguments are checked for the same reason.
    if (program.empty() || program.find('\0') != std::string::npos) return fail(ENOENT);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) return fail(EINVAL);
        // Points into the caller's strings, which are only needed until the spawn call returns.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec from the start, so that a child started by another thread at the same moment
    // can't inherit the write end and hold the pipe open.
    if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (captureOutput) {
        // dup2 gives the child its own copies without close-on-exec; the originals (both
        // ends) close at exec, so only standard output and error reach the program.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec. Without these resets the program would start with
    // whatever the calling thread has blocked or the process ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                          : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its write end, or reading would never reach the end of the output.
    if (captureOutput) close(pipeFds[1]);
    if (rc != 0) {
        if (captureOutput) close(pipeFds[0]);
        // The spawn functions return the error code instead of setting errno.
        return fail(rc);
    }
    child.pid = pid;
    child.outputFd = captureOutput ? pipeFds[0] : -1;
    if (errnoOut) *errnoOut = 0;
    return kErrorSuccess;
}

uint32_t ReadPipe(int fd, void* buffer, size_t size, size_t& got)
{
    got = 0;
    for (;;) {
        const ssize_t r = read(fd, buffer, size);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return kErrorSuccess;
        }
        // End of output is reported as a broken pipe, the Windows way. A read of size 0 also
        // returns 0 but says nothing about the end.
        if (r == 0) return size == 0 ? kErrorSuccess : kErrorBrokenPipe;
        if (errno == EINTR) continue;
        return WinErrorFromErrno(errno);
    }
}

void ClosePipe(int fd)
{
    if (fd >= 0) close(fd);
}

ChildOutputReader::ChildOutputReader(int fd, int pid, uint32_t graceMs)
    : m_fd(fd), m_pidfd(pid > 0 ? PidfdOpen(pid) : -1), m_graceMs(graceMs)
{
}

// Closes only the pidfd opened here; the pipe stays with the caller.
ChildOutputReader::~ChildOutputReader()
{
    if (m_pidfd >= 0) close(m_pidfd);
}

// Normally ends when the pipe does. A background process started by the child may hold the pipe
// open, so once the child has ended each wait for more output lasts at most m_graceMs, and silence
// for that long counts as the end. With 200, output after 150 ms is still delivered and the next
// wait gets a full 200 again.
uint32_t ChildOutputReader::Read(void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (m_silent) return kErrorBrokenPipe;
    // Without a pidfd (an old kernel) the pipe alone decides.
    if (m_pidfd < 0) return ReadPipe(m_fd, buffer, size, got);
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        const int timeout = m_childEnded ? static_cast<int>(m_graceMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : m_graceMs) : -1;
        // After the child has ended its pidfd stays readable and would make poll return at once,
        // so only the pipe is watched.
        const int n = poll(p, m_childEnded ? 1 : 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WinErrorFromErrno(errno);
        }
        if (n == 0) {
            m_silent = true;
            return kErrorBrokenPipe;
        }
        // The pipe is looked at before the pidfd, so output still buffered when the child ends
        // isn't lost.
        if (p[0].revents) return ReadPipe(m_fd, buffer, size, got);
        if (p[1].revents) m_childEnded = true;
    }
}

// exitCode is set only for Exited. After TimedOut the child belongs to the Reaper, which drops its
// exit status, so a caller must not wait for the same pid again.
WaitResult WaitChild(int pid, uint32_t timeoutMs, int& exitCode)
{
    if (pid <= 0) return WaitResult::Failed;
    int status = 0;
    auto reap = [&](int flags) -> int {
        pid_t r;
        do {
            r = waitpid(pid, &status, flags);
        } while (r < 0 && errno == EINTR);
        return r;
    };
    if (timeoutMs == 0xFFFFFFFFu) {
        if (reap(0) != pid) return WaitResult::Failed;
        exitCode = DecodeStatus(status);
        return WaitResult::Exited;
    }
    const uint64_t deadline = MonotonicMillis() + timeoutMs;
    const int pidfd = PidfdOpen(pid);
    for (;;) {
        // Checked before the deadline, so a timeout of 0 still detects a child that has already
        // ended.
        const int r = reap(WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            exitCode = DecodeStatus(status);
            return WaitResult::Exited;
        }
        if (r < 0) {
            if (pidfd >= 0) close(pidfd);
            return WaitResult::Failed;
        }
        const uint64_t now = MonotonicMillis();
        if (now >= deadline) break;
        const uint64_t left = deadline - now;
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            // The cap keeps the value within an int. A longer wait simply takes several rounds,
            // since the loop works out the remaining time anew.
            poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        } else {
            // Without a pidfd the child is checked about every 10 ms, or sooner when less time is
            // left.
            struct timespec ts = {0, static_cast<long>((left < 10 ? left : 10) * 1000000)};
            nanosleep(&ts, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    Reaper::Instance().Add(pid);
    return WaitResult::TimedOut;
}

void DetachChild(int pid)
{
    if (pid > 0) Reaper::Instance().Add(pid);
}

size_t DetachedChildCount()
{
    return Reaper::Instance().Count();
}

uint32_t TerminateProcessById(uint32_t pid)
{
    // 0 and ids beyond pid_t would address process groups or every process.
    if (pid == 0 || pid > 0x7FFFFFFFu) return kErrorInvalidParameter;
    // SIGKILL can't be caught or ignored. A killed child of this process still has to be collected
    // afterwards.
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) return kErrorSuccess;
    if (errno == ESRCH) return kErrorInvalidParameter;
    return WinErrorFromErrno(errno);
}

uint32_t ProcessImagePath(uint32_t pid, std::string& path)
{
    if (pid == 0 || pid > 0x7FFFFFFFu) return kErrorInvalidParameter;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    const ssize_t n = readlink(link.c_str(), &buf[0], buf.size());
    if (n < 0) {
        if (errno == ENOENT || errno == ESRCH) {
            // a process that exists but has no program (a kernel thread, a zombie)
            const std::string folder = "/proc/" + std::to_string(pid);
            return access(folder.c_str(), F_OK) == 0 ? kErrorAccessDenied : kErrorInvalidParameter;
        }
        return WinErrorFromErrno(errno);
    }
    // readlink cuts a long target without an error, so a completely filled buffer is treated as
    // too long. It also adds no terminator, hence the resize to n.
    if (static_cast<size_t>(n) >= buf.size()) return kErrorFilenameTooLong;
    buf.resize(static_cast<size_t>(n));
    path = buf;
    return kErrorSuccess;
}

bool ListProcesses(std::vector<ProcessEntry>& out, uint32_t* error)
{
    out.clear();
    DIR* dir = opendir("/proc");
    if (!dir) {
        if (error) *error = WinErrorFromErrno(errno);
        return false;
    }
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        // The test of the first character is needed because strtoul also accepts a sign or leading
        // blanks.
        if (!end || *end || e->d_name[0] < '0' || e->d_name[0] > '9' || id == 0 || id > 0x7FFFFFFFul) continue;
        std::string stat;
        if (!ReadSmallFile("/proc/" + std::string(e->d_name) + "/stat", stat)) continue;
        // "pid (comm) state ppid ..."; the name may hold ")" itself: take the last one.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessEntry entry;
        entry.pid = static_cast<uint32_t>(id);
        entry.name = stat.substr(open + 1, close - open - 1);
        char state = 0;
        unsigned long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) == 2) entry.ppid = static_cast<uint32_t>(ppid);
        std::string exe;
        // The name in stat is cut to 15 characters by the kernel, so the file name of the program
        // is preferred. Where the link can't be read, as for kernel threads, the short name stays.
        if (ProcessImagePath(entry.pid, exe) == kErrorSuccess) {
            const size_t slash = exe.rfind('/');
            std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
            static const char kDeleted[] = " (deleted)";
            // Linux adds this suffix when the program file was removed or replaced while running:
            // "/usr/bin/foo (deleted)" is listed as "foo".
            if (base.size() > sizeof kDeleted - 1 &&
                base.compare(base.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0)
                base.resize(base.size() - (sizeof kDeleted - 1));
            if (!base.empty()) entry.name = base;
        }
        out.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return true;
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

} // namespace VykPlatform
