#include "platform/FolderTree.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace VykPlatform {

namespace {

// Folders nested deeper than this below the root are listed but not entered (each level
// holds a descriptor and a frame of the walk).
const int kMaxNesting = 1024;

struct Walk {
    const FolderTreeVisit& visit;
    std::set<std::pair<uint64_t, uint64_t>> entered; // (device, inode) of every folder entered
    std::string path;                                // relative path of the folder being listed
};

struct Item {
    std::string name;
    TreeEntryKind kind;
};

TreeEntryKind KindOf(unsigned char type)
{
    switch (type) {
    case DT_REG:
        return TreeEntryKind::File;
    case DT_DIR:
        return TreeEntryKind::Folder;
    case DT_LNK:
        return TreeEntryKind::Link;
    default:
        return TreeEntryKind::Other;
    }
}

// Reads the entries of the open folder (takes the descriptor). False when it cannot be read.
bool ReadItems(int fd, std::vector<Item>& items)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) break;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        TreeEntryKind kind = KindOf(e->d_type);
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
            kind = S_ISREG(st.st_mode)   ? TreeEntryKind::File
                   : S_ISDIR(st.st_mode) ? TreeEntryKind::Folder
                   : S_ISLNK(st.st_mode) ? TreeEntryKind::Link
                                         : TreeEntryKind::Other;
        }
        items.push_back(Item{n, kind});
    }
    const bool ok = errno == 0;
    closedir(dir);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    return ok;
}

// Lists the open folder fd (taken) at walk.path; enters sub-folders while depth allows.
void ListAt(Walk& w, int fd, int depth, int nesting)
{
    std::vector<Item> items;
    // Sub-folders are opened before this folder's descriptor is given up to the listing.
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ReadItems(fd, items);
    const size_t base = w.path.size();
    for (const Item& it : items) {
        if (base) w.path += '/';
        w.path += it.name;
        w.visit.onEntry(w.visit.ctx, w.path, it.kind);
        if (it.kind == TreeEntryKind::Folder && depth != 0 && keep >= 0 && nesting < kMaxNesting) {
            const int sub = openat(keep, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (sub >= 0) {
                if (fstat(sub, &st) == 0 && w.entered.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)}).second)
                    ListAt(w, sub, depth - 1, nesting + 1);
                else
                    close(sub);
            }
        }
        w.path.resize(base);
    }
    if (keep >= 0) close(keep);
}

} // namespace

bool ListFolderTree(const std::string& root, int depth, const FolderTreeVisit& visit, int* error)
{
    if (root.empty() || root.find('\0') != std::string::npos) {
        if (error) *error = root.empty() ? ENOENT : EINVAL;
        return false;
    }
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    Walk w{visit, {}, std::string()};
    struct stat st;
    if (fstat(fd, &st) == 0) w.entered.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)});
    // A negative depth never reaches 0.
    ListAt(w, fd, depth < 0 ? -1 : depth, 0);
    return true;
}

} // namespace VykPlatform
