#pragma once
// The crash handler: where a crash dump goes, under which event-log source a crash is
// reported, dumps on demand, and whether (and when) the last crash happened.
#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

// Installs the handler of fatal signals for every thread: a crash writes a dump record to
// dumpPath (the full path of the file; its folder is created when missing and restricted to
// the owner every time) and an error entry 0xC00013EC (category 5) under eventSource naming
// it, then the process ends as the signal says. A path that is too long, or whose folder is a
// link or cannot be written, is refused (logged) and nothing is installed or changed.
VYK_EXPORT void InitCrashHandler(const wxString& dumpPath, const wxString& eventSource, bool fullDump);
// Writes a dump record of the running process to path now: "Mini-dump written to %s", or the
// reason it could not be written.
VYK_EXPORT wxString CoreDump(const wxString& path);
// Whether a crash dump exists: the agent's dump at the installed path or the system's dump
// (the registry's CrashControl settings), whichever is newer; when gets its time, files its path.
VYK_EXPORT bool CrashHappened(wxDateTime& when, wxArrayString& files);

// The system's dump lookup of CrashHappened.
VYK_EXPORT bool GetSystemCrashDump(wxDateTime& when, wxArrayString& files);

} // namespace VykCore
