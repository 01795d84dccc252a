/*
 * Reads facts about processes from /proc, in two ways. SnapshotProcesses walks the whole folder
 * once and builds a sorted list, while a ProcessReader holds one process's folder open and
 * resolves each read relative to that descriptor. Both go through ReadAt for the raw text and
 * StatFields for the stat line. A reader has to be opened successfully before its reads can
 * answer; until then they report an invalid handle. CreationTime also needs the boot time, which
 * the caller fetches once through BootTimeSeconds and passes in.
 */
#include "platform/ProcessDetails.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Errors.h"

namespace VykPlatform {

namespace {

// A process that is gone answers ENOENT or ESRCH; both read as "no such process".
uint32_t ProcError(int err)
{
    if (err == ENOENT || err == ESRCH) return kErrorInvalidParameter;
    return WinErrorFromErrno(err);
}

// Reads at most maxBytes of a file relative to dir (or an absolute path with dir -1).
int ReadAt(int dir, const char* name, std::string& out, size_t maxBytes)
{
    const int fd = dir >= 0 ? openat(dir, name, O_RDONLY | O_CLOEXEC) : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    char buf[4096];
    int err = 0;
    while (out.size() < maxBytes) {
        // The last request shrinks to what is still allowed, so out never grows past maxBytes; a
        // longer file is cut there without an error.
        const size_t want = std::min(sizeof buf, maxBytes - out.size());
        const ssize_t r = read(fd, buf, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return err;
}

// The fields of a stat line after the name: state is field 3, so field n is at index n - 3.
bool StatFields(const std::string& stat, std::string& name, std::vector<const char*>& fields, std::string& tail)
{
    // The name may itself hold blanks and parentheses, so it runs from the first "(" to the last
    // ")": "12 (a) b) S 1" gives the name "a) b", with the fields starting at "S".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = stat.substr(open + 1, close - open - 1);
    tail = stat.substr(close + 1);
    fields.clear();
    // The tail is cut up in place: blanks become terminators and fields points into it. The
    // caller's tail must therefore stay alive and unchanged for as long as fields is used.
    char* p = &tail[0];
    while (*p) {
        while (*p == ' ' || *p == '\n') *p++ = '\0';
        if (!*p) break;
        fields.push_back(p);
        while (*p && *p != ' ' && *p != '\n') ++p;
    }
    return fields.size() >= 20;   // up to the start time (field 22)
}

// Needs a list that StatFields accepted: its minimum of 20 entries makes index 19, which is field
// 22, the highest one sure to exist.
uint64_t Field(const std::vector<const char*>& fields, int n)
{
    return std::strtoull(fields[size_t(n - 3)], nullptr, 10);
}

bool StripDeleted(std::string& path)
{
    static const char kDeleted[] = " (deleted)";
    const size_t k = sizeof kDeleted - 1;
    if (path.size() > k && path.compare(path.size() - k, k, kDeleted) == 0) {
        path.resize(path.size() - k);
        return true;
    }
    return false;
}

} // namespace

bool SnapshotProcesses(std::vector<ProcessSnapshotEntry>& out, uint32_t* error)
{
    out.clear();
    DIR* dir = opendir("/proc");
    if (!dir) {
        if (error) *error = WinErrorFromErrno(errno);
        return false;
    }
    // This descriptor belongs to dir and is closed by closedir, so it must not be closed on its
    // own.
    const int procFd = dirfd(dir);
    std::string stat, name, tail;
    std::vector<const char*> fields;
    char link[PATH_MAX + 1];
    while (dirent* e = readdir(dir)) {
        // Process folders are the entries with numeric names; the full parse below also drops
        // names with anything after the digits.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (!end || *end || id > 0x7FFFFFFFul) continue;
        char path[64];
        std::snprintf(path, sizeof path, "%lu/stat", id);
        // A process may end between readdir and this read; it is then skipped and the snapshot
        // goes on.
        if (ReadAt(procFd, path, stat, 4096) != 0 || !StatFields(stat, name, fields, tail)) continue;
        ProcessSnapshotEntry entry;
        entry.pid = static_cast<uint32_t>(id);
        entry.ppid = static_cast<uint32_t>(Field(fields, 4));
        entry.threads = static_cast<uint32_t>(Field(fields, 20));
        entry.name = name;
        std::snprintf(path, sizeof path, "%lu/exe", id);
        const ssize_t n = readlinkat(procFd, path, link, sizeof link);
        // readlinkat neither terminates the text nor reports a cut, so a result that fills the
        // buffer may be clipped. In that case, or when the link cannot be read, the name from the
        // stat line stays.
        if (n > 0 && size_t(n) < sizeof link) {
            std::string exe(link, size_t(n));
            StripDeleted(exe);
            const size_t slash = exe.rfind('/');
            std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
            if (!base.empty()) entry.name = base;
        }
        out.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const ProcessSnapshotEntry& a, const ProcessSnapshotEntry& b) { return a.pid < b.pid; });
    return true;
}

int64_t BootTimeSeconds()
{
    std::string text;
    if (ReadAt(-1, "/proc/stat", text, 1 << 20) != 0) return 0;
    // The leading newline ties the match to the start of a line; 7 is the length of the searched
    // text, so parsing starts at the digits.
    const size_t at = text.find("\nbtime ");
    if (at == std::string::npos) return 0;
    return std::strtoll(text.c_str() + at + 7, nullptr, 10);
}

ProcessReader::~ProcessReader()
{
    Close();
}

uint32_t ProcessReader::Open(uint32_t pid)
{
    // Dropping the old binding first means that a failed Open leaves the reader closed, not still
    // answering for the earlier process.
    Close();
    if (pid == 0 || pid > 0x7FFFFFFFu) return kErrorInvalidParameter;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ProcError(errno);
    m_dir = fd;
    m_pid = pid;
    return kErrorSuccess;
}

void ProcessReader::Close()
{
    if (m_dir >= 0) close(m_dir);
    m_dir = -1;
    m_pid = 0;
}

uint32_t ProcessReader::ReadFile(const char* name, std::string& out, size_t maxBytes) const
{
    if (m_dir < 0) return kErrorInvalidHandle;
    const int err = ReadAt(m_dir, name, out, maxBytes);
    if (err) return ProcError(err);
    // A process that has ended leaves its folder readable but empty of answers.
    if (out.empty() && std::strcmp(name, "cmdline") != 0) return kErrorInvalidParameter;
    return kErrorSuccess;
}

uint32_t ProcessReader::ImagePath(std::string& out) const
{
    if (m_dir < 0) return kErrorInvalidHandle;
    char link[PATH_MAX + 1];
    const ssize_t n = readlinkat(m_dir, "exe", link, sizeof link);
    if (n < 0) return ProcError(errno);
    if (size_t(n) >= sizeof link) return kErrorInvalidParameter;
    out.assign(link, size_t(n));
    StripDeleted(out);
    return kErrorSuccess;
}

uint32_t ProcessReader::Owner(uint32_t& uid, uint32_t& gid) const
{
    std::string status;
    // Each of the two lines lists the real id first and the effective id second; both are parsed,
    // but only the second is handed out.
    if (const uint32_t e = ReadFile("status", status, 1 << 16)) return e;
    const size_t u = status.find("\nUid:");
    const size_t g = status.find("\nGid:");
    if (u == std::string::npos || g == std::string::npos) return kErrorInvalidParameter;
    unsigned long ru = 0, eu = 0, rg = 0, eg = 0;
    if (std::sscanf(status.c_str() + u + 5, "%lu %lu", &ru, &eu) != 2 ||
        std::sscanf(status.c_str() + g + 5, "%lu %lu", &rg, &eg) != 2)
        return kErrorInvalidParameter;
    uid = static_cast<uint32_t>(eu);
    gid = static_cast<uint32_t>(eg);
    return kErrorSuccess;
}

uint32_t ProcessReader::CreationTime(int64_t bootSeconds, int64_t& fileTime) const
{
    std::string stat, name, tail;
    std::vector<const char*> fields;
    if (const uint32_t e = ReadFile("stat", stat, 4096)) return e;
    if (!StatFields(stat, name, fields, tail)) return kErrorInvalidParameter;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || bootSeconds <= 0) return kErrorInvalidParameter;
    const uint64_t ticks = Field(fields, 22);
    // Whole seconds and the remaining ticks are scaled apart, so the full tick count is never
    // multiplied by 10000000, which could overflow. With hz 100, 12345 ticks give 123 s
    // (1230000000) plus 45 * 100000 (4500000), together 1234500000 intervals.
    const int64_t since = static_cast<int64_t>(ticks / uint64_t(hz)) * 10000000LL +
                          static_cast<int64_t>(ticks % uint64_t(hz)) * (10000000LL / hz);
    fileTime = kFileTimeUnixEpoch + bootSeconds * 10000000LL + since;
    return kErrorSuccess;
}

uint32_t ProcessReader::CommandLine(std::string& out, size_t maxBytes) const
{
    if (const uint32_t e = ReadFile("cmdline", out, maxBytes)) return e;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    // The kernel ends each argument with a NUL. The trailing ones are removed first, so "ls", "-l"
    // becomes "ls -l" without a blank at the end.
    std::replace(out.begin(), out.end(), '\0', ' ');
    return kErrorSuccess;
}

} // namespace VykPlatform
