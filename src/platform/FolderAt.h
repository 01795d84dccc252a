#pragma once
// Files and folders reached from an open folder, never through a symbolic link: for walking a
// tree without leaving it and for writing below a folder without writing through a link that
// someone put there. Errors are errno values (kNotRegularFile as in File.h).
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/File.h"

namespace VykPlatform {

enum class ItemKind { File, Folder, Link, Other };

struct FolderItem {
    std::string name;
    ItemKind kind = ItemKind::Other;
};

// Opens a folder (close-on-exec). With Links::Refuse a link as the last component is refused.
// Returns the descriptor, or -1 with error set.
VYK_EXPORT int OpenFolder(const char* path, Links links, int* error = nullptr);
// Opens the folder reached from dirfd through the components, each opened without following a
// link (a link, or anything but a folder, is refused with ELOOP or ENOTDIR). With create, missing
// folders are made (mode 0700). Components must be plain names (no "/", not "." or "..").
VYK_EXPORT int OpenFolderBeneath(int dirfd, const std::vector<std::string>& components, bool create,
                                 int* error = nullptr);
// Opens the regular file name in dirfd for reading, never following a link and never blocking,
// as OpenRegularFile does. Returns the descriptor or -1 with error set.
VYK_EXPORT int OpenRegularFileAt(int dirfd, const char* name, int* error = nullptr, FileInfo* info = nullptr);
// The items of an open folder ("." and ".." left out), kinds as the items themselves are (a link
// is a link), sorted by name. The descriptor stays open and usable.
VYK_EXPORT bool ListFolder(int dirfd, std::vector<FolderItem>& items, int* error = nullptr);
// Modification time of an open file in seconds since 1970.
VYK_EXPORT bool FileModified(int fd, int64_t& seconds, int* error = nullptr);
// Creates "NAME.new.PID.N" beside name in dirfd, exclusively and never through a link, for
// writing (close-on-exec, the given mode). Returns the descriptor and its name, or -1.
VYK_EXPORT int CreateTempFileAt(int dirfd, const std::string& name, unsigned mode, std::string& tempName,
                                int* error = nullptr);
// Flushes an open file to disk.
VYK_EXPORT bool SyncFile(int fd, int* error = nullptr);
// Sets an open file's permission bits and its modification time (seconds since 1970); the access
// time is left alone.
VYK_EXPORT bool SetModeAndModified(int fd, unsigned mode, int64_t seconds, int* error = nullptr);
// Renames from over to (both in dirfd; a link at to is replaced itself); with sync the folder is
// flushed to disk afterwards.
VYK_EXPORT bool RenameAt(int dirfd, const char* from, const char* to, bool sync, int* error = nullptr);
// Removes the file name in dirfd (a link itself); true also when it was not there.
VYK_EXPORT bool RemoveFileAt(int dirfd, const char* name, int* error = nullptr);

} // namespace VykPlatform
