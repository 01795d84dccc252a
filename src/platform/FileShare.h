#pragma once
// Share modes of open files between processes, over flock: a program that writes a file and
// denies others the right to read or write it holds an exclusive lock on it; a reader that
// denies writers holds a shared lock while it reads.
#include "platform/Export.h"
#include "platform/File.h"

namespace VykPlatform {

// Opens an existing regular file for reading (links followed) and takes a shared lock without
// waiting. Returns the descriptor (the lock goes with it when it is closed), or -1 with error
// set: EWOULDBLOCK when a writer holds the file, or the open's error (kNotRegularFile included).
VYK_EXPORT int OpenDenyingWriters(const char* path, int* error = nullptr, FileInfo* info = nullptr);

} // namespace VykPlatform
