#pragma once
// Crash dumps: a handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS,
// SIGTRAP) that runs on an alternate stack, writes a dump record of our own format and an
// event-log entry using only async-signal-safe calls, then lets the signal take its default
// action. The same record can be written on demand.
//
// The record is text, one "key: value" per line:
//   VYK-CRASH-DUMP 1
//   kind: crash | on-demand
//   pid, tid, signal (number, 0 on demand), signame, code (si_code), address (the faulting
//   address of a hardware fault, hex; 0 otherwise), sender (the sending process of a signal sent
//   by a process, 0 otherwise), pc (the program counter at the fault, hex), time (ms since 1970 UTC), full (0/1)
//   backtrace:            then one "frame: 0x..." line per return address, innermost first
//   symbols:              then the frames as the symboliser names them ("module(sym+off) [addr]")
//   maps:                 then the process's memory map (/proc/self/maps) as it stands
//   status:               (full dumps only) then /proc/self/status
//   end
// Dumps are created owner-only (0600), exclusively (an old dump at the path is removed first,
// never followed when it is a link), in a folder that is made owner-only (0700) at every
// installation and must not be a link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// The longest dump path accepted (bytes); a longer one is refused, never cut.
constexpr size_t kMaxDumpPath = 1023;

// Records the dump path (an absolute path, or one made absolute against the working folder),
// the event-log source (may be empty: no entry then) and the full-dump flag, creates and
// restricts the dump's folder and installs the handler (again, replacing the settings, when
// called again). False with error (an errno value) when the path is too long (ENAMETOOLONG),
// its folder is a link (ELOOP), not a folder (ENOTDIR), not ours (EPERM) or not writable;
// nothing is installed or changed then.
VYK_EXPORT bool InstallCrashHandler(const std::string& dumpPath, const std::string& eventSource, bool fullDump,
                                    int* error = nullptr);
// Restores the signal actions that were there before the first installation; the settings
// are forgotten (InstalledDumpPath is "" again).
VYK_EXPORT void RemoveCrashHandler();
// The installed dump path, "" before a successful installation.
VYK_EXPORT std::string InstalledDumpPath();
VYK_EXPORT std::string InstalledEventSource();
VYK_EXPORT bool InstalledFullDump();

// Writes a record of the calling thread now (kind "on-demand") to path, with the rules above
// for the file and its folder (the folder is not created). With a non-empty event source an
// event-log entry naming path is added. False with error set.
VYK_EXPORT bool WriteDumpNow(const std::string& path, const std::string& eventSource, bool fullDump,
                             int* error = nullptr);

// Gives the calling thread its own alternate signal stack, so a stack overflow on it is still
// reported. Threads of the thread layer call it when they start. A thread that ends gives its
// stack back for the next thread to take: stacks are made only while more threads run at once
// than ever before.
VYK_EXPORT void PrepareThreadForCrashes();
// How many alternate stacks were made so far.
VYK_EXPORT size_t CrashStacksMapped();

// A record read back.
struct CrashRecord {
    std::string kind;
    long pid = 0, tid = 0;
    int signal = 0;
    std::string signame;
    int code = 0;
    uint64_t address = 0, pc = 0;   // address: the faulting address of a hardware fault, else 0
    long sender = 0;                // the sending process of a signal sent by kill/raise/abort
    int64_t timeMs = 0;
    bool full = false;
    std::vector<uint64_t> frames;
    std::vector<std::string> symbols;
    std::string maps;
    std::string status;
    bool complete = false;   // the final "end" line is there
};
// Parses a dump record; false when the file cannot be read or is not a record.
VYK_EXPORT bool ReadCrashRecord(const std::string& path, CrashRecord& out, int* error = nullptr);

} // namespace VykPlatform
