#pragma once
// The file layer: opening a regular file without following links or blocking on a FIFO,
// whole-file reads, writes that replace a file atomically, removal, folders.
//
// Errors are the system's errno values; kNotRegularFile stands for a path that exists but is
// not a regular file (a FIFO, a device, a socket, a folder). FileErrorText renders either.
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

constexpr int kNotRegularFile = -1;

// Text of an error of this layer: strerror of an errno value, "not a regular file".
VYK_EXPORT std::string FileErrorText(int error);

// What fstat tells about an open file.
struct FileInfo {
    uint64_t size = 0;
    uint32_t permissions = 0;   // the mode's permission bits (07777)
    uint32_t owner = 0;         // the owning user's id
    bool ownedByMe = false;     // owned by the process's effective user
};

// Whether the last component of a path may be a symbolic link.
enum class Links { Refuse, Follow };

// Opens an existing regular file for reading (close-on-exec). The open never blocks (a FIFO
// with no writer, a device) and anything but a regular file is refused with kNotRegularFile;
// with Links::Refuse a symbolic link as the last component is refused with ELOOP. The
// descriptor is left in blocking mode. Returns it, or -1 with error set.
VYK_EXPORT int OpenRegularFile(const char* path, Links links, int* error = nullptr, FileInfo* info = nullptr);

// Reads until n bytes or the end of the file; *got tells how many arrived. Retries
// interrupted reads. False with error set on a read error.
VYK_EXPORT bool ReadAll(int fd, void* out, size_t n, size_t* got, int* error = nullptr);
// Writes all n bytes, retrying interrupted and partial writes. False with error set.
VYK_EXPORT bool WriteAll(int fd, const void* data, size_t n, int* error = nullptr);
// Closes a descriptor (an interrupted close is not retried: the descriptor is gone).
VYK_EXPORT void CloseFile(int fd);
// Creates the file, or empties an existing one, for writing (close-on-exec), with the given mode
// less the process's umask for a new file. Returns the descriptor, or -1 with error set.
VYK_EXPORT int CreateFileForWrite(const char* path, unsigned mode, int* error = nullptr);

// Reads a whole regular file (opened as OpenRegularFile does, links followed or refused).
// A file larger than maxSize is refused with EFBIG. False with error set.
VYK_EXPORT bool ReadWholeFile(const char* path, std::string& out, size_t maxSize, Links links = Links::Refuse,
                              int* error = nullptr);

// What an atomic write does when the target exists.
enum class Existing { Replace, Keep };

// Writes data as the file path, all or nothing: a temporary file "PATH.new.PID.N" in the same
// folder (created exclusively, never through a link, close-on-exec, with the given mode) is
// written in full and flushed to disk, then renamed over path (Existing::Replace) or put in place
// only where path does not exist (Existing::Keep: an existing file, even one that appeared
// meanwhile, is left as it is and the call fails with EEXIST); then the folder is flushed. The
// temporary file is removed on every failure path. False with error set.
VYK_EXPORT bool WriteFileAtomic(const char* path, const void* data, size_t size, unsigned mode, Existing existing,
                                int* error = nullptr);

// Whether anything (a dangling link too) exists at path; false also when it cannot be told,
// with error set to the reason (ENOENT when nothing is there).
VYK_EXPORT bool PathExists(const char* path, int* error = nullptr);
// Removes a file (a link itself, not its target). True when it is gone, also when it was
// never there.
VYK_EXPORT bool RemoveFile(const char* path, int* error = nullptr);
// Puts an existing file in place of target in one step (rename, replacing what is there),
// flushes the file first and the folder afterwards. False with error set; from is left then.
VYK_EXPORT bool ReplaceFile(const char* from, const char* target, int* error = nullptr);
// ReplaceFile, or with Existing::Keep: puts the file in place only where nothing is at target
// (an existing file, even one that appeared meanwhile, is left and the call fails with EEXIST).
VYK_EXPORT bool PlaceFile(const char* from, const char* target, Existing existing, int* error = nullptr);
// Creates a folder and its missing parents (mode 0700 for the ones made here); true when path
// is a folder afterwards.
VYK_EXPORT bool MakeFolders(const std::string& path, int* error = nullptr);
// The running program's own file (from /proc/self/exe), empty when unknown.
VYK_EXPORT std::string ExecutablePath();
// The file of the loaded library that holds this code (the module an interpreter loaded),
// empty when unknown.
VYK_EXPORT std::string LibraryPath();

} // namespace VykPlatform
