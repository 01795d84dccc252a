#pragma once
// Processes: starting programs (posix_spawn, never a shell), their output pipe, waiting,
// ending them, and what /proc tells about running processes.
//
// Every child started here is reaped: a child that its caller does not wait for to the end
// (one started detached, or one still running after a bounded wait) is handed to the
// process-wide reaper, a thread of this layer that collects it once it ends.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// Splits a Windows command line into its argument vector by the rules of the Windows
// runtime's parser: blanks and tabs separate arguments outside double quotes; a double
// quote toggles quoting (inside quotes, two double quotes in a row give one literal quote);
// 2n backslashes followed by a double quote give n backslashes and the quote acts,
// 2n+1 backslashes followed by a quote give n backslashes and a literal quote; backslashes
// not followed by a quote are literal. The first argument (the program) follows the
// simpler rule of the system's program-name parser: it runs up to the next blank outside
// quotes, and its quotes are dropped without any backslash processing.
VYK_EXPORT std::vector<std::string> SplitCommandLine(const std::string& commandLine);
// The same rules for a text of arguments only (no program name in front).
VYK_EXPORT std::vector<std::string> SplitArguments(const std::string& arguments);

// A started child process.
struct ChildProcess {
    int pid = -1;
    int outputFd = -1;   // read end of the output pipe (close-on-exec), -1 without one
};

// Starts program (a path; without a "/" it is looked up in PATH) with the argument vector
// (argv[0] included). With captureOutput a pipe is made with both ends close-on-exec; its
// write end becomes the child's standard output and standard error (and only those two
// descriptors reach the child), its read end is returned in outputFd. Standard input is the
// caller's. Returns 0 or a Windows error code (2 for a program that does not exist, 5 for
// one that may not be run, ...); errnoOut gets the errno behind it.
VYK_EXPORT uint32_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv, bool captureOutput,
                                 ChildProcess& child, int* errnoOut = nullptr);

// Reads up to size bytes from a pipe. Returns 0 with got set (got 0 never happens: the end
// of the pipe is ERROR_BROKEN_PIPE, 109), or the Windows code of the failure.
VYK_EXPORT uint32_t ReadPipe(int fd, void* buffer, size_t size, size_t& got);
VYK_EXPORT void ClosePipe(int fd);

// Reads a child's output pipe to its end. Processes the child started may inherit the write
// end and hold it open after the child has ended (a program left running in the background):
// once the child itself has ended, a pipe that stays silent for graceMs counts as ended.
class VYK_EXPORT ChildOutputReader {
public:
    ChildOutputReader(int fd, int pid, uint32_t graceMs);
    ~ChildOutputReader();
    ChildOutputReader(const ChildOutputReader&) = delete;
    ChildOutputReader& operator=(const ChildOutputReader&) = delete;
    // As ReadPipe; ERROR_BROKEN_PIPE (109) at the end of the output.
    uint32_t Read(void* buffer, size_t size, size_t& got);
    // Whether the end came from the silence after the child ended, not from the pipe.
    bool EndedBySilence() const { return m_silent; }

private:
    int m_fd;
    int m_pidfd;
    uint32_t m_graceMs;
    bool m_childEnded = false;
    bool m_silent = false;
};

enum class WaitResult { Exited, TimedOut, Failed };
// Waits at most timeoutMs (0xFFFFFFFF: without limit) for a child of this process started by
// SpawnProcess to end and reaps it. exitCode: its exit status, or 128 + the signal that ended
// it. A child still running after the wait is handed to the reaper (the caller must not wait
// for it again).
VYK_EXPORT WaitResult WaitChild(int pid, uint32_t timeoutMs, int& exitCode);
// Hands a child that nobody will wait for to the reaper.
VYK_EXPORT void DetachChild(int pid);
// Number of children the reaper still waits for (for tests).
VYK_EXPORT size_t DetachedChildCount();

// Ends a process at once (SIGKILL). Returns 0 or a Windows code: ERROR_INVALID_PARAMETER (87)
// when no such process exists (as opening it would), ERROR_ACCESS_DENIED (5) when it may not
// be ended. Processes of other users stay out of reach unless the caller may signal them.
VYK_EXPORT uint32_t TerminateProcessById(uint32_t pid);

// The full path of the process's program (/proc/PID/exe). Returns 0 or a Windows code.
VYK_EXPORT uint32_t ProcessImagePath(uint32_t pid, std::string& path);

struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::string name;   // the program's file name without its folder (/proc/PID/comm may clip it)
};
// The running processes in ascending id order (a snapshot of /proc). False when /proc
// cannot be read (error gets the Windows code).
VYK_EXPORT bool ListProcesses(std::vector<ProcessEntry>& out, uint32_t* error = nullptr);

// This process's id.
VYK_EXPORT uint32_t CurrentProcessId();

} // namespace VykPlatform
