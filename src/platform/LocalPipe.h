#pragma once
// Local named pipes: "\\.\pipe\NAME" is the Unix domain socket NAME in the folder "pipe"
// (mode 0700) under the platform root. A pipe end is a non-blocking, close-on-exec stream
// socket; its waits poll the socket beside a cancel event.
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/Event.h"
#include "platform/Export.h"

namespace VykPlatform {

// Windows codes that the pipe calls report beside the ones of platform/Errors.h.
constexpr uint32_t kErrorInvalidName = 123;  // the path is not a local pipe name
constexpr uint32_t kErrorPipeBusy = 231;     // every instance of the pipe is busy

// A failed pipe call: the Windows code callers see and the errno whose text describes it
// (EINVAL for a name that is not a pipe name).
struct PipeError {
    uint32_t code = 0;
    int sysErrno = 0;
};

// The socket path of a pipe name. False (code 123) when the name is not "\\.\pipe\"
// (prefix in any case) followed by a plain name (no "/", not "." or ".."), when no
// platform root is set (code 3) or when the socket path is too long (code 206). With
// makeFolder the pipe folder is created (mode 0700) when missing.
VYK_EXPORT bool LocalPipeSocketPath(const std::string& pipeName, std::string& socketPath, PipeError& err,
                                    bool makeFolder = false);

// Opens the client end of a pipe. -1 on failure: code 231 when the server accepts no
// more connections at the moment (try again later), 2 when nobody serves the name.
VYK_EXPORT int LocalPipeOpen(const std::string& pipeName, PipeError& err);

// Creates the serving end of a pipe (the folder made, a stale socket file replaced);
// backlog is the number of connections that may wait to be accepted. -1 on failure.
VYK_EXPORT int LocalPipeListen(const std::string& pipeName, int backlog, PipeError& err);
// Accepts one waiting connection as a pipe end; -1 on failure (code 232 when none waits).
VYK_EXPORT int LocalPipeAccept(int listener, PipeError& err);

// Reads at most size bytes. > 0 bytes read; 0 when nothing is there yet (wait and try
// again); -1 on failure, the end of the stream included (code 109, broken pipe).
VYK_EXPORT long LocalPipeRead(int fd, void* buffer, size_t size, PipeError& err);
// Writes at most size bytes (never raises SIGPIPE). > 0 bytes written; 0 when the pipe
// takes nothing at the moment; -1 on failure.
VYK_EXPORT long LocalPipeWrite(int fd, const void* data, size_t size, PipeError& err);

enum class PipeWaitResult { Ready, Cancelled, TimedOut, Failed };

// Waits until the pipe end is readable (or writable), the cancel event is set, or
// timeoutMs passes (-1 waits without limit). fd may be -1 to wait on the event alone;
// with neither an fd nor an event it sleeps the time and reports Ready. The cancel
// event wins when both are ready. Failed fills err; TimedOut fills err with code 138.
VYK_EXPORT PipeWaitResult LocalPipeWait(int fd, bool forWrite, const VykEvent* cancel, int32_t timeoutMs,
                                        PipeError& err);

// Closes the pipe end (a negative fd is ignored); false when the close failed.
VYK_EXPORT bool LocalPipeClose(int fd);

} // namespace VykPlatform
