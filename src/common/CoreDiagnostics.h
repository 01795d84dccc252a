#pragma once
// The crash snapshot: after a restart, a crash of the agent or of the system at most a day old
// is recorded once in the diag work folder ("lastCrash.ini"), together with the encrypted
// configuration and copies of the two configuration files, so that the next diagnostic package
// carries them; agent event 3700 and the condition "vyk.HeartbeatNow" tell the manager at once.
#include <wx/stream.h>
#include <wx/string.h>
#include "common/VykExport.h"

namespace VykCore {

class CDom;

class VYK_EXPORT CCoreDiagnostics {
public:
    // Records the newest crash when it is at most 24 hours old and newer than the one recorded,
    // then (unless the domain runs on bootstrap credentials) saves the snapshot files, writes
    // agent event 3700 with the crash time in seconds and raises "vyk.HeartbeatNow". With no
    // crash on the machine any more the crash record is removed. Every file is written whole
    // (a temporary file put in place) and owner-only. Without a domain nothing happens.
    static void CheckForCrashAndSaveSnapshot(CDom* dom);
};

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
