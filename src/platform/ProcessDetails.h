#pragma once
// What /proc tells about running processes beyond their ids: a snapshot with thread counts,
// and a reader over one process that stays bound to it (its /proc folder is held open, so a
// process that ends mid-read fails the later reads instead of answering for another one that
// took its id).
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

struct ProcessSnapshotEntry {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    uint32_t threads = 0;
    std::string name;   // the program's file name (from its image, else the kernel's short name)
};

// The running processes in ascending id order. False when /proc cannot be read (error gets
// the Windows code). A process that ends while the snapshot is taken is left out.
VYK_EXPORT bool SnapshotProcesses(std::vector<ProcessSnapshotEntry>& out, uint32_t* error = nullptr);

// The system's boot time in seconds since 1970 (the "btime" of /proc/stat); 0 when unknown.
VYK_EXPORT int64_t BootTimeSeconds();

// The 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

class VYK_EXPORT ProcessReader {
public:
    ProcessReader() = default;
    ~ProcessReader();
    ProcessReader(const ProcessReader&) = delete;
    ProcessReader& operator=(const ProcessReader&) = delete;

    // Binds the reader to the process. 0, or a Windows code: 87 (ERROR_INVALID_PARAMETER)
    // when there is no such process (it ended), 5 when it may not be looked at.
    uint32_t Open(uint32_t pid);
    void Close();
    bool IsOpen() const { return m_dir >= 0; }
    uint32_t Pid() const { return m_pid; }

    // Each read gives 0 or a Windows code (87 once the process has ended, 5 when not allowed).
    // The full path of the program (the kernel's " (deleted)" mark removed).
    uint32_t ImagePath(std::string& out) const;
    // The effective user and group ids.
    uint32_t Owner(uint32_t& uid, uint32_t& gid) const;
    // The start time as 100-nanosecond intervals since 1601-01-01 UTC, from the start in clock
    // ticks after boot and bootSeconds (BootTimeSeconds()).
    uint32_t CreationTime(int64_t bootSeconds, int64_t& fileTime) const;
    // The arguments joined with single blanks (as the kernel keeps them; empty for kernel
    // threads), at most maxBytes bytes of them.
    uint32_t CommandLine(std::string& out, size_t maxBytes) const;

private:
    uint32_t ReadFile(const char* name, std::string& out, size_t maxBytes) const;
    int m_dir = -1;
    uint32_t m_pid = 0;
};

} // namespace VykPlatform
