#pragma once
// Listing a folder tree: every entry below a folder, depth-first, each folder's entries in
// name order (bytes) right after the folder itself. A symbolic link is listed but never
// followed, and no folder is entered twice (a bind mount of a parent, a folder reached twice
// in any other way), so the walk always ends.
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

enum class TreeEntryKind { File, Folder, Link, Other };

struct FolderTreeVisit {
    // Told about every entry, with its path relative to the root ("/" between names) and its
    // kind; a folder's entries follow when the walk enters it.
    void (*onEntry)(void* ctx, const std::string& relativePath, TreeEntryKind kind) = nullptr;
    void* ctx = nullptr;
};

// Lists the tree below root (root itself may be a link to a folder; it is followed). depth 0
// lists the root's entries only, depth n enters n levels of folders below it, a negative depth
// has no limit (folders more than 1024 levels below the root are listed, not entered). A
// folder that cannot be opened or read (no permission, gone meanwhile, too
// many open folders) is listed without its entries. False with error set when root itself is
// no folder or cannot be opened.
VYK_EXPORT bool ListFolderTree(const std::string& root, int depth, const FolderTreeVisit& visit, int* error = nullptr);

} // namespace VykPlatform
