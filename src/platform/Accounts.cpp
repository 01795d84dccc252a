/*
 * Translates between user or group ids and names through the system's reentrant account lookups,
 * and gives the short host name. The four lookups share one shape: a lambda makes the call and
 * copies the result, while Run supplies the buffer, repeats the call when needed and turns errno
 * values into Windows-style codes. Output parameters change only on success.
 */
#include "platform/Accounts.h"
#include "platform/Errors.h"
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <vector>

namespace VykPlatform {

namespace {

const size_t kMaxBuffer = size_t(1) << 20;

// sysconf gives -1 when there is no fixed limit; then, or for a value of 65536 or more, the buffer
// starts at 1024 bytes.
size_t InitialBuffer()
{
    const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    return n > 0 && n < 65536 ? size_t(n) : 1024;
}

// Runs one reentrant lookup, growing its buffer while the database asks for more room.
// fn(buffer, size, &found) returns the errno of the call.
template <typename Fn>
uint32_t Run(Fn fn)
{
    std::vector<char> buf(InitialBuffer());
    for (;;) {
        bool found = false;
        const int err = fn(buf.data(), buf.size(), found);
        // Doubles the buffer until it has reached kMaxBuffer: from 1024 bytes that takes ten steps
        // to 1048576. An ERANGE after that is returned as an error.
        if (err == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err == EINTR) continue;
        // These lookups report a missing entry as success with a null result, so found separates
        // the two cases.
        if (err == 0) return found ? kErrorSuccess : kErrorNoneMapped;
        // "Not found" as some NSS modules report it.
        if (err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) return kErrorNoneMapped;
        return WinErrorFromErrno(err);
    }
}

// An embedded NUL would cut the name short at c_str(), and the lookup would answer for a
// different, shorter name.
bool ValidName(const std::string& name)
{
    return !name.empty() && name.find('\0') == std::string::npos;
}

} // namespace

uint32_t UserNameOfId(uint32_t uid, std::string& name)
{
    std::string found;
    const uint32_t rc = Run([&](char* buf, size_t size, bool& ok) {
        struct passwd pw;
        struct passwd* res = nullptr;
        const int err = getpwuid_r(uid_t(uid), &pw, buf, size, &res);
        if (err == 0 && res && res->pw_name) {
            // pw_name points into Run's buffer, which is gone once Run returns, so the text is
            // copied here.
            found = res->pw_name;
            ok = true;
        }
        return err;
    });
    if (rc == kErrorSuccess) name = found;
    return rc;
}

uint32_t GroupNameOfId(uint32_t gid, std::string& name)
{
    std::string found;
    const uint32_t rc = Run([&](char* buf, size_t size, bool& ok) {
        struct group gr;
        struct group* res = nullptr;
        const int err = getgrgid_r(gid_t(gid), &gr, buf, size, &res);
        if (err == 0 && res && res->gr_name) {
            found = res->gr_name;
            ok = true;
        }
        return err;
    });
    if (rc == kErrorSuccess) name = found;
    return rc;
}

uint32_t UserIdOfName(const std::string& name, uint32_t& uid)
{
    if (!ValidName(name)) return kErrorInvalidParameter;
    uint32_t found = 0;
    const uint32_t rc = Run([&](char* buf, size_t size, bool& ok) {
        struct passwd pw;
        struct passwd* res = nullptr;
        const int err = getpwnam_r(name.c_str(), &pw, buf, size, &res);
        if (err == 0 && res) {
            // The id is a plain number inside pw, but pw too lives only as long as this call.
            found = uint32_t(res->pw_uid);
            ok = true;
        }
        return err;
    });
    if (rc == kErrorSuccess) uid = found;
    return rc;
}

uint32_t GroupIdOfName(const std::string& name, uint32_t& gid)
{
    if (!ValidName(name)) return kErrorInvalidParameter;
    uint32_t found = 0;
    const uint32_t rc = Run([&](char* buf, size_t size, bool& ok) {
        struct group gr;
        struct group* res = nullptr;
        const int err = getgrnam_r(name.c_str(), &gr, buf, size, &res);
        if (err == 0 && res) {
            found = uint32_t(res->gr_gid);
            ok = true;
        }
        return err;
    });
    if (rc == kErrorSuccess) gid = found;
    return rc;
}

std::string LocalMachineName()
{
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string name(buf);
    const size_t dot = name.find('.');
    // Keeps the part before the first dot, "pc1" from "pc1.lan". A name that starts with a dot
    // stays whole, as cutting it would leave nothing.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

} // namespace VykPlatform
