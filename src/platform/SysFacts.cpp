/*
 * Answers questions about a process and the machine from /proc, the effective user id and uname,
 * filling the caller's strings only on success.
 */
#include "platform/SysFacts.h"
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace VykPlatform {

bool ProcessImagePath(unsigned long pid, std::string& out, int* error)
{
    if (pid == 0 || pid > (unsigned long)INT_MAX) {
        if (error) *error = ENOENT;
        return false;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts long targets silently, so a count that fills the whole
    // buffer may mean a cut path and is refused.
    if (n < 0 || size_t(n) >= sizeof buf) {
        if (error) *error = n < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    out.assign(buf, size_t(n));
    return true;
}

bool ProcessIsElevated()
{
    return geteuid() == 0;
}

bool GetUname(UnameInfo& out)
{
    struct utsname u;
    if (uname(&u) != 0) return false;
    out.name = u.sysname;
    out.release = u.release;
    out.version = u.version;
    out.machine = u.machine;
    return true;
}

} // namespace VykPlatform
