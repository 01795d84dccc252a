#pragma once
// Cloud-environment values: the fixed property table and the process-wide map of collected
// values under the re-entrant cloud-environment lock. The collection (instance metadata,
// VMware Tools, Azure, connector) fills the map through SetCloudEnvValue; readers copy a
// category out with QueryEnvInfo.
#include <wx/string.h>
#include <mutex>
#include "common/HashContainers.h"
#include "common/VykExport.h"

namespace VykCore {

// Flag bits of a property row.
constexpr int kEnvInfoFromMap = 1;   // answered from the collected map (every row)
constexpr int kEnvInfoSeries = 2;    // the key names a numbered series: key ".0", key ".1", ...

struct EnvInfoProperty {
    const wchar_t* category;   // empty in the row that ends the table
    const wchar_t* key;        // the property's name and its key in the map
    const wchar_t* source;     // a metadata path, a WQL query or an OVF environment name
    int flags;
};

// The table, ended by a row whose category is empty.
VYK_EXPORT const EnvInfoProperty* EnvInfoProperties();

// The cloud-environment lock (re-entrant). Every read and write of the map takes it.
VYK_EXPORT std::recursive_mutex& CloudEnvLock();

// Store one collected value (takes the lock).
VYK_EXPORT void SetCloudEnvValue(const wxString& key, const wxString& value);
// Empties the map (takes the lock).
VYK_EXPORT void ClearCloudEnvValues();

// Copies the collected values of one category (compared exactly) into out (cleared first).
// A numbered series is copied from ".0" up to the first missing index. With allOrNothing, a
// missing (non-series) property leaves out empty.
VYK_EXPORT void QueryEnvInfo(const wxString& category, bool allOrNothing, MapStringToString& out);

} // namespace VykCore
