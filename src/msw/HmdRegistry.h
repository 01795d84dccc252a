#pragma once
// Queries over configuration data: named values of a registry key, the subkey and value
// names of a key, and the objects of a WQL query.
#include <string>
#include <wx/string.h>
#include "hmd/HostMetaData.h"

namespace VykCore {

// Arguments: the key, then value names ("@" the default value). Records of type
// "registryValue". Version 1; false with fewer than two arguments or a key that cannot be
// opened.
VYK_EXPORT bool GetHmdRegistryValue(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Argument: the key. One record of type "registryKey". Version 1; false without an argument
// or for a key that cannot be opened.
VYK_EXPORT bool GetHmdRegistryKey(CHostMetaDataQueryResult& result, int argc, const wxString* argv);
// Arguments: the namespace, the WQL query, then options ("timeout=", "provider=",
// "integrityFormat[=suffix]", "maxObject=", "requiresAllSucceed"). Records of type "wmi".
// Version 1.
VYK_EXPORT bool GetHmdWmiData(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

// %NAME% replaced by the environment variable's value; names that are not set stay as they are.
VYK_EXPORT wxString ExpandEnvironmentText(const wxString& text);

// The bytes a multi-string value has in the registry: each string in UTF-16 (little-endian)
// with its terminator, then the terminator of the list.
VYK_EXPORT std::string MultiStringImage(const std::vector<std::string>& strings);

} // namespace VykCore
