/*
 * Keeps one process-wide root folder behind a mutex and builds paths below it. RootPath returns an
 * empty string until SetRoot has succeeded.
 */
#include "platform/Root.h"
#include "platform/File.h"
#include <mutex>

namespace VykPlatform {

namespace {
std::mutex& RootLock()
{
    static std::mutex lock;
    return lock;
}
std::string& RootValue()
{
    static std::string root;
    return root;
}
} // namespace

bool SetRoot(const std::string& path)
{
    // Trailing slashes go because RootPath adds its own: "/data//" becomes "/data", while a lone
    // "/" stays.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean.empty() || !MakeFolders(clean)) return false;
    std::lock_guard<std::mutex> lock(RootLock());
    RootValue() = clean;
    return true;
}

std::string Root()
{
    std::lock_guard<std::mutex> lock(RootLock());
    return RootValue();
}

std::string RootPath(const std::string& name)
{
    if (name.empty() || name[0] == '/') return std::string();
    // Reject any ".." component so that a name never leaves the root.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        // Whole components are compared, so "a/../b" is refused but "a..b" passes.
        if (name.compare(start, end - start, "..") == 0) return std::string();
        start = end + 1;
    }
    const std::string root = Root();
    if (root.empty()) return std::string();
    return root + "/" + name;
}
} // namespace VykPlatform
