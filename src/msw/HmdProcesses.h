#pragma once
// The running-processes query and the privilege switch it shares with the system table.
#include <wx/string.h>
#include "hmd/HostMetaData.h"
#include "platform/ProcessDetails.h"

namespace VykCore {

// Records of type "runningProcess", one per process of the snapshot. Arguments: "detailed"
// and "integrityFormat" (accepted, no effect), "timeout=N" (milliseconds; negative: no
// deadline; default 10000). Version 2; always true.
VYK_EXPORT bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

// Enables or disables the named privilege on the calling thread; previousState (when given)
// receives whether it was enabled before. False (logged) for a privilege that does not exist or
// cannot be changed.
VYK_EXPORT bool SetSePrivilege(const wchar_t* privilegeName, bool enable, bool* previousState);

// The command line of an opened process, at most 1024 characters; false when the process is
// not open or its arguments cannot be read.
VYK_EXPORT bool GetProcessCmdLine(const VykPlatform::ProcessReader& process, wxString& out);

// Owner and primary group of an opened process as SID texts and account names (through the
// calling thread's domain caches). True only when both ids and both names were found.
VYK_EXPORT bool GetProcessInfo(unsigned long pid, const VykPlatform::ProcessReader& process, wxString& ownerSid,
                               wxString& ownerName, wxString& groupSid, wxString& groupName);

} // namespace VykCore
