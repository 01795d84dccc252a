#pragma once
// The account queries: one record per user and per group of the local account database.
#include <wx/string.h>
#include "hmd/HostMetaData.h"

namespace VykCore {

// Records of type "user"; arguments ignored. Version 1.
VYK_EXPORT bool GetHmdUsers(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Records of type "group"; arguments ignored. Version 1.
VYK_EXPORT bool GetHmdGroups(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// 1 when the machine is a domain controller (its service table has "NTDS"), 0 when it is not,
// -1 when that cannot be told.
VYK_EXPORT int CheckIfDomainController();

} // namespace VykCore
