#pragma once
// The crash snapshot: after a restart, a crash of the agent or of the system at most a day old
// is recorded once in the diag work folder ("lastCrash.ini"), together with the encrypted
// configuration and copies of the two configuration files, so that the next diagnostic package
// carries them; agent event 3700 and the condition "vyk.HeartbeatNow" tell the manager at once.
//
// The diagnostic package: a collection, one per call, writes the library's share of a support
// package into the script's zip stream, part by part as chosen by a text of codes.
#include <cstdint>
#include <wx/stream.h>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

class CDom;
class CZipOutputStream;

class VYK_EXPORT CCoreDiagnostics {
public:
    // Part bits of the collection codes (base content is always in).
    enum : uint32_t {
        kBase = 1,     // (always)
        kDump = 2,     // "DUMP": the dump files of the last saved crash
        kIdfl = 4,     // "IDFL": the system-folder part
        kProc = 8,     // "PROC": the running processes
        kSapi = 16,    // "SAPI": the setup logs of the system folder
        kSysi = 32,    // "SYSI": the event logs and the system report
    };

    // codes: pieces separated by ",", compared without regard to case, not trimmed; unknown
    // and empty pieces are ignored. The stream stays the caller's; the domain is the calling
    // thread's.
    CCoreDiagnostics(const wxString& codes, CZipOutputStream* stream);
    // The flags a text of codes selects (always with kBase).
    static uint32_t ParseCodes(const wxString& codes);

    // Runs the selected parts in order; stops after a part when the stream has failed or the
    // domain is shutting down. True once the collection has ended.
    bool Collect();

    bool AddBaseContent();
    bool AddProcesses();
    bool AddThreads();
    bool AddWindirFiles();
    bool AddSystemInfo();
    bool AddCrashDump();

    uint32_t GetFlags() const { return m_flags; }

    // Records the newest crash when it is at most 24 hours old and newer than the one recorded,
    // then (unless the domain runs on bootstrap credentials) saves the snapshot files, writes
    // agent event 3700 with the crash time in seconds and raises "vyk.HeartbeatNow". With no
    // crash on the machine any more the crash record is removed. Every file is written whole
    // (a temporary file put in place) and owner-only. Without a domain nothing happens.
    static void CheckForCrashAndSaveSnapshot(CDom* dom);

private:
    CZipOutputStream* m_stream;
    uint32_t m_flags;
    CDom* m_dom;
};

// The folder of the framework's global configuration files (the system folder of the setup
// logs).
VYK_EXPORT wxString GetSystemConfigFolder();

// The crash record in the domain's diag work folder ("" without a work folder).
VYK_EXPORT wxString GetCrashRecordFile(CDom* dom);

// Snapshot file index (0 the encrypted configuration, 1 the copy of the application ini file,
// 2 the copy of the application's global configuration file; any other index gives 0). The
// paths are computed once per process, from the domain of the first call. Index 1 is empty when
// the domain had no "app.path.ini".
VYK_EXPORT wxString GetSnapshotFile(CDom* dom, int index);

// Writes the domain's whole configuration document, UTF-8, in the symmetric container (format
// 2, not compressed) to out. False without a domain or when wrapping fails (out untouched then).
VYK_EXPORT bool WriteEncryptedConfig(CDom* dom, wxOutputStream& out);

} // namespace VykCore
