/*
 * Writes a text record of the process when a fatal signal arrives or on request, and parses such a
 * record back. InstallCrashHandler does beforehand what a signal handler must not do: it resolves
 * paths, opens the dump folder, builds the event text and primes the unwinder, then publishes the
 * result through g_current. Handler works from that prepared state and ends by raising the signal
 * again with its default action. WriteDumpNow shares WriteRecord but takes its own path and leaves
 * the settings alone. Each thread needs its own PrepareThreadForCrashes call, because an alternate
 * stack belongs to one thread.
 */
#include "platform/CrashDump.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

namespace VykPlatform {

namespace {

// One list drives both the installing and the restoring loop; g_previous holds the saved action of
// each signal at the same index.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr size_t kMaxPrefix = 16384;
constexpr int kMaxFrames = 64;

// Everything the handler reads, prepared before it can run. A new installation fills the
// other slot and then switches the index, so a crash during a re-installation reads a whole one.
struct Settings {
    char dumpPath[kMaxDumpPath + 1];
    char dumpName[kMaxDumpPath + 1];
    // Kept open so that the handler can create the dump relative to it, without resolving the
    // folder's path at crash time.
    int folderFd;
    char eventLogPath[kMaxDumpPath + 1];
    char eventPrefix[kMaxPrefix];
    size_t eventPrefixLen;
    bool full;
    char source[1024];
};
Settings g_settings[2];
// Index of the published slot in g_settings, or -1 when no settings are installed.
std::atomic<int> g_current{-1};
// Thread id of the first thread to enter Handler, 0 until then. It is not reset, because the
// process is about to end.
std::atomic<long> g_crashingThread{0};
std::mutex g_installLock;
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
bool g_installed = false;

// ---- async-signal-safe output ----

struct Out {
    // Formats into a fixed buffer and sends it with write, since a signal handler may use neither
    // stdio nor the heap.
    int fd;
    char buf[512];
    size_t len;
    void Flush()
    {
        size_t off = 0;
        while (off < len) {
            const ssize_t n = write(fd, buf + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            // A failed write ends the loop and the rest of the buffer is dropped, so a full disk
            // shortens the record instead of hanging the handler.
            if (n <= 0) break;
            off += size_t(n);
        }
        len = 0;
    }
    void Put(const char* s, size_t n)
    {
        while (n) {
            if (len == sizeof buf) Flush();
            const size_t k = n < sizeof buf - len ? n : sizeof buf - len;
            memcpy(buf + len, s, k);
            len += k;
            s += k;
            n -= k;
        }
    }
    void Str(const char* s) { Put(s, strlen(s)); }
    void Dec(long long v)
    {
        char tmp[24];
        size_t i = sizeof tmp;
        const bool neg = v < 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose positive
        // value does not fit the signed type.
        unsigned long long u = neg ? 0ull - (unsigned long long)v : (unsigned long long)v;
        do {
            tmp[--i] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) tmp[--i] = '-';
        Put(tmp + i, sizeof tmp - i);
    }
    void Hex(uint64_t v)
    {
        // Room for 16 digits and the 0x prefix. Digits are filled in from the end: 0x1f stores f,
        // then 1, then x and 0, and zero comes out as 0x0.
        char tmp[18];
        size_t i = sizeof tmp;
        do {
            tmp[--i] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        tmp[--i] = 'x';
        tmp[--i] = '0';
        Put(tmp + i, sizeof tmp - i);
    }
};

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    case 0: return "none";
    default: return "other";
    }
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t ProgramCounter(const void* uc)
{
    // An on-demand dump has no signal context, so its record shows a pc of 0.
    if (!uc) return 0;
    const ucontext_t* u = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
    return uint64_t(u->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uint64_t(u->uc_mcontext.pc);
#elif defined(__i386__)
    return uint64_t(u->uc_mcontext.gregs[REG_EIP]);
#else
    (void)u;
    return 0;
#endif
}

void CopyFile(Out& out, const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened leaves its section empty; the record still goes on to its end
    // line.
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.Put(buf, size_t(n));
    }
    close(fd);
}

// Writes the whole record to fd. Async-signal-safe (backtrace was primed at installation).
void WriteRecord(int fd, const char* kind, int sig, const siginfo_t* info, const void* uc, bool full)
{
    Out out;
    out.fd = fd;
    out.len = 0;
    out.Str("VYK-CRASH-DUMP 1\nkind: ");
    out.Str(kind);
    out.Str("\npid: ");
    out.Dec(getpid());
    out.Str("\ntid: ");
    out.Dec(long(syscall(SYS_gettid)));
    out.Str("\nsignal: ");
    out.Dec(sig);
    out.Str("\nsigname: ");
    out.Str(SignalName(sig));
    out.Str("\ncode: ");
    out.Dec(info ? info->si_code : 0);
    // si_addr means the faulting address only for a fault the hardware reported; a signal
    // sent by a process (si_code <= 0) names its sender instead.
    const bool fault = info && info->si_code > 0 && sig != SIGABRT && sig != SIGSYS;
    out.Str("\naddress: ");
    out.Hex(fault ? uint64_t(uintptr_t(info->si_addr)) : 0);
    out.Str("\nsender: ");
    out.Dec(info && info->si_code <= 0 ? long(info->si_pid) : 0);
    out.Str("\npc: ");
    out.Hex(ProgramCounter(uc));
    out.Str("\ntime: ");
    out.Dec(NowMs());
    out.Str("\nfull: ");
    out.Dec(full ? 1 : 0);
    out.Str("\nbacktrace:\n");
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; ++i) {
        out.Str("frame: ");
        out.Hex(uint64_t(uintptr_t(frames[i])));
        out.Str("\n");
    }
    out.Str("symbols:\n");
    // backtrace_symbols_fd writes straight to fd, past this buffer, so the text gathered so far
    // has to go out first or the symbols would land ahead of it.
    out.Flush();
    if (n > 0) backtrace_symbols_fd(frames, n, fd);
    out.Str("maps:\n");
    CopyFile(out, "/proc/self/maps");
    if (full) {
        out.Str("status:\n");
        CopyFile(out, "/proc/self/status");
    }
    // This closing line comes last, so ReadCrashRecord can tell a whole record from one that was
    // cut short.
    out.Str("end\n");
    out.Flush();
}

// Removes what is at name in the folder (a link itself, never its target) and creates the dump
// file there exclusively, owner-only.
int CreateDumpAt(int folderFd, const char* name)
{
    // A missing name is fine, but any other failure stops here, for example when the name is a
    // folder. O_EXCL below then makes the open fail if something takes the name again in between.
    // Both failures leave their errno for the caller.
    if (unlinkat(folderFd, name, 0) != 0 && errno != ENOENT) return -1;
    return openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void AppendEvent(const char* logPath, const char* prefix, size_t prefixLen)
{
    // An empty path or prefix means that no event was prepared at installation.
    if (!logPath[0] || !prefixLen) return;
    const int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One write, so that the line lands whole beside other writers.
        static char line[kMaxPrefix + 32];
        memcpy(line, prefix, prefixLen);
        Out num;
        // Used only to format the number: at most 20 characters go into the 512-byte buffer, so
        // Flush is not reached and the descriptor of -1 is not written to.
        num.fd = -1;
        num.len = 0;
        num.Dec(NowMs());
        // The prepared prefix stops where the time belongs. At 1700000000000 ms, the line becomes
        // the prefix followed by 1700000000000, a closing brace and a line feed.
        memcpy(line + prefixLen, num.buf, num.len);
        size_t len = prefixLen + num.len;
        line[len++] = '}';
        line[len++] = '\n';
        size_t off = 0;
        while (off < len) {
            const ssize_t w = write(fd, line + off, len - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += size_t(w);
        }
    }
    close(fd);
}

void Handler(int sig, siginfo_t* info, void* uc)
{
    const int savedErrno = errno;
    const long me = long(syscall(SYS_gettid));
    long expected = 0;
    // On failure the exchange puts the holder's thread id into expected, which tells a second
    // crashing thread from a fault in this handler's own thread.
    if (!g_crashingThread.compare_exchange_strong(expected, me)) {
        if (expected != me) {
            // Another thread is writing the dump; the process ends when it is done.
            for (;;) pause();
        }
        // A fault inside the handler itself: straight to the default action.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    const int idx = g_current.load();
    // With no settings published there is nowhere to write, and the signal just gets its default
    // action below.
    if (idx >= 0) {
        const Settings& s = g_settings[idx];
        const int fd = CreateDumpAt(s.folderFd, s.dumpName);
        if (fd >= 0) {
            WriteRecord(fd, "crash", sig, info, uc, s.full);
            close(fd);
            Out dbg;
            dbg.fd = 2;
            dbg.len = 0;
            dbg.Str("Application crash dump written to ");
            dbg.Str(s.dumpPath);
            dbg.Str("\n");
            dbg.Flush();
            AppendEvent(s.eventLogPath, s.eventPrefix, s.eventPrefixLen);
        }
    }
    // The signal is blocked while its handler runs, so the raise stays pending until the return.
    // The default action therefore has to be set before it.
    signal(sig, SIG_DFL);
    errno = savedErrno;
    raise(sig);   // delivered with the default action once the handler returns
}

// Alternate stacks are made once and kept: a thread that ends gives its stack back to a
// process-wide free list, and the next thread that starts takes it from there. A stack on the
// list holds the link to the next one in its first bytes. The lock is never destroyed, so that
// threads ending while the process exits can still give their stacks back.
const size_t kAltStackSize = size_t(SIGSTKSZ) * 4 < 65536 ? 65536 : size_t(SIGSTKSZ) * 4;
// Guards g_freeStacks and the links stored inside the free stacks.
pthread_mutex_t g_freeStacksLock = PTHREAD_MUTEX_INITIALIZER;
void* g_freeStacks = nullptr;
// Counts mappings, not threads: a stack taken from the free list does not raise it, and no stack
// is unmapped.
std::atomic<size_t> g_stacksMapped{0};

void* TakeAltStack()
{
    pthread_mutex_lock(&g_freeStacksLock);
    void* mem = g_freeStacks;
    // Pops the head by copying the link in its first bytes into g_freeStacks. This must happen
    // under the lock and before the new owner overwrites those bytes.
    if (mem) memcpy(&g_freeStacks, mem, sizeof g_freeStacks);
    pthread_mutex_unlock(&g_freeStacksLock);
    if (mem) return mem;
    mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    g_stacksMapped.fetch_add(1);
    return mem;
}

void GiveBackAltStack(void* mem)
{
    pthread_mutex_lock(&g_freeStacksLock);
    memcpy(mem, &g_freeStacks, sizeof g_freeStacks);
    g_freeStacks = mem;
    pthread_mutex_unlock(&g_freeStacksLock);
}

// The alternate stack of a thread, given back when the thread ends.
struct AltStack {
    void* mem = nullptr;
    ~AltStack()
    {
        if (!mem) return;
        stack_t ss;
        memset(&ss, 0, sizeof ss);
        ss.ss_flags = SS_DISABLE;
        // The stack is disabled before it is shared, or two threads could run handlers on the same
        // memory. If disabling fails, it is kept off the list for good.
        if (sigaltstack(&ss, nullptr) == 0) GiveBackAltStack(mem);
    }
};
thread_local AltStack t_altStack;

bool SplitPath(const std::string& path, std::string& folder, std::string& name, int& err)
{
    // Splits /var/d/x.dmp into /var/d and x.dmp, and /x into / and x. A path ending in a slash has
    // no file name and gives EINVAL.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        err = EINVAL;
        return false;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    if (name == "." || name == "..") {
        err = EINVAL;
        return false;
    }
    return true;
}

std::string Absolute(const std::string& path)
{
    // An empty path would come back as the current folder plus a slash, so callers also test their
    // original input. An empty result means that the current folder could not be told.
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    if (!CurrentFolder(cwd)) return std::string();
    return cwd + "/" + path;
}

// Opens the dump folder: a real folder (not a link), ours and writable; restricts it when asked.
int OpenDumpFolder(const std::string& folder, bool restrict, int& err)
{
    // This look by name serves to report a link as ELOOP and another kind of file as ENOTDIR. The
    // checks further down use the opened descriptor, so they hold for the folder actually used
    // even if the name changes meanwhile.
    struct stat lst;
    if (lstat(folder.c_str(), &lst) != 0) {
        err = errno;
        return -1;
    }
    if (S_ISLNK(lst.st_mode) || !S_ISDIR(lst.st_mode)) {
        err = S_ISLNK(lst.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (restrict && st.st_uid != geteuid())) {
        err = EPERM;
        close(fd);
        return -1;
    }
    // Needs the ownership check above, as only the owner or a privileged process may change the
    // mode.
    if (restrict && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        err = errno;
        close(fd);
        return -1;
    }
    // Creating and removing entries takes both write and search permission; AT_EACCESS tests them
    // for the effective user, as the later calls do.
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

void SetError(int* error, int e)
{
    if (error) *error = e;
}

} // namespace

void PrepareThreadForCrashes()
{
    // A thread that already has its stack returns at once, so repeated calls are harmless. Without
    // an alternate stack, a stack overflow would leave the handler no room to run.
    if (t_altStack.mem) return;
    void* mem = TakeAltStack();
    if (!mem) return;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        GiveBackAltStack(mem);
        return;
    }
    // Set only after the system has accepted the stack, so the destructor gives back only a stack
    // in use.
    t_altStack.mem = mem;
}

size_t CrashStacksMapped()
{
    return g_stacksMapped.load();
}

bool InstallCrashHandler(const std::string& dumpPathIn, const std::string& eventSource, bool fullDump, int* error)
{
    const std::string dumpPath = Absolute(dumpPathIn);
    std::string folder, name;
    int err = 0;
    // Embedded NUL bytes are refused because the system calls would stop at the first one and act
    // on a shorter path.
    if (dumpPathIn.empty() || dumpPath.empty() || dumpPathIn.find('\0') != std::string::npos) {
        SetError(error, EINVAL);
        return false;
    }
    if (dumpPath.size() > kMaxDumpPath || eventSource.size() >= sizeof(Settings::source)) {
        SetError(error, ENAMETOOLONG);
        return false;
    }
    if (!SplitPath(dumpPath, folder, name, err)) {
        SetError(error, err);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_installLock);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 && !MakeFolders(folder, &err)) {
        SetError(error, err);
        return false;
    }
    const int folderFd = OpenDumpFolder(folder, true, err);
    if (folderFd < 0) {
        SetError(error, err);
        return false;
    }
    std::string prefix;
    const std::string logPath = EventLogPath();
    if (!eventSource.empty() && !logPath.empty())
        prefix = EventRecordPrefix(eventSource, kEventLogError, 5, 0xC00013ECu, {dumpPath});
    // An event that does not fit its slot is dropped whole, and the dump is still installed
    // without it.
    if (prefix.size() >= kMaxPrefix || logPath.size() > kMaxDumpPath) prefix.clear();

    // Prime the unwinder: its first use loads a library, which a signal handler must not do.
    void* frames[4];
    (void)backtrace(frames, 4);

    const int old = g_current.load();
    // Picks the slot not in use: -1 and 1 lead to slot 0, and 0 leads to slot 1.
    const int slot = old == 0 ? 1 : 0;
    Settings& s = g_settings[slot];
    // Zeroing also ends each string with a NUL, since the copies below bring none and the size
    // checks above leave room for one.
    memset(&s, 0, sizeof s);
    memcpy(s.dumpPath, dumpPath.data(), dumpPath.size());
    memcpy(s.dumpName, name.data(), name.size());
    s.folderFd = folderFd;
    memcpy(s.eventLogPath, logPath.data(), prefix.empty() ? 0 : logPath.size());
    memcpy(s.eventPrefix, prefix.data(), prefix.size());
    s.eventPrefixLen = prefix.size();
    s.full = fullDump;
    memcpy(s.source, eventSource.data(), eventSource.size());
    // Publishing comes last, so the handler cannot see a half-filled slot.
    g_current.store(slot);
    // The folder of the previous settings stays open: a crash may still be reading them.

    PrepareThreadForCrashes();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // The previous actions are saved only on the first installation. Saving them again would store
    // Handler itself, and RemoveCrashHandler would then put it back.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &sa, g_installed ? nullptr : &g_previous[i]);
    g_installed = true;
    return true;
}

void RemoveCrashHandler()
{
    std::lock_guard<std::mutex> lock(g_installLock);
    if (!g_installed) return;
    // The actions go back before the index is cleared, so a crash between the two steps does not
    // find Handler active without settings.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
    g_current.store(-1);
}

std::string InstalledDumpPath()
{
    const int idx = g_current.load();
    return idx >= 0 ? std::string(g_settings[idx].dumpPath) : std::string();
}

std::string InstalledEventSource()
{
    const int idx = g_current.load();
    return idx >= 0 ? std::string(g_settings[idx].source) : std::string();
}

bool InstalledFullDump()
{
    const int idx = g_current.load();
    return idx >= 0 && g_settings[idx].full;
}

bool WriteDumpNow(const std::string& pathIn, const std::string& eventSource, bool fullDump, int* error)
{
    const std::string path = Absolute(pathIn);
    std::string folder, name;
    int err = 0;
    if (pathIn.empty() || path.empty() || pathIn.find('\0') != std::string::npos) {
        SetError(error, EINVAL);
        return false;
    }
    if (path.size() > kMaxDumpPath) {
        SetError(error, ENAMETOOLONG);
        return false;
    }
    if (!SplitPath(path, folder, name, err)) {
        SetError(error, err);
        return false;
    }
    // Unlike installation, this neither creates the folder nor changes its mode; it must exist and
    // be writable.
    const int folderFd = OpenDumpFolder(folder, false, err);
    if (folderFd < 0) {
        SetError(error, err);
        return false;
    }
    const int fd = CreateDumpAt(folderFd, name.c_str());
    if (fd < 0) {
        SetError(error, errno);
        close(folderFd);
        return false;
    }
    void* frames[4];
    (void)backtrace(frames, 4);
    WriteRecord(fd, "on-demand", 0, nullptr, nullptr, fullDump);
    // EINVAL means that the file does not support syncing, which is not counted as a failed dump.
    // Other errors are saved before close can overwrite errno.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok) err = errno;
    close(fd);
    close(folderFd);
    if (!ok) {
        SetError(error, err);
        return false;
    }
    if (!eventSource.empty()) ReportEvent(eventSource, kEventLogError, 5, 0xC00013ECu, {path});
    return true;
}

bool ReadCrashRecord(const std::string& path, CrashRecord& out, int* error)
{
    std::string data;
    if (!ReadWholeFile(path.c_str(), data, 64u << 20, Links::Refuse, error)) return false;
    std::istringstream in(data);
    std::string line;
    if (!std::getline(in, line) || line != "VYK-CRASH-DUMP 1") {
        SetError(error, EINVAL);
        return false;
    }
    // The caller's record is reset only once the first line matches, so a failed call leaves it as
    // it was.
    out = CrashRecord();
    enum { Fields, Backtrace, Symbols, Maps, Status } part = Fields;
    while (std::getline(in, line)) {
        if (line == "end") {
            // A truncated file still returns true with what could be parsed, and complete stays
            // false.
            out.complete = true;
            break;
        }
        if (line == "backtrace:") { part = Backtrace; continue; }
        if (line == "symbols:") { part = Symbols; continue; }
        if (line == "maps:") { part = Maps; continue; }
        if (line == "status:") { part = Status; continue; }
        switch (part) {
        case Fields: {
            // Splits at the first colon and space: pc: 0x1f gives the key pc and the value 31, as
            // base 16 accepts the prefix. Lines without that separator and unknown keys are
            // skipped.
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) break;
            const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
            if (key == "kind") out.kind = value;
            else if (key == "pid") out.pid = strtol(value.c_str(), nullptr, 10);
            else if (key == "tid") out.tid = strtol(value.c_str(), nullptr, 10);
            else if (key == "signal") out.signal = int(strtol(value.c_str(), nullptr, 10));
            else if (key == "signame") out.signame = value;
            else if (key == "code") out.code = int(strtol(value.c_str(), nullptr, 10));
            else if (key == "address") out.address = strtoull(value.c_str(), nullptr, 16);
            else if (key == "sender") out.sender = strtol(value.c_str(), nullptr, 10);
            else if (key == "pc") out.pc = strtoull(value.c_str(), nullptr, 16);
            else if (key == "time") out.timeMs = strtoll(value.c_str(), nullptr, 10);
            else if (key == "full") out.full = value == "1";
            break;
        }
        case Backtrace:
            if (line.compare(0, 7, "frame: ") == 0) out.frames.push_back(strtoull(line.c_str() + 7, nullptr, 16));
            break;
        case Symbols:
            out.symbols.push_back(line);
            break;
        case Maps:
            out.maps += line + "\n";
            break;
        case Status:
            out.status += line + "\n";
            break;
        }
    }
    return true;
}

} // namespace VykPlatform
