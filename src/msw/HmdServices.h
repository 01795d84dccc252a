#pragma once
// The services query: one record per service of the local machine's service table.
#include <wx/string.h>
#include "hmd/HostMetaData.h"

namespace VykCore {

// Records of type "service". The argument "detailed" (exact, anywhere) adds state names,
// dependencies, description, failure actions and security. Version 3.
VYK_EXPORT bool GetHmdServices(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

} // namespace VykCore
