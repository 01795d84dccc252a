/*
 * Reads local users and groups straight from the passwd, shadow and group files in a folder that
 * can be changed, "/etc" by default. Lines loads a file and drops comments, Fields splits each
 * line, and Number and Days convert the numeric columns. The list functions skip lines they cannot
 * use and append the rest to the caller's list. The folder is shared by all threads and guarded by
 * a mutex.
 */
#include "platform/Accounts.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace VykPlatform {

namespace {

const size_t kMaxDatabaseFile = 64u << 20;

// Created on first use, so the lock also works for calls made while other static objects are being
// set up.
std::mutex& FolderLock()
{
    static std::mutex lock;
    return lock;
}
// Hands out a bare reference, so callers must hold FolderLock while they use it.
std::string& FolderValue()
{
    static std::string folder = "/etc";
    return folder;
}

// Keeps empty fields, since columns count by position: "a::b" gives "a", "" and "b". An empty line
// gives one empty field.
std::vector<std::string> Fields(const std::string& line, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(sep, start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The lines of a database file, without comments and empty lines.
uint32_t Lines(const std::string& name, std::vector<std::string>& lines)
{
    std::string text;
    int err = 0;
    const std::string path = AccountDatabaseFolder() + "/" + name;
    if (!ReadWholeFile(path.c_str(), text, kMaxDatabaseFile, Links::Follow, &err))
        return err == kNotRegularFile ? uint32_t(kErrorAccessDenied) : WinErrorFromErrno(err);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') lines.push_back(line);
        start = end + 1;
    }
    return kErrorSuccess;
}

// strtoull would accept spaces or a sign and wrap "-1" round, hence the check of the first
// character. Ten digits are enough for 4294967295, while "4294967296" is refused by the range
// check.
bool Number(const std::string& text, uint32_t& out)
{
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end || text[0] < '0' || text[0] > '9' || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// An empty or malformed column gives -1, the same result as a literal "-1".
int64_t Days(const std::string& text)
{
    if (text.empty()) return -1;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    return *end ? -1 : int64_t(v);
}

} // namespace

void SetAccountDatabaseFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(FolderLock());
    FolderValue() = folder.empty() ? std::string("/etc") : folder;
}

// Returns a copy, so the caller can use it after the lock is released.
std::string AccountDatabaseFolder()
{
    std::lock_guard<std::mutex> lock(FolderLock());
    return FolderValue();
}

uint32_t ListLocalUsers(std::vector<LocalUser>& users, bool& shadowRead)
{
    std::vector<std::string> lines;
    if (const uint32_t rc = Lines("passwd", lines)) return rc;
    std::vector<LocalUser> found;
    std::map<std::string, size_t> byName;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = Fields(line, ':');
        LocalUser u;
        // Lines of NSS compat entries ("+", "-") and damaged lines are no local accounts.
        if (f.size() < 7 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-' || !Number(f[2], u.uid) ||
            !Number(f[3], u.gid))
            continue;
        u.name = f[0];
        u.gecos = f[4];
        u.home = f[5];
        u.shell = f[6];
        // Keeps the index of the first entry of a name; later duplicates are still listed but get
        // no shadow data.
        if (!byName.count(u.name)) byName[u.name] = found.size();
        found.push_back(u);
    }
    std::vector<std::string> shadow;
    // An unreadable shadow file is no failure: the users are returned without its data and
    // shadowRead is false.
    shadowRead = Lines("shadow", shadow) == kErrorSuccess;
    for (const std::string& line : shadow) {
        const std::vector<std::string> f = Fields(line, ':');
        if (f.size() < 8) continue;
        const auto it = byName.find(f[0]);
        if (it == byName.end()) continue;
        LocalUser& u = found[it->second];
        if (u.hasShadow) continue; // the first entry of a name counts
        u.hasShadow = true;
        // Only a leading "!" counts; an empty password field leaves the account unlocked here.
        u.locked = !f[1].empty() && f[1][0] == '!';
        u.lastChange = Days(f[2]);
        u.minDays = Days(f[3]);
        u.maxDays = Days(f[4]);
        u.expire = Days(f[7]);
    }
    // Added in one go at the end, so a failure to read passwd leaves the caller's list as it was.
    users.insert(users.end(), found.begin(), found.end());
    return kErrorSuccess;
}

uint32_t ListLocalGroups(std::vector<LocalGroup>& groups)
{
    std::vector<std::string> lines;
    if (const uint32_t rc = Lines("group", lines)) return rc;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = Fields(line, ':');
        LocalGroup g;
        if (f.size() < 4 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-' || !Number(f[2], g.gid)) continue;
        g.name = f[0];
        // An empty member column still gives one empty field, which is skipped. Users who have the
        // group only as their primary one in passwd are not added.
        for (const std::string& m : Fields(f[3], ','))
            if (!m.empty()) g.members.push_back(m);
        groups.push_back(g);
    }
    return kErrorSuccess;
}

} // namespace VykPlatform
