#pragma once
// The host-metadata queries that need only files, the environment and the connection
// tables: environment variables, matching lines of a file (also inside a zip archive),
// matching entries of a folder tree, file facts, and the listening TCP and UDP endpoints.
// Each follows the query contract of HostMetaData.h.
#include <wx/string.h>
#include "hmd/HostMetaData.h"

namespace VykCore {

// Arguments: variable names; none: every variable. Version 1; always true.
VYK_EXPORT bool GetHmdEnvironment(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Arguments: path[,separator][;entry], pattern, byte limit, zip entry. Version 2. False
// without arguments, on a pattern that does not compile, a file that cannot be opened or
// read, or a zip entry that is not there.
VYK_EXPORT bool GetHmdFileContents(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Arguments: folder[;pattern[;depth]], pattern[;depth], depth. Version 2. False without
// arguments, on a pattern that does not compile, or a folder that cannot be opened.
VYK_EXPORT bool GetHmdDirectoryListing(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Arguments: paths. Version 2. False only without arguments.
VYK_EXPORT bool GetHmdFileInfo(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Argument "detailed" (exact) adds the owners. Version 2; always true.
VYK_EXPORT bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

} // namespace VykCore
